// The process-wide setters may be called while tasks run: the API key and
// the hooks are replaced while the tasks' threads read and call them (run
// under ThreadSanitizer, a race fails the test).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "FlatTestUtil.h"
#include "Standin.h"
#include "flat/FlatInterface.h"

using namespace QuorlenTest;

namespace {

std::atomic<int> narrowLines{0};
std::atomic<int> wideLines{0};
std::atomic<int> analyticsEvents{0};

void logA(int, const char* text) { narrowLines += text[0] != 0; }
void logB(int, const char*) { ++narrowLines; }
void logWide(int, const wchar_t*) { ++wideLines; }
void analyticsA(const char*, const char*, const char*, long) { ++analyticsEvents; }
void analyticsB(const char* task, const char*, const char*, long) {
  analyticsEvents += task != nullptr;
}
void storeSet(const char*, const char*) {}
const char* storeGet(const char*) { return ""; }

TEST(Setters, SetWhileTasksRun) {
  Standin standin;
  engineSetApiKey(Standin::apiKey());
  OptionValue* option = standinOption(standin);
  struct Run {
    TaskHandle* task;
    AuthToken* record;
    TaskEvents events;
    int expected;
  };
  std::vector<std::unique_ptr<Run>> runs;
  for (int i = 0; i < 6; ++i) {
    auto run = std::make_unique<Run>();
    // Half of them fail, so that their errors go out as analytics events.
    run->task = i % 2 ? taskCreateDeleteKey(L"no-such-key") : taskCreateUpdateDevice();
    run->expected =
        i % 2 ? QUORLEN_DETAILED_STATE_FINISHED_ERROR : QUORLEN_DETAILED_STATE_FINISHED_SUCCESS;
    run->record = authTokenCreate();
    taskSetOption(run->task, option);
    taskSetAuth(run->task, run->record);
    listenFlat(run->task, run->events);
    runs.push_back(std::move(run));
  }
  engineSetDebugCallbacks(logA, logWide);
  for (auto& run : runs) taskStart(run->task);

  const auto running = [&] {
    for (auto& run : runs)
      if (taskIsRunning(run->task)) return true;
    return false;
  };
  for (int i = 0; running(); ++i) {
    engineSetApiKey(Standin::apiKey());
    engineSetDebugCallbacks(i % 3 == 2 ? nullptr : i % 2 ? logA : logB, i % 2 ? logWide : nullptr);
    engineSetAnalyticsCallback(i % 2 ? analyticsA : analyticsB);
    engineSetLocalOsInfo(i % 2 ? "12" : "13", "en");
    engineSetLocalAppInfo("quorlen test", i % 2 ? "1.0" : "1.1");
    engineSetLocalLocation(48.0 + i % 2, 11.0);
    engineSetStoredValueCallbacks(storeSet, storeGet);
  }
  for (auto& run : runs) {
    taskWait(run->task);
    EXPECT_EQ(run->events.finished(), run->expected);
    taskDestroy(run->task);
    authTokenDestroy(run->record);
  }
  EXPECT_GT(narrowLines.load(), 0);
  EXPECT_GT(analyticsEvents.load(), 0);
  engineSetDebugCallbacks(nullptr, nullptr);
  engineSetAnalyticsCallback(nullptr);
  engineSetStoredValueCallbacks(nullptr, nullptr);
  optionDestroy(option);
}

}  // namespace
