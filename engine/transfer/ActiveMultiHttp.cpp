#include "transfer/ActiveMultiHttp.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

namespace Quorlen {

// The queue of one runAll(), shared by its places.
class ActiveMultiHttp::Run {
 public:
  Run(ActiveMultiHttp& owner, std::list<FileInfo>& jobs) : owner_(owner), next_(jobs.begin()), end_(jobs.end()) {}

  // The next job to start; none after a failure, a cancel, or the last job.
  const FileInfo* take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (owner_.canceled.load() || !allOk_.load() || next_ == end_) return nullptr;
    return &*next_++;
  }
  void failed() { allOk_ = false; }
  bool allOk() const { return allOk_.load(); }

 private:
  ActiveMultiHttp& owner_;
  std::mutex mutex_;
  std::list<FileInfo>::iterator next_;
  const std::list<FileInfo>::iterator end_;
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
  Run run(*this, jobs);
  const size_t places = std::min<size_t>(parallelNumber < 1 ? 1 : parallelNumber, jobs.size());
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
  while (const FileInfo* job = run.take()) {
    // The child only reads the limit to size its blocks; the file callbacks
    // throttle to this transport's own.
    child.speedLimit = speedLimit.load();
    bool result = false;
    if (job->reader)
      result = child.upload(job->reader, job->start, job->total, job->url);
    else if (job->writer)
      result = child.download(job->url, job->total, job->writer, job->start);
    if (!result) {
      connectionError = child.connectionError;
      run.failed();
    }
  }
  std::lock_guard<std::mutex> lock(childrenMutex);
  children.remove(&child);
}

}  // namespace Quorlen
