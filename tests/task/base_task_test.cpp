#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "task/BaseTask.h"

using namespace Quorlen;
using QuorlenTest::LogCapture;
using namespace std::chrono_literals;

namespace {

struct Seen {
  int state;
  int detail;
  const void* param;
  bool operator==(const Seen& o) const {
    return state == o.state && detail == o.detail && param == o.param;
  }
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{" << s.state << ", " << s.detail << ", " << s.param << "}";
}

// A task whose operation the test supplies.
class TestTask : public BaseTask {
 public:
  std::function<int(TestTask&)> operation = [](TestTask&) { return 200; };
  std::atomic<int> operationRuns{0};

  ~TestTask() override { stopThreads(); }

  void record() {
    setListener([this](int state, int detail, const void* param) {
      std::lock_guard<std::mutex> lock(seenMutex);
      seen.push_back({state, detail, param});
      if (onEvent) onEvent(state, detail);
    });
  }
  std::vector<Seen> events() {
    std::lock_guard<std::mutex> lock(seenMutex);
    return seen;
  }
  const char* getTaskName() override { return "test_task"; }

  using BaseTask::postEvent;
  const std::string& baseUrl() const { return apiBaseUrl; }
  bool proxy() const { return useProxy; }
  const std::string& user() const { return proxyUser; }
  const std::string& password() const { return proxyPassword; }
  int64_t started() const { return startTime; }

  std::function<void(int, int)> onEvent;  // runs on the dispatcher with the queue locked

 protected:
  int performRequest() override {
    ++operationRuns;
    return operation(*this);
  }

