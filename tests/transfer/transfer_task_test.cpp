// The transfer task core against a scripted relay server on 127.0.0.1: the
// passes of a channel with their stalls, retries and pauses, the events of the
// files, the result values and the analytics of a finished transfer, and files
// moved by the real transports. Every case starts the local HTTP server, so
// each runs in a network namespace of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "HttpPeer.h"
#include "ScriptedServer.h"
#include "ServerTestKit.h"
#include "TaskEvents.h"
#include "TempDir.h"
#include "task/AuthToken.h"
#include "transfer/HttpServer.h"
#include "transfer/TransferNames.h"
#include "transfer/TransferTask.h"
#include "util/File.h"
#include "util/Hooks.h"
#include "util/Text.h"

using namespace Quorlen;
using namespace QuorlenTest;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;
using FileState = TransferTask::FileState;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

class Option : public TransferTaskOption {
 public:
  explicit Option(std::string url, bool parallel = true)
      : url_(std::move(url)), parallel_(parallel) {}
  std::string getApiUrl() override { return url_; }
  std::string getPushId() override { return ""; }
  std::wstring getProfileName() override { return L""; }
  bool isParallelTransfer() override { return parallel_; }

 private:
  std::string url_;
  bool parallel_;
};

// Every log line, the wide ones in UTF-8.
class Log {
 public:
  Log() {
    setDebugHooks([this](int, const char* text) { add(text); },
                  [this](int, const wchar_t* text) { add(toUtf8(text)); });
  }
  ~Log() { setDebugHooks(nullptr, nullptr); }
  size_t count(const std::string& line) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::count(lines_.begin(), lines_.end(), line);
  }

 private:
  void add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

struct AnalyticsCall {
  std::string task, event, key;
  long value;
  bool operator==(const AnalyticsCall& o) const {
    return task == o.task && event == o.event && key == o.key && value == o.value;
  }
};
std::ostream& operator<<(std::ostream& out, const AnalyticsCall& c) {
  return out << c.task << "/" << c.event << "/" << c.key << "=" << c.value;
}

class Analytics {
 public:
  Analytics() {
    setAnalyticsHook([this](const char* task, const char* event, const char* key, long value) {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back({task, event, key, value});
    });
  }
  ~Analytics() { setAnalyticsHook(nullptr); }
  std::vector<AnalyticsCall> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<AnalyticsCall> calls_;
};

// A concrete transfer: the key step only points the task at the relay server,
// and each file goes to `move`, or by default to the transport's own file
// operations (upload from fullPath, or download into tempPath when it has one).
class TestTransfer : public TransferTask {
 public:
  using Move =
      std::function<bool(TestTransfer&, Transfer*, const std::string&, FileState*, uint64_t)>;
  using TransferTask::directChannel;
  using TransferTask::files;
  using TransferTask::followList;
  using TransferTask::getTransferredBytesOn;
  using TransferTask::mainChannel;
  using TransferTask::onTransferEvent;

  std::string relayBase;
  int keyResult = 200;
  Move move;
  // Called after each mode step of the base, with fileMutex free.
  std::function<void(TestTransfer&, TransferInfo*)> afterMode;
  // Called in the key step: the files the task starts with.
  std::function<void(TestTransfer&)> prepare;

  struct Handed {
    std::string url;
    uint64_t start;
  };

  ~TestTransfer() override { stopThreads(); }
  const char* getTaskName() override { return "upload"; }

  void setKey(const std::wstring& k) { key = k; }
  void setMode(Mode m) { mode = m; }
  void setDeviceId(const std::string& id) { deviceId = id; }
  void setExpires(int t) { expiresTime = t; }
  std::mutex& lock() { return fileMutex; }

  std::vector<Handed> handed() {
    std::lock_guard<std::mutex> l(recordMutex);
    return handed_;
  }
  std::vector<std::wstring> startedFiles() {
    std::lock_guard<std::mutex> l(recordMutex);
    return started_;
  }
  std::vector<std::wstring> completedFiles() {
    std::lock_guard<std::mutex> l(recordMutex);
    return completed_;
  }
  // Reports one event of a file as its transport would.
  void report(Transfer* transport, const std::string& url, uint64_t done, uint64_t total,
              Transfer::EventType type) {
    transport->onEvent(url, done, total, type);
  }
  // Waits (bounded) until the dispatcher has nothing queued.
  void waitForEmptyQueue() {
    for (int i = 0; i < 5000 && hasQueuedEvents(); ++i) std::this_thread::sleep_for(1ms);
  }

 protected:
  int requestKey() override {
    postEvent(PREPARING, PREPARING_REQUEST_KEY, nullptr);
    server = relayBase;
    if (prepare) prepare(*this);
    return keyResult;
  }
  std::string requestMode(TransferInfo* channel, const char* step) override {
    const std::string state = TransferTask::requestMode(channel, step);
    if (afterMode) afterMode(*this, channel);
    return state;
  }
  bool runHybrid(TransferInfo* relay, TransferInfo* direct) override {
    return transferOn(direct) || transferOn(relay);
  }
  std::string getModeRequestUrl() override { return server + "send"; }
  bool transferFile(Transfer* transport, const std::string& url, FileState* file,
                    uint64_t start) override {
    {
      std::lock_guard<std::mutex> l(recordMutex);
      handed_.push_back({url, start});
    }
    if (move) return move(*this, transport, url, file, start);
    if (!file->tempPath.empty())
      return transport->downloadFile(url, file->size, file->tempPath, start);
    return transport->uploadFile(file->fullPath, start, url);
  }
  void onFileStart(FileState* file) override {
    std::lock_guard<std::mutex> l(recordMutex);
    started_.push_back(file->name);
  }
  void onFileComplete(FileState* file) override {
    std::lock_guard<std::mutex> l(recordMutex);
    completed_.push_back(file->name);
  }

 private:
  std::mutex recordMutex;
  std::vector<Handed> handed_;
  std::vector<std::wstring> started_;
  std::vector<std::wstring> completed_;
};

// Records the TRANSFERRING events as "name@sent" while the param is valid.
std::string describe(int state, int detail, const void* param) {
  if (state == BaseTask::TRANSFERRING && param != nullptr) {
    const auto* file = static_cast<const FileState*>(param);
    return toUtf8(file->name) + "@" + std::to_string(file->sent.load());
  }
  if (detail == TransferTask::PREPARING_UPDATED_FILE_LIST && param != nullptr)
    return std::to_string(static_cast<const std::vector<FileState*>*>(param)->size());
  return std::string();
}

// A mode reply: the state word and a list of (name, size, sent) whose URLs lie
// under /f/ of the scripted server.
std::string modeBody(const std::string& state,
                     const std::vector<std::tuple<std::string, uint64_t, uint64_t>>& list = {},
                     const std::string& extra = "") {
  Json::Value body(Json::objectValue);
  body["state"] = state;
  if (!list.empty()) {
    Json::Value& files = body["file"] = Json::Value(Json::arrayValue);
    for (const auto& [name, size, sent] : list) {
      Json::Value f(Json::objectValue);
      f["name"] = name;
      f["size"] = Json::UInt64(size);
      f["sent"] = Json::UInt64(sent);
      f["url"] = "http://{SERVER_IP}/f/" + name;
      files.append(f);
    }
  }
  Json::Value parsed;
  std::string text = Json::FastWriter().write(body);
  if (!extra.empty()) text = text.substr(0, text.rfind('}')) + "," + extra + "}";
  return text;
}

class TransferTaskTest : public testing::Test {
 protected:
  void SetUp() override {
    BaseTask::setApiKey("transfer-key");
    token.setDevice("dev-1", "devpw-1");
    token.setAccessToken("access-1");  // signed in already: no sign-in requests
    task.relayBase = server.url("/relay/");
    task.setKey(L"KEY1");
    events.attach(task);
  }
  void TearDown() override { BaseTask::setApiKey(""); }

