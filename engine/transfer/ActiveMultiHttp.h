// The parallel form of ActiveHttp: the file operations queue one job per file,
// and runAll() moves them with at most the parallel number in flight. Each
// place runs on a thread of its own with a child ActiveHttp, which takes the
// next queued job when its last one has ended, so that its connection serves
// one file after another. After a failure or a cancel no further job starts;
// the jobs already running finish (a cancel ends them at once).
//
// The jobs' file callbacks belong to this transport: their files are in its
// openFiles, its speed limit throttles every job, and every child's events
// come through its onEvent, from several threads at once.
#pragma once

#include <atomic>
#include <list>
#include <mutex>

#include "transfer/ActiveHttp.h"
#include "transfer/MultiTransfer.h"

namespace Quorlen {

class ActiveMultiHttp : public MultiTransfer {
 public:
  ActiveMultiHttp();
  /* 0 */ ~ActiveMultiHttp() override;
  // Also cancels the request of every running job.
  /* 5 */ void cancel() override;
  /* 6 */ bool hasConnectionError() override;
  // True when every job moved its whole file and the transport was not
  // cancelled. A parallel number below 1 runs one job at a time.
  /* 10 */ bool runAll(int parallelNumber) override;

  // The connection error of the job that failed last.
  std::atomic<bool> connectionError{false};

 private:
  class Run;
  void runPlace(Run& run);

  // Guards children.
  std::mutex childrenMutex;
  // The transports of the places running now.
  std::list<ActiveHttp*> children;
};

}  // namespace Quorlen
