#include "transfer/PassiveHttp.h"

namespace Quorlen {

PassiveHttp::~PassiveHttp() = default;

void PassiveHttp::cancel() {
  Transfer::cancel();
  wakeWaiters();
}

Transfer::EventHandler PassiveHttp::forwarder() {
  return [this](const std::string& url, uint64_t done, uint64_t total, EventType type) {
    onEvent(url, done, total, type);
  };
}

bool PassiveHttp::download(const std::string& url, uint64_t total, const Writer& writer,
                           uint64_t start) {
  addPutTarget(url, total, writer, start, forwarder(), &canceled);
  return waitForCompletion({url});
}

bool PassiveHttp::upload(const Reader& reader, uint64_t start, uint64_t total,
                         const std::string& url) {
  addGetSource(reader, start, total, url, forwarder(), &canceled);
  return waitForCompletion({url});
}

}  // namespace Quorlen
