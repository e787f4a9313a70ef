#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "util/Hooks.h"

using namespace Quorlen;

namespace {

struct HookReset : testing::Test {
  ~HookReset() override {
    setDebugHooks(nullptr, nullptr);
    setAnalyticsHook(nullptr);
  }
};

TEST_F(HookReset, UnsetHooksSwallowCalls) {
  setDebugHooks(nullptr, nullptr);
  setAnalyticsHook(nullptr);
  printDebug("x");
  printDebugWide(L"x");
  printDebugFormat(boost::format("%1%") % 1);
  reportAnalyticsEvent("t", "e", "k", 1);
  SUCCEED();  // reaching here without a call through an empty function is the check
}

TEST_F(HookReset, NarrowClearedWideKept) {
  std::vector<std::string> narrow;
  std::vector<std::pair<int, std::wstring>> wide;
  setDebugHooks([&](int, const char* t) { narrow.push_back(t); }, nullptr);
  printDebug("first");
  setDebugHooks(nullptr, [&](int level, const wchar_t* t) { wide.emplace_back(level, t); });
  printDebug("dropped");
  printDebugWide(L"f\u00e9");
  EXPECT_EQ(narrow, std::vector<std::string>{"first"});
  ASSERT_EQ(wide.size(), 1u);
  EXPECT_EQ(wide[0].first, 0);
  EXPECT_EQ(wide[0].second, L"f\u00e9");
}

TEST_F(HookReset, FormatFillsPlaceholders) {
  std::vector<std::pair<int, std::string>> lines;
  setDebugHooks([&](int level, const char* t) { lines.emplace_back(level, t); }, nullptr);
  printDebugFormat(boost::format("server failed: %1%\n") % "Timeout was reached");
  printDebugFormat(boost::format("[REQ] %1% [%3%] => %2%\n") % "u" % "b" % "c");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::make_pair(0, std::string("server failed: Timeout was reached\n")));
  EXPECT_EQ(lines[1].second, "[REQ] u [c] => b\n");
}

TEST_F(HookReset, AnalyticsReceivesAllFour) {
  std::vector<std::string> got;
  setAnalyticsHook([&](const char* task, const char* event, const char* key, long value) {
    got.push_back(std::string(task) + "|" + event + "|" + key + "|" + std::to_string(value));
  });
  reportAnalyticsEvent("upload", "transfer_success", "transfer_file_size", 4096);
  EXPECT_EQ(got, std::vector<std::string>{"upload|transfer_success|transfer_file_size|4096"});
}

}  // namespace

// The process's exit destroys its statics while task threads may still log:
// a hook called after the statics made before it have gone still works.
TEST(HooksAtExit, CalledAfterStaticDestruction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Runs after everything made from here on has been destroyed.
        std::atexit([] { printDebug("after the statics"); });
        setDebugHooks([](int, const char* text) { std::fprintf(stderr, "heard %s\n", text); },
                      nullptr);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "heard after the statics");
}