 private:
  std::mutex seenMutex;
  std::vector<Seen> seen;
};

class BaseTaskTest : public testing::Test {
 protected:
  void SetUp() override { BaseTask::setApiKey("test-key"); }
  void TearDown() override {
    BaseTask::setApiKey("");
    setDebugHooks(nullptr, nullptr);
    setAnalyticsHook(nullptr);
  }
};

TEST_F(BaseTaskTest, QuietOperationDeliversOnlyFinished) {
  TestTask task;
  task.record();
  task.start();
  task.wait();
  EXPECT_EQ(task.events(), (std::vector<Seen>{{1, 257, nullptr}}));
  EXPECT_FALSE(task.isRunning());
}

TEST_F(BaseTaskTest, NoApiKeyReportsWrongKeyAndNeverRuns) {
  BaseTask::setApiKey("");
  TestTask task;
  task.record();
  task.start();
  task.wait();
  EXPECT_EQ(task.events(), (std::vector<Seen>{{2, 513, nullptr}, {1, 259, nullptr}}));
  EXPECT_EQ(task.operationRuns, 0);
  BaseTask::setApiKey(nullptr);
  EXPECT_EQ(BaseTask::getApiKey(), "");
}

// execute() maps the operation's result to at most one ERROR event.
TEST_F(BaseTaskTest, ResultMappingTable) {
  struct Case {
    int result;
    std::vector<Seen> expected;
  };
  const Case cases[] = {
      {200, {{1, 257, nullptr}}},
      {201, {{1, 259, nullptr}}},
      {404, {{1, 259, nullptr}}},
      {401, {{1, 259, nullptr}}},
      {0, {{1, 259, nullptr}}},
      {302, {{1, 259, nullptr}}},
      {500, {{2, 515, nullptr}, {1, 259, nullptr}}},
      {599, {{2, 515, nullptr}, {1, 259, nullptr}}},
      {-1, {{2, 515, nullptr}, {1, 259, nullptr}}},
      {-2, {{2, 514, nullptr}, {1, 259, nullptr}}},
      {-3, {{2, 516, nullptr}, {1, 259, nullptr}}},
  };
  for (const auto& c : cases) {
    TestTask task;
    task.operation = [&](TestTask&) { return c.result; };
    task.record();
    task.start();
    task.wait();
    EXPECT_EQ(task.events(), c.expected) << "result " << c.result;
  }
}

TEST_F(BaseTaskTest, EventsArriveInOrderAndFinishedIsLast) {
  static int params[500];
  TestTask task;
  task.operation = [](TestTask& t) {
    for (int i = 0; i < 500; ++i) t.postEvent(100, 25601 + (i % 7), &params[i]);
    return 200;
  };
  task.record();
  task.start();
  task.wait();
  const auto seen = task.events();
  ASSERT_EQ(seen.size(), 501u);
  for (int i = 0; i < 500; ++i) {
    EXPECT_EQ(seen[i], (Seen{100, 25601 + (i % 7), &params[i]})) << i;
  }
  EXPECT_EQ(seen.back(), (Seen{1, 257, nullptr}));
}

// The FINISHED event is posted at the very end of the worker; it must never be lost,
// whether the dispatcher is waiting, busy or slow.
TEST_F(BaseTaskTest, FinishedNeverLostAtWorkerEnd) {
  for (int run = 0; run < 200; ++run) {
    TestTask task;
    task.operation = [run](TestTask& t) {
      if (run % 3 == 0) t.postEvent(10, 2563, nullptr);
      return run % 2 ? 200 : 404;
    };
    if (run % 5 == 0) task.onEvent = [](int, int) { std::this_thread::sleep_for(1ms); };
    task.record();
    task.start();
    task.wait();
    const auto seen = task.events();
    ASSERT_FALSE(seen.empty()) << "run " << run;
    EXPECT_EQ(seen.back().state, 1) << "run " << run;
    EXPECT_EQ(seen.back().detail, run % 2 ? 257 : 259) << "run " << run;
    EXPECT_EQ(seen.size(), run % 3 == 0 ? 2u : 1u) << "run " << run;
  }
}

TEST_F(BaseTaskTest, PostsFromOtherThreadsDuringBatchFollowIt) {
  std::atomic<bool> otherStarted{false};
  std::atomic<bool> sawQueuedWhileBlocked{false};
  TestTask task;
  task.onEvent = [&](int, int detail) {
    // The last of the worker's own events: every earlier post is done, so the
    // worker is free to start the other thread while this batch is held.
    if (detail != 25605) return;
    // Hold the batch until the other thread has begun to post.
    while (!otherStarted) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
  };
  task.operation = [&](TestTask& t) {
    for (int i = 0; i < 5; ++i) t.postEvent(100, 25601 + i, nullptr);
    std::thread other([&] {
      otherStarted = true;
      // The dispatcher holds the queue's lock here; asking must not wait for it.
      if (t.hasQueuedEvents()) sawQueuedWhileBlocked = true;
      for (int i = 0; i < 3; ++i) t.postEvent(100, 25610 + i, nullptr);
    });
    other.join();
    return 200;
  };
  task.record();
  task.start();
  task.wait();
  std::vector<int> details;
  for (const auto& s : task.events()) details.push_back(s.detail);
  EXPECT_EQ(details,
            (std::vector<int>{25601, 25602, 25603, 25604, 25605, 25610, 25611, 25612, 257}));
  EXPECT_TRUE(sawQueuedWhileBlocked);
  EXPECT_FALSE(task.hasQueuedEvents());
}

TEST_F(BaseTaskTest, CancelEndsWithFinishedCancelEvenOnSuccess) {
  std::vector<std::string> lines;
  std::mutex linesMutex;
  setDebugHooks(
      [&](int, const char* t) {
        std::lock_guard<std::mutex> lock(linesMutex);
        lines.push_back(t);
      },
      nullptr);
  std::atomic<bool> inside{false};
  TestTask task;
  task.operation = [&](TestTask& t) {
    inside = true;
    while (!t.isCanceled()) std::this_thread::sleep_for(1ms);
    return 200;  // success, yet the run was cancelled
  };
  task.record();
  task.cancel();  // not running: nothing, not even a log line
  EXPECT_TRUE(lines.empty());
  task.start();
  while (!inside) std::this_thread::sleep_for(1ms);
  task.cancel();
  task.cancel();
  task.wait();
  EXPECT_EQ(task.events(), (std::vector<Seen>{{1, 258, nullptr}}));
  EXPECT_EQ(lines, (std::vector<std::string>{"Call cancel()\n", "Call cancel()\n"}));
  task.cancel();  // ended: nothing
  EXPECT_EQ(lines.size(), 2u);
}

TEST_F(BaseTaskTest, CancelledErrorIsNotReported) {
  std::atomic<bool> inside{false};
  TestTask task;
  task.operation = [&](TestTask& t) {
    inside = true;
    while (!t.isCanceled()) std::this_thread::sleep_for(1ms);
    return -1;  // what an aborted request gives
  };
  task.record();
  task.start();
  while (!inside) std::this_thread::sleep_for(1ms);
  task.cancel();
  task.wait();
  EXPECT_EQ(task.events(), (std::vector<Seen>{{1, 258, nullptr}}));
}

TEST_F(BaseTaskTest, StartWhileRunningIsIgnoredAndRestartRunsAfresh) {
  std::atomic<bool> release{false};
  std::atomic<bool> inside{false};
  TestTask task;
  task.operation = [&](TestTask& t) {
    inside = true;
    while (!release && !t.isCanceled()) std::this_thread::sleep_for(1ms);
    return 200;
  };
  task.record();
  task.start();
  while (!inside) std::this_thread::sleep_for(1ms);
  const int64_t firstStart = task.started();
  task.start();  // ignored
  task.cancel();
  task.wait();
  EXPECT_EQ(task.operationRuns, 1);
  EXPECT_TRUE(task.isCanceled());

  release = true;
  std::this_thread::sleep_for(2ms);
  task.start();  // a fresh run: the cancel flag is cleared
  EXPECT_FALSE(task.isCanceled());
  task.wait();
  EXPECT_EQ(task.operationRuns, 2);
  EXPECT_GE(task.started(), firstStart);
  EXPECT_EQ(task.events(), (std::vector<Seen>{{1, 258, nullptr}, {1, 257, nullptr}}));

  // A restart without a wait in between joins the ended run's threads itself.
  task.start();
  while (task.isRunning()) std::this_thread::sleep_for(1ms);
  task.start();
  task.wait();
  EXPECT_EQ(task.operationRuns, 4);
}

TEST_F(BaseTaskTest, SleepSecondsReturnsEarlyOnCancel) {
  std::atomic<bool> inside{false};
  std::chrono::steady_clock::duration slept{};
  TestTask task;
  task.operation = [&](TestTask& t) {
    inside = true;
    const auto begin = std::chrono::steady_clock::now();
    t.sleepSeconds(3);
    slept = std::chrono::steady_clock::now() - begin;
    return 200;
  };
  task.start();
  while (!inside) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(1s);
  task.cancel();
  task.wait();
  EXPECT_GE(slept, 900ms);
  EXPECT_LT(slept, 2500ms);
}

TEST_F(BaseTaskTest, SleepSecondsSleepsWhenNotCancelled) {
  TestTask task;
  std::chrono::steady_clock::duration slept{};
  task.operation = [&](TestTask& t) {
    const auto begin = std::chrono::steady_clock::now();
    t.sleepSeconds(1);
    t.sleepSeconds(0);
    t.sleepSeconds(-2);
    slept = std::chrono::steady_clock::now() - begin;
    return 200;
  };
  task.start();
  task.wait();
  EXPECT_GE(slept, 990ms);
  EXPECT_LT(slept, 1900ms);
}

TEST_F(BaseTaskTest, ErrorEventsReachAnalyticsWithoutListener) {
  std::vector<std::string> got;
  std::mutex m;
  setAnalyticsHook([&](const char* task, const char* event, const char* key, long value) {
    std::lock_guard<std::mutex> lock(m);
    got.push_back(std::string(task) + "|" + event + "|" + key + "|" + std::to_string(value));
  });
  TestTask task;  // no listener set
  task.operation = [](TestTask& t) {
    t.postEvent(10, 2561, nullptr);  // not an ERROR: no analytics
    t.postEvent(2, 600, nullptr);    // a code nobody names
    return 503;
  };
  task.start();
  task.wait();
  EXPECT_EQ(got, (std::vector<std::string>{"test_task|task_error|unknown|0",
                                           "test_task|task_error|error_server_network|0"}));
}

TEST_F(BaseTaskTest, DetailedStateNames) {
  TestTask task;
  const std::pair<int, const char*> names[] = {
      {1, "FINISHED"},
      {2, "ERROR"},
      {3, "UNKNOWN"},
      {10, "UNKNOWN"},
      {257, "FINISHED_SUCCESS"},
      {258, "FINISHED_CANCEL"},
      {259, "FINISHED_ERROR"},
      {260, "UNKNOWN"},
      {513, "ERROR_WRONG_API_KEY"},
      {514, "ERROR_SERVER_WRONG_PROTOCOL"},
      {515, "ERROR_SERVER_NETWORK"},
      {516, "ERROR_PROXY_AUTHENTICATION"},
      {517, "UNKNOWN"},
      {0, "UNKNOWN"},
      {-1, "UNKNOWN"},
  };
  for (const auto& [code, name] : names)
    EXPECT_STREQ(task.getDetailedStateName(code), name) << code;
  EXPECT_FALSE(task.getValue(256).has_value());
  EXPECT_EQ(task.getValuePointer(256), nullptr);
  EXPECT_FALSE(task.requiresUser());
}

// How long the body took, in milliseconds.
template <typename Body>
long long timed(Body body) {
  const auto begin = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               begin)
      .count();
}

