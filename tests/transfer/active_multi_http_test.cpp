// ActiveMultiHttp against a scripted server on 127.0.0.1 that holds each
// request until the test lets it go, so that a test sees exactly which jobs
// are in flight at once.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "ScriptedServer.h"
#include "ServerTestKit.h"
#include "TempDir.h"
#include "TinyProxy.h"  // freeLoopbackPort
#include "transfer/ActiveMultiHttp.h"

using namespace Quorlen;
using namespace QuorlenTest;
using QuorlenTest::TempDir;
using namespace std::chrono_literals;

namespace {

// Holds every request to "/j<i>" until the test releases it with its status.
class Gate {
 public:
  explicit Gate(ScriptedServer& server, size_t jobs) {
    for (size_t i = 0; i < jobs; ++i) {
      bodies_.push_back(patternBytes(20000 + i * 100, static_cast<unsigned>(i) + 1));
      server.handle(path(i), [this, i](const RecordedRequest&) { return hold(i); });
    }
  }
  // The server's threads may still be inside hold() when a test ends (a
  // cancelled client leaves its request behind): they must be out before the
  // gate goes.
  ~Gate() {
    releaseAll(200);
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, 30s, [&] { return inFlight_ == 0; });
  }

  static std::string path(size_t i) { return "/j" + std::to_string(i); }
  const std::string& body(size_t i) const { return bodies_[i]; }

  void release(size_t i, int status) {
    std::lock_guard<std::mutex> lock(mutex_);
    released_[i] = status;
    changed_.notify_all();
  }
  void releaseAll(int status) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < bodies_.size(); ++i) released_.emplace(i, status);
    changed_.notify_all();
  }
  // Waits until `n` requests have arrived in all.
  bool waitForArrivals(size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return arrivals_.size() >= n; });
  }
  // Waits until request i has been answered.
  bool waitForAnswered(size_t i) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return answered_.count(i) > 0; });
  }
  std::vector<size_t> arrivals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_;
  }
  size_t mostInFlight() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return mostInFlight_;
  }

 private:
  Reply hold(size_t i) {
    std::unique_lock<std::mutex> lock(mutex_);
    arrivals_.push_back(i);
    mostInFlight_ = std::max(mostInFlight_, ++inFlight_);
    changed_.notify_all();
    changed_.wait_for(lock, 20s, [&] { return released_.count(i) > 0; });
    --inFlight_;
    answered_.insert(i);
    changed_.notify_all();
    Reply r;
    r.status = released_.count(i) ? released_[i] : 504;
    if (r.status == 200) r.body = bodies_[i];
    return r;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> bodies_;
  std::map<size_t, int> released_;
  std::vector<size_t> arrivals_;
  std::set<size_t> answered_;
  size_t inFlight_ = 0;
  size_t mostInFlight_ = 0;
};

class ActiveMultiHttpTest : public DescriptorCheck {
 protected:
  ActiveMultiHttpTest() { transport.eventHandler = events.handler(); }

  // Queues a download of each gated job into memory.
  void queueGated(Gate& gate, size_t jobs) {
    for (size_t i = 0; i < jobs; ++i) {
      targets.emplace_back(0);
      transport.download(server.url(Gate::path(i)), gate.body(i).size(), targets.back().writer(),
                         0);
    }
  }
  std::future<bool> runInBackground(int parallelNumber) {
    return std::async(std::launch::async,
                      [this, parallelNumber] { return transport.runAll(parallelNumber); });
  }
  size_t ends() const { return events.ofType(Transfer::EVENT_END).size(); }

  LogCapture log;
  ScriptedServer server;
  TempDir dir;
  EventRecorder events;
  std::list<MemoryTarget> targets;
  ActiveMultiHttp transport;
};

// Seven jobs on five places: five start, the sixth only once one has ended.
TEST_F(ActiveMultiHttpTest, RunsAtMostTheParallelNumber) {
  Gate gate(server, 7);
  queueGated(gate, 7);
  EXPECT_TRUE(server.requests().empty()) << "queueing moves nothing";
  auto running = runInBackground(5);
  ASSERT_TRUE(gate.waitForArrivals(5));
  EXPECT_FALSE(gate.waitForArrivals(6, 500ms)) << "a sixth job with none finished";
  gate.release(2, 200);
  ASSERT_TRUE(gate.waitForArrivals(6));
  EXPECT_EQ(gate.arrivals()[5], 5u) << "the next job in queue order";
  EXPECT_FALSE(gate.waitForArrivals(7, 300ms));
  gate.releaseAll(200);
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(running.get());
  EXPECT_EQ(gate.mostInFlight(), 5u);
  size_t i = 0;
  for (const MemoryTarget& target : targets) EXPECT_EQ(target.bytes(), gate.body(i++));
  EXPECT_EQ(ends(), 7u);
  EXPECT_EQ(events.ofType(Transfer::EVENT_START).size(), 7u);
  EXPECT_FALSE(transport.hasConnectionError());
  EXPECT_FALSE(transport.hasFileError());
}