  // The relay server's reply to each mode step: by the number of the step
  // (0 first) and the step's request.
  void relay(std::function<std::string(size_t index, const Json::Value& request)> script) {
    auto counter = std::make_shared<std::atomic<size_t>>(0);
    server.handle("/relay/send", [counter, script](const RecordedRequest& r) {
      return Reply::json(200, script((*counter)++, r.json()));
    });
  }
  void startTask() {
    Option option(server.url("/api/v1/"));
    task.setOption(option);
    task.setAuthToken(&token);
    task.start();
  }
  // A cancel from this thread ends the run within a second, as cancelled.
  void cancelAndExpectQuickEnd() { cancelAndExpectEndWithin(1.0); }
  void cancelAndExpectEndWithin(double seconds) {
    const auto canceled = Clock::now();
    task.cancel();
    ASSERT_TRUE(events.waitForFinished(std::chrono::seconds(static_cast<int>(seconds) + 5)));
    EXPECT_LT(secondsBetween(canceled, Clock::now()), seconds);
    task.wait();
    EXPECT_EQ(events.finished(), BaseTask::FINISHED_CANCEL);
  }
  int run(bool parallel = false) {
    Option option(server.url("/api/v1/"), parallel);
    task.setOption(option);
    task.setAuthToken(&token);
    return runTask(task, events);
  }
  std::vector<std::string> steps() {
    std::vector<std::string> out;
    for (const auto& r : server.requests("/relay/send"))
      out.push_back(r.json()["state"].asString());
    return out;
  }
  // The detailed codes of the ERROR events.
  std::vector<int> errors() {
    std::vector<int> out;
    for (const auto& e : events.events())
      if (e.state == BaseTask::ERROR) out.push_back(e.detail);
    return out;
  }
  std::vector<TaskEvent> transferring() {
    std::vector<TaskEvent> out;
    for (const auto& e : events.events())
      if (e.state == BaseTask::TRANSFERRING) out.push_back(e);
    return out;
  }
  std::string url(const std::string& name) { return server.url("/f/" + name); }
  // One file on a refused port; the step after the failed pass names its host.
  void expectBlackListed(bool parallel);
  // The task cancelled during a pass; the relay answers its cancel step so.
  void expectCancelDuringAPass(const std::string& answer);

  ScriptedServer server;
  AuthToken token;
  TestTransfer task;
  TaskEvents events{describe};
};

// Reports the whole file at once: start, progress to the end, end.
bool moveWhole(TestTransfer& t, Transfer* transport, const std::string& url, FileState* file,
               uint64_t start) {
  t.report(transport, url, start, file->size, Transfer::EVENT_START);
  t.waitForEmptyQueue();  // so that the progress is not dropped
  t.report(transport, url, file->size, file->size, Transfer::EVENT_PROGRESS);
  t.report(transport, url, file->size, file->size, Transfer::EVENT_END);
  return true;
}

// A pass whose file says when it is handed over and then moves nothing
// until its transport is cancelled (at most 5 s).
TestTransfer::Move holdUntilCanceled(std::promise<void>& entered) {
  return [&entered](TestTransfer&, Transfer* transport, const std::string&, FileState*, uint64_t) {
    entered.set_value();
    for (int i = 0; i < 5000 && !transport->canceled.load(); ++i) std::this_thread::sleep_for(1ms);
    return false;
  };
}

TEST_F(TransferTaskTest, CompleteTransferOfTwoFiles) {
  relay([](size_t i, const Json::Value&) {
    return i == 0 ? modeBody("transfer", {{"a", 100, 0}, {"b", 50, 0}}) : modeBody("complete");
  });
  task.move = moveWhole;
  EXPECT_EQ(run(), BaseTask::FINISHED_SUCCESS);
  EXPECT_EQ(steps(), (std::vector<std::string>{"transfer", "complete"}));
  const auto handed = task.handed();
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_EQ(handed[0].url, url("a"));
  EXPECT_EQ(handed[1].url, url("b"));
  EXPECT_EQ(task.startedFiles(), (std::vector<std::wstring>{L"a", L"b"}));
  EXPECT_EQ(task.completedFiles(), (std::vector<std::wstring>{L"a", L"b"}));
  const auto fileList = events.withDetail(TransferTask::PREPARING_UPDATED_FILE_LIST);
  ASSERT_EQ(fileList.size(), 1u);
  EXPECT_EQ(fileList[0].text, "2");
  // Each step is framed by its two PREPARING events.
  EXPECT_EQ(events.withDetail(TransferTask::PREPARING_REQUEST_MODE).size(), 2u);
  EXPECT_EQ(events.withDetail(TransferTask::PREPARING_UPDATED_MODE).size(), 2u);
  // The relay server was told that both files were sent.
  EXPECT_EQ(server.requests("/relay/send")[1].json()["file"][0]["name"].asString(), "a");
}

TEST_F(TransferTaskTest, FailedPassesAreRetriedAfterThreeSecondsUntilTheSixth) {
  // No files: no pass is ever done.
  relay([](size_t, const Json::Value&) { return modeBody("transfer"); });
  EXPECT_EQ(run(), BaseTask::FINISHED_ERROR);
  EXPECT_EQ(steps(), (std::vector<std::string>{"transfer", "transfer", "transfer", "transfer",
                                               "transfer", "transfer", "fail"}));
  const auto all = server.requests("/relay/send");
  for (size_t i = 1; i + 1 < all.size(); ++i) {
    const double gap = secondsBetween(all[i - 1].received, all[i].received);
    EXPECT_GE(gap, 2.95) << i;
    EXPECT_LT(gap, 4.5) << i;
  }
  // The sixth pass is not retried: no pause before its "fail".
  EXPECT_LT(secondsBetween(all[5].received, all[6].received), 1.0);
  EXPECT_TRUE(events.withDetail(TransferTask::ERROR_FILE_BY_PEER).empty());
}

TEST_F(TransferTaskTest, NoRetryReportsTheFirstFailedPassAtOnce) {
  relay([](size_t i, const Json::Value&) {
    return i == 0 ? modeBody("transfer", {{"a", 10, 0}}, R"("no_retry":true)") : modeBody("fail");
  });
  task.move = [](TestTransfer&, Transfer*, const std::string&, FileState*, uint64_t) {
    return false;
  };
  const auto began = Clock::now();
  EXPECT_EQ(run(), BaseTask::FINISHED_ERROR);
  EXPECT_LT(secondsBetween(began, Clock::now()), 2.5);
  EXPECT_EQ(steps(), (std::vector<std::string>{"transfer", "fail"}));
  // "fail" answered to "fail" is no failure of the peer.
  EXPECT_TRUE(events.withDetail(TransferTask::ERROR_FILE_BY_PEER).empty());
}

TEST_F(TransferTaskTest, TransferAnsweredToCompleteCountsAsAStalledPass) {
  // From the second step on, the server knows that the receiver has the file.
  relay([](size_t i, const Json::Value&) {
    return modeBody("transfer", {{"a", 100, i == 0 ? 0u : 100u}});
  });
  task.move = moveWhole;
  EXPECT_EQ(run(), BaseTask::FINISHED_ERROR);
  // Pass 1 moved the file; passes 2-6 moved nothing; the reply to pass 7 no
  // longer counts as a retry.
  EXPECT_EQ(steps(), (std::vector<std::string>{"transfer", "complete", "complete", "complete",
                                               "complete", "complete", "complete", "complete"}));
  EXPECT_EQ(task.handed().size(), 1u);  // the done file is skipped afterwards
}

