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
  Batch batch(forward, &canceled);
  std::deque<FileInfo> queue = takeJobs();
  batch.reserve(queue.size());
  // The server takes each job over: neither its callable nor its URL nor its
  // place in the queue stands beside the server's entry for the whole wait.
  while (!queue.empty()) {
    FileInfo& job = queue.front();
    if (job.reader)
      addGetSource(batch, std::move(job.reader), job.start, job.total, std::move(job.url));
    else
      addPutTarget(batch, std::move(job.url), job.total, std::move(job.writer), job.start);
    queue.pop_front();
  }
  std::deque<FileInfo>().swap(queue);
  return waitForCompletion(batch);
}

}  // namespace Quorlen
