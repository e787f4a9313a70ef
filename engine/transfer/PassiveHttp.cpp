#include "transfer/PassiveHttp.h"

namespace Quorlen {

PassiveHttp::~PassiveHttp() = default;

void PassiveHttp::cancel() {
  Transfer::cancel();
  wakeWaiters();
}

HttpServer::Batch PassiveHttp::batch() {
  return Batch(
      [this](const std::string& url, uint64_t done, uint64_t total, EventType type) {
        onEvent(url, done, total, type);
      },
      &canceled);
}

bool PassiveHttp::download(const std::string& url, uint64_t total, const Writer& writer,
                           uint64_t start) {
  Batch one = batch();
  addPutTarget(one, std::string(url), total, Writer(writer), start);
  return waitForCompletion(one);
}

bool PassiveHttp::upload(const Reader& reader, uint64_t start, uint64_t total,
                         const std::string& url) {
  Batch one = batch();
  addGetSource(one, Reader(reader), start, total, std::string(url));
  return waitForCompletion(one);
}

}  // namespace Quorlen