// The source of a file that grows before some passes: the pass moves the
// whole file as it is then, `grown(pass)` bytes beyond its listed size. The
// server answers "transfer" to every "complete", so a pass counts as stalled
// unless it moved bytes.
TestTransfer::Move growingSource(std::function<uint64_t(int pass)> grown) {
  auto pass = std::make_shared<int>(0);
  return [pass, grown](TestTransfer& t, Transfer* tr, const std::string& u, FileState* f,
                       uint64_t start) {
    const uint64_t end = f->size + grown((*pass)++);
    t.report(tr, u, start, end, Transfer::EVENT_START);
    t.report(tr, u, end, end, Transfer::EVENT_END);
    return true;
  };
}

TEST_F(TransferTaskTest, NewBytesResetTheStallCount) {
  // Four passes without new bytes, then one with a byte more: five further
  // stalled passes are needed before "fail".
  relay([](size_t, const Json::Value&) { return modeBody("transfer", {{"a", 100, 0}}); });
  task.move = growingSource([](int pass) { return pass < 5 ? 0u : 1u; });
  EXPECT_EQ(run(), BaseTask::FINISHED_ERROR);
  EXPECT_EQ(server.count("/relay/send"), 13u);
  EXPECT_EQ(task.handed().size(), 12u);
}

TEST_F(TransferTaskTest, GivesUpAfterOneHundredPassesThatEachMoveBytes) {
  // Every pass moves a byte more and reports "complete".
  relay([](size_t, const Json::Value&) { return modeBody("transfer", {{"a", 10, 0}}); });
  task.move = growingSource([](int pass) { return static_cast<uint64_t>(pass); });
  EXPECT_EQ(run(), BaseTask::FINISHED_ERROR);
  EXPECT_EQ(server.count("/relay/send"), 101u);
  EXPECT_EQ(task.handed().size(), 100u);
}

TEST_F(TransferTaskTest, FirstReplyOtherThanTransferEndsWithoutPasses) {
  for (const char* word : {"wrong_key", "no_request"}) {
    SCOPED_TRACE(word);
    TestTransfer t;
    t.relayBase = server.url("/relay/");
    TaskEvents ev(describe);
    ev.attach(t);
    server.clearRequests();
    server.always("/relay/send", Reply::json(200, modeBody(word, {{"a", 10, 0}})));
    Option option(server.url("/api/v1/"));
    t.setOption(option);
    t.setAuthToken(&token);
    EXPECT_EQ(runTask(t, ev), BaseTask::FINISHED_ERROR);
    EXPECT_EQ(server.count("/relay/send"), 1u);
    EXPECT_TRUE(ev.withDetail(TransferTask::PREPARING_UPDATED_FILE_LIST).empty());
    EXPECT_TRUE(t.handed().empty());
  }
}

TEST_F(TransferTaskTest, PeerFailureIsReported) {
  relay([](size_t, const Json::Value&) { return modeBody("fail"); });
  Analytics analytics;
  EXPECT_EQ(run(), BaseTask::FINISHED_ERROR);
  EXPECT_EQ(steps(), (std::vector<std::string>{"transfer"}));
  EXPECT_EQ(events.withDetail(TransferTask::ERROR_FILE_BY_PEER).size(), 1u);
  const auto calls = analytics.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0], (AnalyticsCall{"upload", "task_error", "error_file_by_peer", 0}));
}

void TransferTaskTest::expectCancelDuringAPass(const std::string& answer) {
  relay([answer](size_t i, const Json::Value& r) {
    if (i == 0) return modeBody("transfer", {{"a", 100, 0}});
    return modeBody(r["state"].asString() == "cancel" ? answer : "fail");
  });
  std::promise<void> entered;
  task.move = holdUntilCanceled(entered);
  startTask();
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  cancelAndExpectQuickEnd();
  EXPECT_EQ(steps(), (std::vector<std::string>{"transfer", "cancel"}));
  EXPECT_EQ(errors(), std::vector<int>{});
}

TEST_F(TransferTaskTest, CancelDuringAPassIsToldToTheServer) { expectCancelDuringAPass("cancel"); }

// The relay's "fail" to the cancel step is no peer failure of a cancelled run.
TEST_F(TransferTaskTest, FailAnsweredToTheCancelStepIsNoError) {
  expectCancelDuringAPass("fail");
  EXPECT_TRUE(task.mainChannel->failedByPeer);
}

// A relay server that takes the cancel step and answers far later, or never,
// holds the cancelled run a few seconds at most.
TEST_F(TransferTaskTest, ARelayThatHoldsTheCancelStepHoldsTheRunAFewSecondsAtMost) {
  server.handle("/relay/send", [](const RecordedRequest& r) {
    if (r.json()["state"].asString() != "cancel")
      return Reply::json(200, modeBody("transfer", {{"a", 100, 0}}));
    Reply held = Reply::json(200, modeBody("cancel"));
    held.delayMs = 60000;  // longer than the test waits: never
    return held;
  });
  std::promise<void> entered;
  task.move = holdUntilCanceled(entered);
  startTask();
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  cancelAndExpectEndWithin(8.0);
  EXPECT_EQ(steps(), (std::vector<std::string>{"transfer", "cancel"}));
  EXPECT_EQ(errors(), std::vector<int>{});
}

// Destroying a task in the middle of a file stops its transport and its
// channel at once: no later pass, no retry pause.
TEST_F(TransferTaskTest, DestroyingARunningTaskStopsItsTransfer) {
  relay([](size_t i, const Json::Value& r) {
    if (i == 0) return modeBody("transfer", {{"a", 100, 0}});
    return modeBody(r["state"].asString() == "cancel" ? "cancel" : "transfer");
  });
  auto running = std::make_unique<TestTransfer>();
  running->relayBase = server.url("/relay/");
  running->setKey(L"KEY1");
  std::promise<void> entered;
  std::atomic<bool> transportStopped{false};
  running->move = [&](TestTransfer&, Transfer* transport, const std::string&, FileState*,
                      uint64_t) {
    entered.set_value();
    for (int i = 0; i < 10000 && !transport->canceled.load(); ++i) std::this_thread::sleep_for(1ms);
    transportStopped = transport->canceled.load();
    return false;
  };
  Option option(server.url("/api/v1/"));
  running->setOption(option);
  running->setAuthToken(&token);
  running->start();
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  const auto destroyed = Clock::now();
  running.reset();
  EXPECT_LT(secondsBetween(destroyed, Clock::now()), 2.0);
  EXPECT_TRUE(transportStopped);
  EXPECT_EQ(steps(), (std::vector<std::string>{"transfer", "cancel"}));
}

TEST_F(TransferTaskTest, CancelDuringTheRetryPauseEndsItAndIsToldToTheServer) {
  relay([](size_t, const Json::Value& r) {
    return modeBody(r["state"].asString() == "cancel" ? "cancel" : "transfer");
  });
  startTask();
  ASSERT_TRUE(server.waitForRequests(1, 10s));
  std::this_thread::sleep_for(500ms);  // inside the pause after the empty pass
  cancelAndExpectQuickEnd();
  EXPECT_EQ(steps(), (std::vector<std::string>{"transfer", "cancel"}));
}

TEST_F(TransferTaskTest, ServerCancelEndsTheRunAsCancelled) {
  relay([](size_t i, const Json::Value&) {
    return i == 0 ? modeBody("transfer", {{"a", 100, 0}}) : modeBody("cancel");
  });
  task.move = moveWhole;
  EXPECT_EQ(run(), BaseTask::FINISHED_CANCEL);
  EXPECT_EQ(steps(), (std::vector<std::string>{"transfer", "complete"}));
  EXPECT_TRUE(task.mainChannel->isCanceled());
}

