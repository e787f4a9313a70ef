#include "transfer/ActiveMultiHttp.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

namespace Quorlen {

// The queue of one runAll(), shared by its places. A job leaves it as it
// starts, and its place lets it go as it ends: the queue holds the jobs not
// started yet, not every job of the pass.
class ActiveMultiHttp::Run {
 public:
  Run(ActiveMultiHttp& owner, std::deque<FileInfo>&& jobs) : owner_(owner), jobs_(std::move(jobs)) {}

  size_t size() const { return jobs_.size(); }
  // Moves the next job to start into `job`; false after a failure, a cancel,
  // or the last job.
  bool take(FileInfo& job) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (owner_.canceled.load() || !allOk_.load() || jobs_.empty()) return false;
    job = std::move(jobs_.front());
    jobs_.pop_front();
    return true;
  }
  void failed() { allOk_ = false; }
  bool allOk() const { return allOk_.load(); }

 private:
  ActiveMultiHttp& owner_;
  std::mutex mutex_;
  std::deque<FileInfo> jobs_;
  std::atomic<bool> allOk_{true};
};

ActiveMultiHttp::ActiveMultiHttp() = default;

ActiveMultiHttp::~ActiveMultiHttp() = default;

void ActiveMultiHttp::cancel() {
  canceled = true;
  std::lock_guard<std::mutex> lock(childrenMutex);
  for (ActiveHttp* child : children) child->cancel();
}

bool ActiveMultiHttp::hasConnectionError() { return connectionError.load(); }

bool ActiveMultiHttp::runAll(int parallelNumber) {
  Run run(*this, takeJobs());
  const size_t places = std::min<size_t>(parallelNumber < 1 ? 1 : parallelNumber, run.size());
  std::vector<std::thread> threads;
  threads.reserve(places);
  for (size_t i = 0; i < places; ++i) {
    try {
      threads.emplace_back([this, &run] { runPlace(run); });
    } catch (const std::system_error&) {
      break;  // the places that did start share the queue
    }
  }
  if (threads.empty() && places > 0) runPlace(run);
  for (auto& thread : threads) thread.join();
  return !canceled.load() && run.allOk();
}

void ActiveMultiHttp::runPlace(Run& run) {
  ActiveHttp child;
  child.useProxy = useProxy;
  child.proxyUser = proxyUser;
  child.proxyPassword = proxyPassword;
  child.viaServer = viaServer;
  child.eventHandler = [this](const std::string& url, uint64_t done, uint64_t total,
                              EventType type) { onEvent(url, done, total, type); };
  {
    // Registered before the first job is taken: a cancel either finds the
    // child here or has already set `canceled`, which stops take().
    std::lock_guard<std::mutex> lock(childrenMutex);
    children.push_back(&child);
  }
  FileInfo job;
  while (run.take(job)) {
    // The child only reads the limit to size its blocks; the file callbacks
    // throttle to this transport's own.
    child.speedLimit = speedLimit.load();
    bool result = false;
    if (job.reader)
      result = child.upload(job.reader, job.start, job.total, job.url);
    else if (job.writer)
      result = child.download(job.url, job.total, job.writer, job.start);
    if (!result) {
      connectionError = child.connectionError;
      run.failed();
    }
    job = FileInfo();
  }
  std::lock_guard<std::mutex> lock(childrenMutex);
  children.remove(&child);
}

}  // namespace Quorlen
