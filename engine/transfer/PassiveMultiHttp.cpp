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
  // The server takes each job over: neither its callable nor its URL nor its
  // place in the queue stands beside the server's entry for the whole wait.
  while (!jobs.empty()) {
    FileInfo& job = jobs.front();
    if (job.reader)
      addGetSource(std::move(job.reader), job.start, job.total, job.url, forward, &canceled);
    else
      addPutTarget(job.url, job.total, std::move(job.writer), job.start, forward, &canceled);
    urls.push_back(std::move(job.url));
    jobs.pop_front();
  }
  releaseJobs();
  return waitForCompletion(urls);
}

}  // namespace Quorlen