// A job that fails stops new starts; the running ones still finish.
TEST_F(ActiveMultiHttpTest, AFailureStopsNewStarts) {
  Gate gate(server, 7);
  queueGated(gate, 7);
  auto running = runInBackground(5);
  ASSERT_TRUE(gate.waitForArrivals(5));
  gate.release(0, 500);
  ASSERT_TRUE(gate.waitForAnswered(0));
  EXPECT_FALSE(gate.waitForArrivals(6, 500ms));
  gate.releaseAll(200);
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(running.get());
  const auto arrivals = gate.arrivals();
  EXPECT_EQ(std::set<size_t>(arrivals.begin(), arrivals.end()), (std::set<size_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(server.count(Gate::path(5)) + server.count(Gate::path(6)), 0u);
  EXPECT_EQ(ends(), 5u) << "every started job ended";
  auto target = targets.begin();
  ++target;
  for (size_t i = 1; i < 5; ++i, ++target) EXPECT_EQ(target->bytes(), gate.body(i));
  EXPECT_FALSE(transport.hasConnectionError());
}

// A job's callable is let go as its file ends, not with the pass: the queue
// holds the jobs not started yet.
TEST_F(ActiveMultiHttpTest, AJobIsLetGoAsItEnds) {
  Gate gate(server, 3);
  std::vector<std::weak_ptr<int>> held;
  for (size_t i = 0; i < 3; ++i) {
    targets.emplace_back(0);
    auto token = std::make_shared<int>(0);
    held.push_back(token);
    Transfer::Writer writer = [inner = targets.back().writer(), token](
                                  const char* data, uint64_t offset, unsigned size) {
      return inner(data, offset, size);
    };
    transport.download(server.url(Gate::path(i)), gate.body(i).size(), writer, 0);
  }
  auto running = runInBackground(1);
  ASSERT_TRUE(gate.waitForArrivals(1));
  EXPECT_FALSE(held[0].expired());
  gate.release(0, 200);
  ASSERT_TRUE(gate.waitForArrivals(2));
  EXPECT_TRUE(held[0].expired());
  EXPECT_FALSE(held[1].expired());
  EXPECT_FALSE(held[2].expired());
  gate.releaseAll(200);
  EXPECT_TRUE(running.get());
  for (const auto& token : held) EXPECT_TRUE(token.expired());
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(std::next(targets.begin(), i)->bytes(), gate.body(i));
}

// More places than jobs: all start at once. Fewer than one place: one at a time.
TEST_F(ActiveMultiHttpTest, PlacesFollowTheParallelNumber) {
  struct Row {
    int parallelNumber;
    size_t atOnce;
  };
  const Row rows[] = {{10, 3}, {0, 1}, {-4, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.parallelNumber);
    ScriptedServer rowServer;
    Gate gate(rowServer, 3);
    ActiveMultiHttp multi;
    std::list<MemoryTarget> rowTargets;
    for (size_t i = 0; i < 3; ++i) {
      rowTargets.emplace_back(0);
      multi.download(rowServer.url(Gate::path(i)), gate.body(i).size(), rowTargets.back().writer(),
                     0);
    }
    auto running = std::async(std::launch::async, [&] { return multi.runAll(row.parallelNumber); });
    ASSERT_TRUE(gate.waitForArrivals(row.atOnce));
    EXPECT_FALSE(gate.waitForArrivals(row.atOnce + 1, 300ms));
    gate.releaseAll(200);
    EXPECT_TRUE(running.get());
    EXPECT_EQ(gate.mostInFlight(), row.atOnce);
    EXPECT_EQ(gate.arrivals().size(), 3u);
  }
}

// A cancel ends the running jobs at their next progress report, and starts no more.
TEST_F(ActiveMultiHttpTest, CancelEndsTheRunningJobs) {
  Gate gate(server, 7);
  queueGated(gate, 7);
  auto running = runInBackground(5);
  ASSERT_TRUE(gate.waitForArrivals(5));
  const auto cancelled = std::chrono::steady_clock::now();
  transport.cancel();
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(running.get());
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 3s);
  EXPECT_EQ(ends(), 5u);
  EXPECT_EQ(log.linesStartingWith("file transfer failed (42): ").size(), 5u);
  gate.releaseAll(200);
  EXPECT_EQ(gate.arrivals().size(), 5u);
  // A cancelled transport starts nothing.
  EXPECT_FALSE(transport.runAll(5));
  EXPECT_EQ(gate.arrivals().size(), 5u);
}

// Files on disk both ways in one run; the files close at their ends.
TEST_F(ActiveMultiHttpTest, MovesFilesBothWays) {
  std::vector<std::string> down, up;
  for (unsigned i = 0; i < 6; ++i) {
    down.push_back(patternBytes(30000 + 1000 * i, i + 10));
    Reply r;
    r.body = down.back();
    server.always("/down" + std::to_string(i), r);
    up.push_back(patternBytes(25000 + 999 * i, i + 20));
    writeFile(dir / ("up" + std::to_string(i)), up.back());
    server.always("/up" + std::to_string(i), Reply());
  }
  for (unsigned i = 0; i < 6; ++i) {
    const std::string name = std::to_string(i);
    EXPECT_TRUE(transport.downloadFile(server.url("/down" + name), down[i].size(),
                                       dir.wide("down" + name), 0));
    EXPECT_TRUE(transport.uploadFile(dir.wide("up" + name), 0, server.url("/up" + name)));
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(transport.runAll(4));
  for (unsigned i = 0; i < 6; ++i) {
    const std::string name = std::to_string(i);
    EXPECT_EQ(readFile(dir / ("down" + name)), down[i]);
    ASSERT_EQ(server.count("/up" + name), 1u);
    EXPECT_EQ(server.requests("/up" + name)[0].body, up[i]);
  }
  EXPECT_EQ(ends(), 12u);
  std::lock_guard<std::mutex> lock(transport.openFilesMutex);
  EXPECT_TRUE(transport.openFiles.empty());
}

// A list that names one URL twice moves one job for it. Two at once would
// record their files under the same URL: the end of the first would close the
// descriptor that the second still uses, and leave its own open (the
// fixture counts the descriptors).
TEST_F(ActiveMultiHttpTest, OneUrlMovesOneJob) {
  const std::string bytes = patternBytes(2 << 20, 7);
  writeFile(dir / "up", bytes);
  Reply delayed;
  delayed.delayMs = 300;  // both jobs have their files open by then
  server.always("/up", delayed);
  Reply spread;
  spread.body = bytes;
  spread.pieceBytes = 65536;
  spread.pieceMs = 5;
  server.always("/down", spread);
  struct Row {
    const char* name;
    std::function<void(ActiveMultiHttp&)> queueTwice;
    const char* path;
  };
  const Row rows[] = {
      {"upload",
       [&](ActiveMultiHttp& multi) {
         for (int i = 0; i < 2; ++i) multi.uploadFile(dir.wide("up"), 0, server.url("/up"));
       },
       "/up"},
      {"download",
       [&](ActiveMultiHttp& multi) {
         for (int i = 0; i < 2; ++i)
           multi.downloadFile(server.url("/down"), bytes.size(), dir.wide("down"), 0);
       },
       "/down"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ActiveMultiHttp multi;
    row.queueTwice(multi);
    EXPECT_TRUE(multi.runAll(5));
    EXPECT_EQ(server.count(row.path), 1u);
    std::lock_guard<std::mutex> lock(multi.openFilesMutex);
    EXPECT_TRUE(multi.openFiles.empty());
  }
  EXPECT_EQ(server.requests("/up")[0].body, bytes);
  EXPECT_EQ(readFile(dir / "down"), bytes);
}

// A job that cannot connect leaves its connection error on the transport.
TEST_F(ActiveMultiHttpTest, KeepsTheConnectionErrorOfTheFailedJob) {
  Reply ok;
  ok.body = "fine";
  server.always("/ok", ok);
  MemoryTarget first(0), second(0);
  const int port = freeLoopbackPort();
  ASSERT_NE(port, 0);
  transport.download(server.url("/ok"), 4, first.writer(), 0);
  transport.download(localUrl(port, "/refused"), 4, second.writer(), 0);
  EXPECT_FALSE(transport.runAll(2));
  EXPECT_EQ(first.bytes(), "fine");
  EXPECT_TRUE(transport.hasConnectionError());
  EXPECT_FALSE(transport.hasFileError());
  EXPECT_GE(log.linesStartingWith("file transfer failed (7): ").size(), 15u);
}

}  // namespace