// The channels' cancel lasts for the run it ended: a new start transfers again.
TEST_F(TransferTaskTest, ACancelledTaskStartedAgainTransfers) {
  relay([](size_t i, const Json::Value&) {
    return i == 0 ? modeBody("transfer", {{"a", 100, 0}}) : modeBody("cancel");
  });
  task.move = moveWhole;
  ASSERT_EQ(run(), BaseTask::FINISHED_CANCEL);
  ASSERT_TRUE(task.mainChannel->isCanceled());

  const auto completing = [](size_t i, const Json::Value&) {
    return i == 0 ? modeBody("transfer", {{"a", 100, 0}}) : modeBody("complete");
  };
  relay(completing);
  server.clearRequests();
  events.clear();
  EXPECT_EQ(run(), BaseTask::FINISHED_SUCCESS);
  EXPECT_EQ(steps(), (std::vector<std::string>{"transfer", "complete"}));

  // A cancel of the idle task is no cancel of its next run either.
  relay(completing);
  server.clearRequests();
  events.clear();
  task.cancel();
  EXPECT_EQ(run(), BaseTask::FINISHED_SUCCESS);
  EXPECT_EQ(steps(), (std::vector<std::string>{"transfer", "complete"}));
}

TEST_F(TransferTaskTest, FileEventsBecomeTransferringCodes) {
  relay([](size_t i, const Json::Value&) {
    return i == 0 ? modeBody("transfer", {{"a", 100, 0}}) : modeBody("complete");
  });
  task.move = [](TestTransfer& t, Transfer* tr, const std::string& u, FileState* f, uint64_t) {
    // Each event delivered before the next, so that the texts show the count of its time.
    const auto step = [&](uint64_t done, Transfer::EventType type) {
      t.report(tr, u, done, 100, type);
      t.waitForEmptyQueue();
    };
    step(0, Transfer::EVENT_START);
    step(40, Transfer::EVENT_PROGRESS);
    step(40, Transfer::EVENT_END);
    step(40, Transfer::EVENT_START);
    step(100, Transfer::EVENT_PROGRESS);
    step(100, Transfer::EVENT_END);
    // Once complete: only `sent` follows later events.
    step(0, Transfer::EVENT_START);
    step(100, Transfer::EVENT_END);
    return f->sent.load() == 100;
  };
  EXPECT_EQ(run(), BaseTask::FINISHED_SUCCESS);
  std::vector<std::pair<int, std::string>> seen;
  for (const auto& e : transferring()) seen.emplace_back(e.detail, e.text);
  const std::vector<std::pair<int, std::string>> expected = {
      {TransferTask::TRANSFERRING_START_NEW_FILE, "a@0"},
      {TransferTask::TRANSFERRING_SERVER, "a@40"},  // "{SERVER_IP}" URLs
      {TransferTask::TRANSFERRING_PAUSE, "a@40"},
      {TransferTask::TRANSFERRING_RESUME, "a@40"},
      {TransferTask::TRANSFERRING_SERVER, "a@100"},
      {TransferTask::TRANSFERRING_END_FILE, "a@100"},
  };
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(task.startedFiles(), std::vector<std::wstring>{L"a"});
  EXPECT_EQ(task.completedFiles(), std::vector<std::wstring>{L"a"});
}

TEST_F(TransferTaskTest, ProgressCodeFollowsTheChannel) {
  struct Case {
    const char* extra;
    const char* urlBase;
    int code;
    const char* modeKey;
  };
  const Case cases[] = {
      {R"("passive":false)", "http://127.0.0.1:1/f/", TransferTask::TRANSFERRING_ACTIVE,
       "transfer_mode_active"},
      {R"("passive":true)", "http://127.0.0.1:1/f/", TransferTask::TRANSFERRING_PASSIVE,
       "transfer_mode_passive"},
      {R"("passive":true)", "http://{SERVER_IP}/f/", TransferTask::TRANSFERRING_SERVER,
       "transfer_mode_server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra + std::string(c.urlBase));
    ScriptedServer relayServer;
    TestTransfer t;
    t.relayBase = relayServer.url("/relay/");
    TaskEvents ev(describe);
    ev.attach(t);
    auto count = std::make_shared<std::atomic<int>>(0);
    const std::string fileUrl = std::string(c.urlBase) + "a";
    relayServer.handle("/relay/send", [&, count](const RecordedRequest&) {
      if ((*count)++ > 0) return Reply::json(200, modeBody("complete"));
      return Reply::json(200, std::string(R"({"state":"transfer",)") + c.extra +
                                  R"(,"file":[{"name":"a","size":10,"url":")" + fileUrl + "\"}]}");
    });
    t.move = moveWhole;
    Option option(relayServer.url("/api/v1/"));
    t.setOption(option);
    t.setAuthToken(&token);
    Analytics analytics;
    EXPECT_EQ(runTask(t, ev), BaseTask::FINISHED_SUCCESS);
    EXPECT_EQ(ev.withDetail(c.code).size(), 1u);
    bool modeReported = false;
    for (const auto& call : analytics.calls()) modeReported |= call.key == c.modeKey;
    EXPECT_TRUE(modeReported);
  }
}

TEST_F(TransferTaskTest, ProgressIsDroppedWhileTheQueueHoldsEvents) {
  relay([](size_t i, const Json::Value&) {
    return i == 0 ? modeBody("transfer", {{"a", 100, 0}}) : modeBody("complete");
  });
  std::mutex m;
  std::condition_variable cv;
  bool listenerHeld = false;
  bool release = false;
  events.setObserver([&](const TaskEvent& e) {
    if (e.detail != TransferTask::TRANSFERRING_START_NEW_FILE) return;
    std::unique_lock<std::mutex> lock(m);
    listenerHeld = true;
    cv.notify_all();
    cv.wait_for(lock, 10s, [&] { return release; });
  });
  uint64_t sentWhileHeld = 0;
  task.move = [&](TestTransfer& t, Transfer* tr, const std::string& u, FileState* f, uint64_t) {
    t.report(tr, u, 0, 100, Transfer::EVENT_START);
    {
      std::unique_lock<std::mutex> lock(m);
      cv.wait_for(lock, 10s, [&] { return listenerHeld; });
    }
    for (uint64_t done : {20, 40, 60}) t.report(tr, u, done, 100, Transfer::EVENT_PROGRESS);
    sentWhileHeld = f->sent.load();
    {
      std::lock_guard<std::mutex> lock(m);
      release = true;
    }
    cv.notify_all();
    t.waitForEmptyQueue();
    t.report(tr, u, 90, 100, Transfer::EVENT_PROGRESS);
    t.waitForEmptyQueue();
    t.report(tr, u, 100, 100, Transfer::EVENT_END);
    return true;
  };
  EXPECT_EQ(run(), BaseTask::FINISHED_SUCCESS);
  EXPECT_EQ(sentWhileHeld, 60u);
  std::vector<std::string> seen;
  for (const auto& e : transferring()) seen.push_back(e.text);
  EXPECT_EQ(seen, (std::vector<std::string>{"a@0", "a@90", "a@100"}));
}

TEST_F(TransferTaskTest, ExcludedFileMovesNothingPostsNothingAndIsSkippedLater) {
  relay([](size_t i, const Json::Value&) {
    // "transfer" to the first "complete": a second pass that skips both files.
    if (i == 0) return modeBody("transfer", {{"a", 10, 0}, {"b", 20, 0}});
    return i == 1 ? modeBody("transfer", {{"a", 10, 10}, {"b", 20, 20}}) : modeBody("complete");
  });
  task.afterMode = [](TestTransfer& t, TransferInfo*) {
    std::lock_guard<std::mutex> lock(t.lock());
    for (FileState* f : t.files)
      if (f->name == L"b") f->excluded = true;
  };
  task.move = moveWhole;
  Log log;
  EXPECT_EQ(run(), BaseTask::FINISHED_SUCCESS);
  EXPECT_EQ(steps(), (std::vector<std::string>{"transfer", "complete", "complete"}));
  ASSERT_EQ(task.handed().size(), 2u);
  EXPECT_EQ(task.startedFiles(), (std::vector<std::wstring>{L"a", L"b"}));
  EXPECT_EQ(task.completedFiles(), (std::vector<std::wstring>{L"a", L"b"}));
  for (const auto& e : transferring()) EXPECT_EQ(e.text.substr(0, 2), "a@");
  ASSERT_EQ(task.files.size(), 2u);
  EXPECT_EQ(task.files[1]->sent.load(), 0u);
  // An excluded file reports its own size in the mode steps.
  EXPECT_EQ(server.requests("/relay/send")[1].json()["file"][1]["size"].asUInt64(), 20u);
  EXPECT_EQ(log.count("skip file: a\n"), 1u);
  EXPECT_EQ(log.count("skip file: b\n"), 1u);
}

