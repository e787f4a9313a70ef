#include "transfer/PassiveMultiHttp.h"

namespace Quorlen {

PassiveMultiHttp::~PassiveMultiHttp() = default;

void PassiveMultiHttp::cancel() {
  Transfer::cancel();
  wakeWaiters();
}

bool PassiveMultiHttp::runAll(int) {
  const EventHandler forward = [this](const std::string& url, uint64_t done, uint64_t total,
                                      EventType type) { onEvent(url, done, total, type); };
  std::list<std::string> urls;
  // The server takes each job's callable over: a copy per file would stand
  // beside it for the whole wait.
  for (FileInfo& job : jobs) {
    if (job.reader)
      addGetSource(std::move(job.reader), job.start, job.total, job.url, forward, &canceled);
    else
      addPutTarget(job.url, job.total, std::move(job.writer), job.start, forward, &canceled);
    urls.push_back(job.url);
  }
  return waitForCompletion(urls);
}

}  // namespace Quorlen