// Destroying a started task that nobody waited for cancels it and joins its
// threads promptly, whatever the run is doing.
TEST_F(BaseTaskTest, DestroyWithoutWaitCancelsAndJoins) {
  std::atomic<bool> inside{false};
  std::atomic<bool> sawCancel{false};
  auto* running = new TestTask;
  running->operation = [&](TestTask& t) {
    inside = true;
    while (!t.isCanceled()) std::this_thread::sleep_for(1ms);
    sawCancel = true;
    return 200;
  };
  running->start();
  while (!inside) std::this_thread::sleep_for(1ms);
  EXPECT_LT(timed([&] { delete running; }), 5000);
  EXPECT_TRUE(sawCancel);

  auto* ended = new TestTask;  // ended but never joined
  ended->record();
  ended->start();
  while (ended->isRunning()) std::this_thread::sleep_for(1ms);
  EXPECT_LT(timed([&] { delete ended; }), 5000);

  // In a pause of a minute: the destructor's cancel must wake it.
  std::atomic<bool> sleeping{false};
  long long slept = 0;
  auto* pausing = new TestTask;
  pausing->operation = [&](TestTask& t) {
    sleeping = true;
    slept = timed([&] { t.sleepSeconds(60); });
    return 200;
  };
  pausing->start();
  while (!sleeping) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_LT(timed([&] { delete pausing; }), 5000);
  EXPECT_LT(slept, 5000);
}