// One entry of a channel's list as a reply gives it.
struct Entry {
  std::string name;
  std::string url;
  uint64_t size;
};

void setList(TransferInfo& channel, const std::vector<Entry>& list) {
  channel.files.clear();
  for (const Entry& e : list) {
    TransferInfo::FileInfo info;
    info.name = fromUtf8(e.name);
    info.url = e.url;
    info.size = e.size;
    channel.files.push_back(info);
  }
}

// Where each URL leads on the channel: the file whose `sent` a progress
// event of the URL moves, as "name#k" for the k-th file of `original` (the
// files the table began with), "name+" for a file that a reply made, "-"
// for none.
std::vector<std::string> leadsOf(TestTransfer& task, TransferInfo& channel,
                                 const std::vector<std::string>& urls,
                                 const std::vector<FileState*>& original) {
  std::vector<std::string> result;
  for (const std::string& url : urls) {
    std::vector<FileState*> table;
    {
      std::lock_guard<std::mutex> lock(task.lock());
      table = task.files;
    }
    for (FileState* f : table) f->sent = 0;
    for (FileState* f : original) f->sent = 0;
    task.onTransferEvent(&channel, url, 1, 10, Transfer::EVENT_PROGRESS);
    std::string found = "-";
    for (size_t k = 0; k < original.size(); ++k)
      if (original[k]->sent.load() == 1) found = toUtf8(original[k]->name) + "#" + std::to_string(k);
    for (FileState* f : table)
      if (f->sent.load() == 1 &&
          std::find(original.begin(), original.end(), f) == original.end())
        found = toUtf8(f->name) + "+";
    result.push_back(found);
  }
  return result;
}

std::vector<std::string> urlsOf(const std::vector<Entry>& list) {
  std::vector<std::string> urls;
  for (const Entry& e : list) urls.push_back(e.url);
  return urls;
}

// Every name in one hash: the index must tell the names apart itself.
struct OneHash {
  size_t operator()(const std::wstring&) const { return 7; }
};

// Each name's positions are taken first to last and each once, whatever
// other names share their hash and in whatever order the names are asked for.
TEST(TransferTable, NamePositionsTakeEachPositionOnceInOrder) {
  const std::vector<std::wstring> names = {L"a", L"b", L"a", L"b", L"a", L"c"};
  // The names asked for, and the position each gets (-1: none left).
  const std::vector<std::pair<std::wstring, int>> asks = {
      {L"b", 1}, {L"a", 0}, {L"a", 2}, {L"b", 3}, {L"b", -1}, {L"x", -1},
      {L"a", 4}, {L"c", 5}, {L"a", -1}, {L"c", -1}};
  const auto nameAt = [&names](size_t i) { return &names[i]; };
  const auto run = [&](auto& index) {
    std::vector<int> got;
    for (const auto& ask : asks) {
      size_t at = 0;
      got.push_back(index.take(ask.first, at) ? static_cast<int>(at) : -1);
    }
    return got;
  };
  std::vector<int> expected;
  for (const auto& ask : asks) expected.push_back(ask.second);
  NamePositions<decltype(nameAt)> byHash(names.size(), nameAt);
  EXPECT_EQ(run(byHash), expected);
  NamePositions<decltype(nameAt), OneHash> oneHash(names.size(), nameAt);
  EXPECT_EQ(run(oneHash), expected) << "names that share a hash";
}

// Every URL in one hash.
struct OneUrlHash {
  size_t operator()(const std::string&) const { return 7; }
};

// A URL leads where its entry does, the last of the entries that share it,
// and one that no entry has leads nowhere, whatever other URLs share its hash.
TEST(TransferTable, UrlPositionsFindTheLastEntryOfAUrl) {
  const std::vector<std::string> urls = {"u1", "u2", "u1", "u3", "u10"};
  const std::vector<uint32_t> positions = {5, 6, 7, UINT32_MAX, 9};
  const auto urlAt = [&urls](size_t i) -> const std::string& { return urls[i]; };
  const std::vector<std::pair<std::string, uint32_t>> finds = {
      {"u1", 7}, {"u2", 6}, {"u3", UINT32_MAX}, {"u10", 9}, {"u4", UINT32_MAX}, {"u", UINT32_MAX}};
  const auto check = [&](auto& index) {
    index.assign(urls.size(), urlAt, positions);
    for (const auto& [url, expected] : finds)
      EXPECT_EQ(index.find(url, urls.size(), urlAt), expected) << url;
    // Renumbered: 7 moves to 0, 9 is gone.
    std::vector<uint32_t> moved(10, UINT32_MAX);
    moved[6] = 1;
    moved[7] = 0;
    index.remap(moved);
    EXPECT_EQ(index.find("u1", urls.size(), urlAt), 0u);
    EXPECT_EQ(index.find("u2", urls.size(), urlAt), 1u);
    EXPECT_EQ(index.find("u10", urls.size(), urlAt), UINT32_MAX);
  };
  UrlPositions<> byHash;
  check(byHash);
  SCOPED_TRACE("URLs that share a hash");
  UrlPositions<OneUrlHash> oneHash;
  check(oneHash);
}

