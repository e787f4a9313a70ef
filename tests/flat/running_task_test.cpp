// What a host may do to a task while it runs: read its values as the worker
// assigns them, replace its listener while the dispatcher calls it, give it
// credentials and an option, and destroy an option that it was given (run
// under AddressSanitizer and ThreadSanitizer, a fault fails the test).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cwchar>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "FlatTestUtil.h"
#include "ScriptedServer.h"
#include "flat/FlatInterface.h"

using namespace QuorlenTest;

namespace {

// Every request of a download is answered with one reply that holds what
// each step reads: the device's credentials, a token, and a key with a peer
// longer than the texts they replace. The transfer then waits for a relay
// that nobody serves, until the test cancels it.
const std::wstring kAssignedKey(64, L'k');

std::string replyForEveryStep() {
  return R"({"device_id":"device-assigned-by-the-reply-0123456789","password":"pw",)"
         R"("access_token":"token","expires_in":3600,"key":")" +
         std::string(kAssignedKey.begin(), kAssignedKey.end()) +
         R"(","mode":"upload","server":"http://127.0.0.1:1/","expires_time":100})";
}

class RunningTask : public testing::Test {
 protected:
  void SetUp() override {
    engineSetApiKey("test-key");
    server.setDefault(Reply::json(200, replyForEveryStep()));
    option = optionCreate();
    optionSetValue(option, OPTION_API_URL, server.url("/api/").c_str());
    record = authTokenCreate();
  }
  void TearDown() override {
    if (option) optionDestroy(option);
    authTokenDestroy(record);
  }

  // A download of the fixture's option and record.
  TaskHandle* download() {
    TaskHandle* task = taskCreateDownload(L"short", L"");
    taskSetOption(task, option);
    taskSetAuth(task, record);
    return task;
  }

  ScriptedServer server;
  OptionValue* option = nullptr;
  AuthToken* record = nullptr;
};

TEST_F(RunningTask, ValuesReadWhileTheWorkerAssignsThem) {
  for (int round = 0; round < 10; ++round) {
    TaskHandle* task = download();
    TaskEvents events;
    listenFlat(task, events);
    taskStart(task);
    std::map<int, std::string> last;
    std::wstring key;
    // Each value is either the one from before the run or the new one, whole.
    int readsAfterTheKey = 0;
    while (taskIsRunning(task)) {
      void* out = nullptr;
      if (taskGetValue(task, 0, &out)) key = static_cast<const wchar_t*>(out);
      EXPECT_TRUE(key == L"short" || key == kAssignedKey) << utf8(key.c_str());
      if (key == kAssignedKey && ++readsAfterTheKey == 1000) taskCancel(task);
      for (int channel : {2, 13}) {
        out = nullptr;
        // The peer's channel leaves *out as it was while the id is empty.
        if (taskGetValue(task, channel, &out) && out) last[channel] = static_cast<const char*>(out);
      }
      out = nullptr;
      EXPECT_TRUE(taskGetValue(task, 1, &out));
    }
    taskWait(task);
    void* out = nullptr;
    ASSERT_TRUE(taskGetValue(task, 0, &out));
    EXPECT_EQ(std::wstring(static_cast<const wchar_t*>(out)), kAssignedKey);
    EXPECT_NE(events.finished(), 0);
    taskDestroy(task);
  }
}

// The listener's calls of one run, counted by listener.
struct Counting {
  std::atomic<int> events{0};
  std::atomic<int> finished{0};
};

void countEvent(int state, int, const void*, void* user) {
  auto* counting = static_cast<Counting*>(user);
  ++counting->events;
  if (state == QUORLEN_STATE_FINISHED) ++counting->finished;
}

TEST_F(RunningTask, ListenerReplacedWhileTheDispatcherCallsIt) {
  // Slow replies, so that the run delivers events while the host replaces.
  Reply slow = Reply::json(200, replyForEveryStep());
  slow.delayMs = 20;
  server.setDefault(slow);
  TaskHandle* task = download();
  Counting first;
  std::vector<std::unique_ptr<Counting>> later;
  taskSetListener(task, countEvent, &first);
  taskStart(task);
  const auto started = std::chrono::steady_clock::now();
  while (taskIsRunning(task)) {
    later.push_back(std::make_unique<Counting>());
    taskSetListener(task, countEvent, later.back().get());
    if (std::chrono::steady_clock::now() - started > std::chrono::milliseconds(300))
      taskCancel(task);
  }
  taskWait(task);
  ASSERT_GT(later.size(), 10u);
  // The run kept its listener: every event, FINISHED once; the others heard nothing.
  EXPECT_GT(first.events.load(), 2);
  EXPECT_EQ(first.finished.load(), 1);
  for (const auto& counting : later) EXPECT_EQ(counting->events.load(), 0);
  // The next run hears the last one given.
  server.setDefault(Reply::json(200, replyForEveryStep()));
  taskStart(task);
  taskCancel(task);
  taskWait(task);
  EXPECT_EQ(later.back()->finished.load(), 1);
  EXPECT_EQ(first.finished.load(), 1);
  taskDestroy(task);
}

std::mutex storeMutex;
std::vector<std::string> storeReads;
void storeSet(const char*, const char*) {}
const char* storeGet(const char* name) {
  std::lock_guard<std::mutex> lock(storeMutex);
  storeReads.push_back(name);
  return "";
}

TEST_F(RunningTask, OptionDestroyedAfterTheTaskWasGivenIt) {
  engineSetStoredValueCallbacks(storeSet, storeGet);
  TaskHandle* task = taskCreateDownloadLinkSharing(L"shared", L"");
  taskSetOption(task, option);
  taskSetAuth(task, record);
  optionDestroy(option);
  option = nullptr;
  TaskEvents events;
  EXPECT_NE(runFlat(task, events), 0);
  taskDestroy(task);
  engineSetStoredValueCallbacks(nullptr, nullptr);
  // The task still reached the host's store, through its own copy of the option.
  std::lock_guard<std::mutex> lock(storeMutex);
  EXPECT_FALSE(storeReads.empty());
}

TEST_F(RunningTask, OptionAndCredentialsGivenWhileItRunsChangeNothing) {
  Reply slow = Reply::json(200, replyForEveryStep());
  slow.delayMs = 100;
  server.setDefault(slow);
  ScriptedServer other;
  OptionValue* elsewhere = optionCreate();
  optionSetValue(elsewhere, OPTION_API_URL, other.url("/api/").c_str());
  AuthToken* otherRecord = authTokenCreate();
  TaskHandle* task = download();
  TaskEvents events;
  listenFlat(task, events);
  taskStart(task);
  ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(10)));
  taskSetOption(task, elsewhere);
  taskSetAuth(task, otherRecord);
  // Gone while the run goes on: the run never used them.
  optionDestroy(elsewhere);
  authTokenDestroy(otherRecord);
  // The steps after it still use the first server and record.
  EXPECT_TRUE(server.waitForRequests(4, std::chrono::seconds(10)));
  taskCancel(task);
  taskWait(task);
  EXPECT_NE(events.finished(), 0);
  EXPECT_EQ(other.requests().size(), 0u);
  taskDestroy(task);
}

}  // namespace