// Ends the process when a loop hangs, so that a deadlock fails the test at
// once instead of holding it until the CTest time-out.
class Watchdog {
 public:
  Watchdog(std::chrono::seconds limit, const char* what)
      : thread_([this, limit, what] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!changed_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "hung: %s\n", what);
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  std::thread thread_;  // last: it uses the members above
};

// A listener (or the operation) that waits for its own task gets an answer at
// once: it cannot wait for itself. The owner's wait still waits for both
// threads, so once it returns every event has been delivered and the listener
// has returned, and the task can be destroyed.
TEST_F(BaseTaskTest, WaitOnItsOwnThreadReturnsAtOnce) {
  Watchdog watchdog(60s, "a task that waits on its own thread");
  for (int run = 0; run < 2500; ++run) {
    const int posted = run % 4;             // events before the FINISHED one
    const int waitAt = run % (posted + 1);  // posted: the FINISHED event
    const bool workerWaits = run % 5 == 0;
    std::atomic<int> delivered{0};
    std::atomic<bool> listenerWaited{false};
    std::atomic<bool> workerWaited{false};
    auto* task = new TestTask;
    task->operation = [&](TestTask& t) {
      if (workerWaits) {
        t.wait();
        workerWaited = true;
      }
      for (int i = 0; i < posted; ++i) t.postEvent(100, 25601 + i, nullptr);
      return 200;
    };
    task->setListener([&, task](int, int, const void*) {
      const int index = delivered.load();
      if (index == waitAt) {
        task->wait();
        listenerWaited = true;
        if (run % 2) std::this_thread::sleep_for(50us);  // the owner must wait for this
      }
      delivered = index + 1;
    });
    task->start();
    task->wait();
    ASSERT_EQ(delivered.load(), posted + 1) << "run " << run;
    ASSERT_TRUE(listenerWaited) << "run " << run;
    ASSERT_EQ(workerWaited.load(), workerWaits) << "run " << run;
    delete task;
  }
}

// A listener that destroys its own task is told so through the debug hook; the
// run is cancelled, the worker ended before the task goes, and nothing of the
// task runs afterwards: no further event reaches the listener.
TEST_F(BaseTaskTest, ListenerThatDestroysItsTaskEndsTheRunSoundly) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    int destroyed = 0;
    int lateEvents = 0;
    int cancelledRuns = 0;
    long long longest = 0;  // ms
  };
  struct Run {
    int delivered = 0;
    bool destroyed = false;
  };
  const auto shared = std::make_shared<Shared>();
  LogCapture logs;
  Watchdog watchdog(60s, "a listener that destroys its own task");
  const int runs = 2000;
  int busyRuns = 0;
  for (int i = 0; i < runs; ++i) {
    // Busy: the worker still posts when the listener destroys the task (at its
    // first, second or third event); otherwise the FINISHED event does.
    const bool busy = i % 2 == 0;
    busyRuns += busy;
    const int destroyAt = busy ? i % 3 : 0;
    auto* task = new TestTask;
    task->operation = [shared, busy](TestTask& t) {
      if (!busy) return 200;
      while (!t.isCanceled()) {
        t.postEvent(100, 25601, nullptr);
        std::this_thread::yield();
      }
      std::lock_guard<std::mutex> lock(shared->mutex);
      shared->cancelledRuns += t.isCanceled();
      return 200;
    };
    const auto run = std::make_shared<Run>();
    task->setListener([shared, run, task, destroyAt](int, int, const void*) {
      if (run->destroyed) {
        std::lock_guard<std::mutex> lock(shared->mutex);
        ++shared->lateEvents;
        return;
      }
      if (run->delivered++ != destroyAt) return;
      const auto took = timed([&] { delete task; });
      run->destroyed = true;
      std::lock_guard<std::mutex> lock(shared->mutex);
      ++shared->destroyed;
      shared->longest = std::max(shared->longest, took);
      shared->changed.notify_all();
    });
    task->start();
    std::unique_lock<std::mutex> lock(shared->mutex);
    shared->changed.wait(lock, [&] { return shared->destroyed == i + 1; });
  }
  // The dispatchers return right after their listener; give the last one that moment.
  std::this_thread::sleep_for(50ms);
  std::lock_guard<std::mutex> lock(shared->mutex);
  EXPECT_EQ(shared->lateEvents, 0);
  EXPECT_EQ(shared->cancelledRuns, busyRuns);
  EXPECT_LT(shared->longest, 5000);
  EXPECT_EQ(logs.linesStartingWith("A task is being destroyed from its own listener").size(),
            static_cast<size_t>(runs));
}