// The first road's "transfer" reply shapes the table, the other road's is
// matched against it by name; each road's URLs lead to the files of their
// own entries, and go on doing so after the other road's step.
TEST(TransferTable, EachRoadsUrlsLeadToTheFilesOfTheirEntries) {
  struct Case {
    const char* what;
    std::vector<std::string> table;  // the files the task starts with
    bool anchored;                   // they have their sources
    std::vector<Entry> first;
    std::vector<std::string> firstLeads;
    std::vector<Entry> second;
    std::vector<std::string> secondLeads;
  };
  const std::vector<Case> cases = {
      {"each entry of a repeated name takes the next file of that name, once",
       {"d", "d", "d", "x"},
       true,
       {{"x", "u1", 10}, {"d", "u2", 10}, {"d", "u3", 10}, {"s", "u4", 10}, {"d", "u5", 10},
        {"d", "u6", 10}},
       {"x#3", "d#0", "d#1", "-", "d#2", "-"},
       {{"d", "v1", 10}, {"d", "v2", 10}, {"x", "v3", 99}, {"d", "v4", 10}, {"d", "v5", 10}},
       {"d#0", "d#1", "-", "d#2", "-"}},
      {"entries that share a URL lead where the last of them does",
       {},
       false,
       {{"a", "u1", 10}, {"b", "u1", 10}, {"c", "u2", 10}},
       {"b+", "b+", "c+"},
       {{"c", "v2", 10}, {"a", "v1", 10}, {"b", "v1", 10}},
       {"c+", "b+", "b+"}},
      {"a file with neither source nor target takes its name by position",
       {"p", "q"},
       false,
       {{"r", "u1", 10}, {"p", "u2", 10}, {"z", "u3", 10}},
       {"r#0", "p#1", "z+"},
       {{"p", "v1", 10}, {"r", "v2", 10}, {"q", "v3", 10}},
       {"p#1", "r#0", "-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestTransfer task;
    std::vector<FileState*> original;
    {
      std::lock_guard<std::mutex> lock(task.lock());
      for (const std::string& name : c.table) {
        task.files.push_back(new FileState);
        task.files.back()->name = fromUtf8(name);
        if (c.anchored) task.files.back()->fullPath = L"/src/" + fromUtf8(name);
        original.push_back(task.files.back());
      }
    }
    TransferInfo first(false), second(true);
    setList(first, c.first);
    task.followList(&first, TransferInfo::STATE_TRANSFER);
    EXPECT_EQ(leadsOf(task, first, urlsOf(c.first), original), c.firstLeads);
    setList(second, c.second);
    task.followList(&second, TransferInfo::STATE_TRANSFER);
    EXPECT_EQ(leadsOf(task, second, urlsOf(c.second), original), c.secondLeads);
    EXPECT_EQ(leadsOf(task, first, urlsOf(c.first), original), c.firstLeads)
        << "the second road's step left the first road's URLs alone";
    EXPECT_EQ(leadsOf(task, first, {"v1"}, original), std::vector<std::string>{"-"})
        << "another road's URL leads nowhere on this one";
  }
}

// A road's "query" reply shapes the table and the other road's "transfer"
// reply shapes it again: what the first road knows follows its files to
// their new places, its URL of a dropped file leads nowhere, and what its
// own transports moved stays with the files that are left.
TEST(TransferTable, AReshapedTableCarriesTheOtherRoadAlong) {
  TestTransfer task;
  std::vector<FileState*> original;
  {
    std::lock_guard<std::mutex> lock(task.lock());
    for (const char* name : {"a", "b", "c"}) {
      task.files.push_back(new FileState);
      task.files.back()->name = fromUtf8(name);
      task.files.back()->fullPath = fromUtf8(std::string("/src/") + name);
      original.push_back(task.files.back());
    }
  }
  TransferInfo direct(true), relay(false);
  setList(direct, {{"a", "d1", 10}, {"b", "d2", 10}, {"c", "d3", 10}});
  task.followList(&direct, TransferInfo::STATE_QUERY);
  task.onTransferEvent(&direct, "d1", 4, 10, Transfer::EVENT_PROGRESS);
  task.onTransferEvent(&direct, "d2", 6, 10, Transfer::EVENT_PROGRESS);
  task.onTransferEvent(&direct, "d3", 7, 10, Transfer::EVENT_PROGRESS);
  ASSERT_EQ(task.getTransferredBytesOn(&direct), 17u);

  setList(relay, {{"c", "r1", 10}, {"a", "r2", 10}});
  task.followList(&relay, TransferInfo::STATE_TRANSFER);
  {
    std::lock_guard<std::mutex> lock(task.lock());
    ASSERT_EQ(task.files, (std::vector<FileState*>{original[2], original[0]}));
  }
  EXPECT_EQ(task.getTransferredBytesOn(&direct), 11u) << "a's 4 and c's 7, without the dropped b";
  EXPECT_EQ(task.getTransferredBytesOn(&relay), 0u);
  EXPECT_EQ(leadsOf(task, direct, {"d1", "d2", "d3"}, original),
            (std::vector<std::string>{"a#0", "-", "c#2"}));
  EXPECT_EQ(leadsOf(task, relay, {"r1", "r2"}, original),
            (std::vector<std::string>{"c#2", "a#0"}));
}

TEST_F(TransferTaskTest, ModeStepReportsWhatThisSideHolds) {
  TempDir dir;
  writeFile(dir / "full.bin", std::string(13, 'x'));
  writeFile(dir / "part.tundrel", std::string(7, 'y'));
  task.prepare = [&dir](TestTransfer& t) {
    std::lock_guard<std::mutex> lock(t.lock());
    auto add = [&t](const std::wstring& name) {
      t.files.push_back(new FileState);
      t.files.back()->name = name;
      return t.files.back();
    };
    FileState* stream = add(L"stream");
    stream->reader = [](char*, uint64_t, unsigned) { return 0; };
    stream->size = 11;
    stream->time = 5;
    add(L"full")->fullPath = dir.wide("full.bin");
    FileState* part = add(L"part");
    part->fullPath = dir.wide("part.bin");
    part->tempPath = dir.wide("part.tundrel");
    part->size = 100;
    add(L"missing")->fullPath = dir.wide("nothing.bin");
    FileState* excluded = add(L"excluded");
    excluded->excluded = true;
    excluded->size = 50;
  };
  File::lastWriteTime(dir.wide("full.bin"), 1400000000);
  relay([](size_t i, const Json::Value&) {
    return i == 0 ? modeBody("transfer", {{"full", 1, 0}, {"stream", 2, 0}})
                  : modeBody("transfer", {{"full", 1, 0}, {"stream", 2, 0}, {"z", 3, 0}},
                             R"("no_retry":true)");
  });
  task.move = [](TestTransfer&, Transfer*, const std::string&, FileState*, uint64_t) {
    return false;
  };
  Log log;
  EXPECT_EQ(run(), BaseTask::FINISHED_ERROR);

  const Json::Value first = server.requests("/relay/send")[0].json()["file"];
  ASSERT_EQ(first.size(), 5u);
  const std::vector<std::pair<std::string, uint64_t>> expected = {
      {"stream", 11}, {"full", 13}, {"part", 7}, {"missing", 0}, {"excluded", 50}};
  for (Json::ArrayIndex i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i]["name"].asString(), expected[i].first);
    EXPECT_EQ(first[i]["size"].asUInt64(), expected[i].second) << expected[i].first;
  }
  EXPECT_EQ(first[0]["time"].asInt(), 5);
  EXPECT_EQ(first[1]["time"].asInt(), 1400000000);
  EXPECT_EQ(first[3]["time"].asInt(), 0);
  // Before the list went out, the reply's list replaced the task's, each of
  // these files by its name; a longer one afterwards leaves it as it was.
  const Json::Value second = server.requests("/relay/send")[1].json()["file"];
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0]["name"].asString(), "full");
  const auto files =
      std::any_cast<std::vector<FileState*>>(task.getValue(TransferTask::VALUE_FILES));
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0]->fullPath, dir.wide("full.bin"));
  EXPECT_EQ(files[1]->name, L"stream");
  EXPECT_TRUE(static_cast<bool>(files[1]->reader));
  EXPECT_EQ(files[1]->size, 2u);
  // Both later replies ("transfer" and "fail") listed it.
  EXPECT_EQ(log.count("not in the file list: z\n"), 2u);
}

TEST_F(TransferTaskTest, ResultValues) {
  relay([](size_t i, const Json::Value&) {
    return i == 0 ? modeBody("transfer", {{"a", 10, 0}}, R"("peer_device_id":"main-peer")")
                  : modeBody("complete");
  });
  task.move = moveWhole;
  task.setMode(TransferTask::MODE_UPLOAD);
  task.setExpires(1700000000);
  EXPECT_EQ(run(), BaseTask::FINISHED_SUCCESS);

  EXPECT_EQ(std::any_cast<std::wstring>(task.getValue(256)), L"KEY1");
  EXPECT_EQ(*static_cast<const std::wstring*>(task.getValuePointer(256)), L"KEY1");
  const auto files = std::any_cast<std::vector<FileState*>>(task.getValue(257));
  EXPECT_EQ(files, task.files);
  EXPECT_EQ(static_cast<const std::vector<FileState*>*>(task.getValuePointer(257)), &task.files);
  EXPECT_EQ(std::any_cast<int>(task.getValue(259)), 1700000000);
  EXPECT_EQ(*static_cast<const int*>(task.getValuePointer(259)), 1700000000);
  EXPECT_EQ(std::any_cast<TransferTask::Mode>(task.getValue(260)), TransferTask::MODE_UPLOAD);
  EXPECT_FALSE(task.getValue(261).has_value());
  EXPECT_EQ(task.getValuePointer(255), nullptr);

  // The peer: the main channel's, then the direct channel's, then the key's.
  auto peer = [this] { return std::any_cast<std::string>(task.getValue(258)); };
  EXPECT_EQ(peer(), "main-peer");
  EXPECT_EQ(*static_cast<const std::string*>(task.getValuePointer(258)), "main-peer");
  task.directChannel.peerDeviceId = "direct-peer";
  EXPECT_EQ(peer(), "direct-peer");
  task.setDeviceId("key-peer");
  EXPECT_EQ(peer(), "key-peer");
  EXPECT_EQ(*static_cast<const std::string*>(task.getValuePointer(258)), "key-peer");

  EXPECT_STREQ(task.getDetailedStateName(524), "ERROR_FILE_BY_PEER");
  EXPECT_STREQ(task.getDetailedStateName(2574), "PREPARING_UPDATED_FILE_LIST");
  EXPECT_STREQ(task.getDetailedStateName(25607), "TRANSFERRING_PAUSE");
  EXPECT_STREQ(task.getDetailedStateName(100), "TRANSFERRING");
  EXPECT_STREQ(task.getDetailedStateName(2562), "PREPARING_UPDATED_AUTH_TOKEN");
}