// Starting the task again from its own listener would leave the dispatcher
// running on the task unjoined: it is ignored, with a log line.
TEST_F(BaseTaskTest, StartFromItsOwnListenerIsIgnored) {
  LogCapture logs;
  int restarts = 0;
  for (int run = 0; run < 3000 && restarts < 20; ++run) {
    TestTask task;
    bool restarted = false;
    // At the FINISHED event the worker may or may not have cleared `running`
    // yet; only a task that has ended would start again.
    task.onEvent = [&](int state, int) {
      if (restarted || state != BaseTask::FINISHED || task.isRunning()) return;
      restarted = true;
      ++restarts;
      task.start();
    };
    task.record();
    task.start();
    task.wait();
    ASSERT_EQ(task.operationRuns, 1) << "run " << run;
  }
  ASSERT_GT(restarts, 0) << "the listener never saw an ended task";
  EXPECT_EQ(logs.linesStartingWith("start() on the task's own thread is ignored").size(),
            static_cast<size_t>(restarts));
}

struct PlainOption : BaseTaskOption {
  std::string url;
  bool proxy = false;
  std::string user, password;
  bool overrideProxy = false;
  std::string getApiUrl() override { return url; }
  bool isProxyEnabled() override {
    return overrideProxy ? proxy : BaseTaskOption::isProxyEnabled();
  }
  std::string getProxyUser() override {
    return overrideProxy ? user : BaseTaskOption::getProxyUser();
  }
  std::string getProxyPassword() override {
    return overrideProxy ? password : BaseTaskOption::getProxyPassword();
  }
};

TEST_F(BaseTaskTest, SetOptionTakesUrlAndProxy) {
  TestTask task;
  const std::string builtIn = task.baseUrl();
  EXPECT_FALSE(builtIn.empty());
  PlainOption option;
  task.setOption(option);  // empty URL keeps the built-in one; proxy defaults apply
  EXPECT_EQ(task.baseUrl(), builtIn);
  EXPECT_FALSE(task.proxy());

  option.url = "http://127.0.0.1:1/api/";
  option.overrideProxy = true;
  option.proxy = true;
  option.user = "u";
  option.password = "p";
  task.setOption(option);
  EXPECT_EQ(task.baseUrl(), "http://127.0.0.1:1/api/");
  EXPECT_TRUE(task.proxy());
  EXPECT_EQ(task.user(), "u");
  EXPECT_EQ(task.password(), "p");

  // An option object that leaves the proxy getters alone gives the
  // interface's defaults, and they replace what the task held.
  option.overrideProxy = false;
  option.url.clear();
  task.setOption(option);
  EXPECT_FALSE(task.proxy());
  EXPECT_EQ(task.user(), "");
  EXPECT_EQ(task.password(), "");
  EXPECT_EQ(task.baseUrl(), "http://127.0.0.1:1/api/");
}

TEST_F(BaseTaskTest, ApiUrlSettingComesFromTheEnvironment) {
  setenv("QUORLEN_API_URL", "http://127.0.0.1:9/v1/", 1);
  TestTask fromEnv;
  unsetenv("QUORLEN_API_URL");
  TestTask builtIn;
  EXPECT_EQ(fromEnv.baseUrl(), "http://127.0.0.1:9/v1/");
  EXPECT_NE(builtIn.baseUrl(), fromEnv.baseUrl());
  EXPECT_EQ(builtIn.baseUrl().rfind("https://", 0), 0u);
}

}  // namespace