TEST_F(TransferTaskTest, AnalyticsOfAFinishedTransfer) {
  const std::vector<std::tuple<std::string, uint64_t, uint64_t>> list = {
      {"a.JPG", 1000, 0}, {"b.jpg", 2000, 0},      {"c", 3000, 0},
      {".empty", 0, 0},   {"dir.x/noext", 500, 0}, {"x.tar.GZ", 500, 0}};
  relay([list](size_t i, const Json::Value&) {
    return i == 0 ? modeBody("transfer", list) : modeBody("complete");
  });
  task.move = [](TestTransfer& t, Transfer* tr, const std::string& u, FileState* f, uint64_t s) {
    std::this_thread::sleep_for(20ms);  // a measurable time
    return moveWhole(t, tr, u, f, s);
  };
  Analytics analytics;
  EXPECT_EQ(run(), BaseTask::FINISHED_SUCCESS);
  const int64_t elapsed = task.mainChannel->elapsedMs;
  ASSERT_GT(elapsed, 0);
  const std::string ev = "transfer_success";
  const std::vector<AnalyticsCall> expected = {
      {"upload", ev, "transfer_file_number", 6},
      {"upload", ev, "transfer_file_size", 7000},
      {"upload", ev, "transfer_file_type_", 2},
      {"upload", ev, "transfer_file_type_empty", 1},
      {"upload", ev, "transfer_file_type_gz", 1},
      {"upload", ev, "transfer_file_type_jpg", 2},
      {"upload", ev, "transfer_file_speed", static_cast<long>(7000 * 1000 / elapsed)},
      {"upload", ev, "transfer_mode_server", 0},
      {"upload", ev, "transfer_network_" + task.mainChannel->networkType, 0},
  };
  EXPECT_EQ(analytics.calls(), expected);
  EXPECT_FALSE(task.mainChannel->networkType.empty());
}

TEST_F(TransferTaskTest, AnalyticsOfAFailedTransferHasNoSpeed) {
  relay([](size_t i, const Json::Value&) {
    return i == 0 ? modeBody("transfer", {{"a", 10, 0}}, R"("no_retry":true)") : modeBody("fail");
  });
  task.move = [](TestTransfer&, Transfer*, const std::string&, FileState*, uint64_t) {
    return false;
  };
  Analytics analytics;
  EXPECT_EQ(run(), BaseTask::FINISHED_ERROR);
  std::vector<std::string> keys;
  for (const auto& call : analytics.calls()) {
    EXPECT_EQ(call.event, "transfer_fail");
    keys.push_back(call.key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"transfer_file_number", "transfer_file_size",
                                            "transfer_file_type_", "transfer_mode_server",
                                            "transfer_network_" + task.mainChannel->networkType}));
}

TEST_F(TransferTaskTest, RunHoldsAShareOfTheLocalServer) {
  std::atomic<long> statusDuringRun{0};
  relay([&](size_t, const Json::Value& request) {
    statusDuringRun = peerGet(localUrl(8080, "/not-published")).status;
    EXPECT_EQ(request["listen_port"].asInt(), HttpServer::listenPort());
    return modeBody("wrong_key");
  });
  EXPECT_EQ(run(), BaseTask::FINISHED_ERROR);
  EXPECT_EQ(HttpServer::listenPort(), 8080);
  EXPECT_EQ(statusDuringRun.load(), 404);
  EXPECT_NE(peerGet(localUrl(8080, "/not-published")).curlCode, 0);  // stopped with the run

  // A key step that fails still takes and gives back its share.
  TestTransfer failing;
  failing.relayBase = server.url("/relay/");
  failing.keyResult = 404;
  std::atomic<long> statusInKeyStep{0};
  failing.prepare = [&](TestTransfer&) { statusInKeyStep = peerGet(localUrl(8080, "/x")).status; };
  TaskEvents ev;
  ev.attach(failing);
  Option option(server.url("/api/v1/"));
  failing.setOption(option);
  failing.setAuthToken(&token);
  EXPECT_EQ(runTask(failing, ev), BaseTask::FINISHED_ERROR);
  EXPECT_EQ(statusInKeyStep.load(), 404);
  EXPECT_NE(peerGet(localUrl(8080, "/x")).curlCode, 0);
}

TEST_F(TransferTaskTest, ParallelOptionIsProposed) {
  relay([](size_t, const Json::Value&) { return modeBody("wrong_key"); });
  run(false);
  EXPECT_FALSE(server.requests("/relay/send")[0].json()["parallel_transfer"].asBool());
  EXPECT_EQ(server.requests("/relay/send")[0].json()["task_time"].asInt64() > 0, true);
}

// Black lists: the host of a file whose connection failed goes with the next step.
void TransferTaskTest::expectBlackListed(bool parallel) {
  int refusedPort;
  {
    ScriptedServer gone;
    refusedPort = gone.port();
  }
  const std::string fileUrl = "http://127.0.0.1:" + std::to_string(refusedPort) + "/f/a";
  auto count = std::make_shared<std::atomic<int>>(0);
  server.handle("/relay/send", [count, fileUrl, parallel](const RecordedRequest&) {
    if ((*count)++ > 0) return Reply::json(200, modeBody("fail"));
    return Reply::json(
        200, std::string(R"({"state":"transfer","no_retry":true,"parallel_transfer":)") +
                 (parallel ? "true" : "false") + R"(,"file":[{"name":"a","size":10,"url":")" +
                 fileUrl + "\"}]}");
  });
  TempDir dir;
  writeFile(dir / "a", std::string(10, 'a'));
  task.afterMode = [&dir](TestTransfer& t, TransferInfo*) {
    std::lock_guard<std::mutex> lock(t.lock());
    for (FileState* f : t.files) f->fullPath = dir.wide("a");
  };
  Option option(server.url("/api/v1/"), parallel);
  task.setOption(option);
  task.setAuthToken(&token);
  EXPECT_EQ(runTask(task, events), BaseTask::FINISHED_ERROR);
  const auto all = server.requests("/relay/send");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_FALSE(all[0].json().isMember("black_list"));
  const Json::Value list = all[1].json()["black_list"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].asString(), "127.0.0.1:" + std::to_string(refusedPort));
}

TEST_F(TransferTaskTest, RefusedHostIsBlackListedSingle) { expectBlackListed(false); }

TEST_F(TransferTaskTest, RefusedHostIsBlackListedParallel) { expectBlackListed(true); }

// Files moved by the real transports.

// The peer's GET, repeated until the path is published (the server may not
// even run yet).
PeerReply fetchWhenPublished(const std::string& url, const std::vector<std::string>& headers = {},
                             long published = 200) {
  PeerReply reply;
  for (int attempt = 0; attempt < 500; ++attempt) {
    reply = peerGet(url, headers);
    if (reply.status == published) break;
    std::this_thread::sleep_for(20ms);
  }
  return reply;
}

// A file that the receiver holds whole is published from its end: the peer
// asks for its empty rest.
TEST_F(TransferTaskTest, PassiveUploadPublishesFilesAndTheEmptyRestOfWhatTheReceiverHas) {
  const std::string bytes = patternBytes(300000);
  TempDir dir;
  writeFile(dir / "a.bin", bytes);
  writeFile(dir / "have.bin", "complete already");
  const std::string base = localUrl(8080, "/k/");
  relay([&](size_t i, const Json::Value&) {
    if (i > 0) return modeBody("complete");
    return std::string(R"({"state":"transfer","passive":true,"parallel_transfer":false,"file":[)") +
           R"({"name":"a.bin","size":300000,"url":")" + base + R"(a.bin"},)" +
           R"({"name":"have.bin","size":16,"sent":16,"url":")" + base + R"(have.bin"}]})";
  });
  task.afterMode = [&dir](TestTransfer& t, TransferInfo*) {
    std::lock_guard<std::mutex> lock(t.lock());
    for (FileState* f : t.files) f->fullPath = dir.wide(toUtf8(f->name));
  };
  // The peer fetches what is published, one file after the other.
  auto peer = std::async(std::launch::async, [&] {
    PeerReply whole = fetchWhenPublished(base + "a.bin");
    return std::make_pair(whole, fetchWhenPublished(base + "have.bin", {"Range: bytes=16-"}, 206));
  });
  const auto began = Clock::now();
  EXPECT_EQ(run(), BaseTask::FINISHED_SUCCESS);
  // A file that nobody asks for would have stalled the pass for 15 s.
  EXPECT_LT(secondsBetween(began, Clock::now()), 10.0);
  const auto [fetched, rest] = peer.get();
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, bytes);
  EXPECT_EQ(rest.status, 206);
  EXPECT_EQ(rest.body, "");

  const auto handed = task.handed();
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_EQ(handed[0].url, base + "a.bin");
  EXPECT_EQ(handed[1].url, base + "have.bin");
  EXPECT_EQ(handed[1].start, 16u);
  EXPECT_EQ(task.startedFiles(), (std::vector<std::wstring>{L"a.bin", L"have.bin"}));
  EXPECT_EQ(task.completedFiles(), (std::vector<std::wstring>{L"a.bin", L"have.bin"}));
  EXPECT_EQ(events.withDetail(TransferTask::TRANSFERRING_END_FILE).size(), 2u);
  EXPECT_EQ(task.files[1]->sent.load(), 16u);
}

TEST_F(TransferTaskTest, ParallelPassiveUploadWithEveryFileAtTheReceiverServesTheEmptyRests) {
  TempDir dir;
  writeFile(dir / "a", "aaaa");
  writeFile(dir / "b", "bbb");
  relay([](size_t i, const Json::Value&) {
    if (i > 0) return modeBody("complete");
    return std::string(R"({"state":"transfer","passive":true,"parallel_transfer":true,"file":[)") +
           R"({"name":"a","size":4,"sent":4,"url":"http://127.0.0.1:8080/k/a"},)" +
           R"({"name":"b","size":3,"sent":3,"url":"http://127.0.0.1:8080/k/b"}]})";
  });
  task.afterMode = [&dir](TestTransfer& t, TransferInfo*) {
    std::lock_guard<std::mutex> lock(t.lock());
    for (FileState* f : t.files) f->fullPath = dir.wide(toUtf8(f->name));
  };
  auto peer = std::async(std::launch::async, [] {
    const long a = fetchWhenPublished("http://127.0.0.1:8080/k/a", {"Range: bytes=4-"}, 206).status;
    return std::make_pair(
        a, fetchWhenPublished("http://127.0.0.1:8080/k/b", {"Range: bytes=3-"}, 206).status);
  });
  const auto began = Clock::now();
  EXPECT_EQ(run(true), BaseTask::FINISHED_SUCCESS);
  EXPECT_LT(secondsBetween(began, Clock::now()), 10.0);
  EXPECT_EQ(peer.get(), std::make_pair(206L, 206L));
  const auto handed = task.handed();
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_EQ(handed[0].start, 4u);
  EXPECT_EQ(handed[1].start, 3u);
  // The server reports a request's end after its reply has gone, so the end of
  // "a" may come after the peer has asked for "b": both complete, in any order.
  std::vector<std::wstring> completed = task.completedFiles();
  std::sort(completed.begin(), completed.end());
  EXPECT_EQ(completed, (std::vector<std::wstring>{L"a", L"b"}));
}

// A zero-byte file is "complete" before it moves, but the peer or the relay
// still expects its request: it goes to the transport like any other.
TEST_F(TransferTaskTest, AZeroByteFileGoesToTheTransport) {
  relay([](size_t i, const Json::Value&) {
    return i == 0 ? modeBody("transfer", {{"z", 0, 0}, {"a", 10, 0}}) : modeBody("complete");
  });
  task.move = moveWhole;
  EXPECT_EQ(run(), BaseTask::FINISHED_SUCCESS);
  const auto handed = task.handed();
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_EQ(handed[0].url, url("z"));
  EXPECT_EQ(handed[0].start, 0u);
  EXPECT_EQ(task.completedFiles(), (std::vector<std::wstring>{L"z", L"a"}));
}

TEST_F(TransferTaskTest, DownloadResumesFromWhatItsTemporaryFileHolds) {
  const std::string bytes = patternBytes(1000);
  TempDir dir;
  writeFile(dir / "part.tmp", bytes.substr(0, 300));
  writeFile(dir / "whole.tmp", "0123456789");
  // The file server answers a range request from byte 300 only.
  server.handle("/f/part", [&bytes](const RecordedRequest& r) {
    Reply reply;
    if (r.header("Range") != "bytes=300-") {
      reply.status = 416;
      return reply;
    }
    reply.status = 206;
    reply.body = bytes.substr(300);
    reply.headers.emplace_back("Content-Range", "bytes 300-999/1000");
    return reply;
  });
  // A file held whole is asked for its empty rest, as the engine's own server
  // answers it.
  server.handle("/f/whole", [](const RecordedRequest& r) {
    Reply reply;
    reply.status = r.header("Range") == "bytes=10-" ? 206 : 416;
    reply.headers.emplace_back("Content-Range", "bytes 10-9/10");
    return reply;
  });
  relay([](size_t i, const Json::Value&) {
    // The server claims more of "part" than this side holds.
    return i == 0 ? modeBody("transfer", {{"part", 1000, 800}, {"whole", 10, 10}},
                             R"("parallel_transfer":false)")
                  : modeBody("complete");
  });
  task.afterMode = [&dir](TestTransfer& t, TransferInfo*) {
    std::lock_guard<std::mutex> lock(t.lock());
    for (FileState* f : t.files) {
      if (!f->tempPath.empty()) continue;
      f->fullPath = dir.wide(toUtf8(f->name));
      f->tempPath = dir.wide(toUtf8(f->name) + ".tmp");
    }
  };
  EXPECT_EQ(run(), BaseTask::FINISHED_SUCCESS);
  const auto handed = task.handed();
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_EQ(handed[0].url, url("part"));
  EXPECT_EQ(handed[0].start, 300u);
  EXPECT_EQ(handed[1].url, url("whole"));
  EXPECT_EQ(handed[1].start, 10u);
  EXPECT_EQ(readFile(dir / "part.tmp"), bytes);
  EXPECT_EQ(server.count("/f/whole"), 1u);
  EXPECT_EQ(readFile(dir / "whole.tmp"), "0123456789");
  EXPECT_EQ(task.completedFiles(), (std::vector<std::wstring>{L"part", L"whole"}));
}

}  // namespace
