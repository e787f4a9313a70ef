// The attempts of BaseTask::sendRequest: up to three, with pauses of 1 and 2
// seconds, never again after a 2xx or 4xx, cut short by a cancel; and the
// default execute that turns results into ERROR events.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "ApiTestTasks.h"
#include "ScriptedServer.h"
#include "util/Json.h"

using namespace Quorlen;
using namespace QuorlenTest;
using namespace std::chrono_literals;

namespace {

class RetryTest : public testing::Test {
 protected:
  void SetUp() override {
    BaseTask::setApiKey("retry-key");
    task.setBaseUrl(server.url("/api/v1/"));
  }
  void TearDown() override { BaseTask::setApiKey(""); }

  // Runs the task with one request to the path as its exchange.
  int run(const std::string& path) {
    task.operation = [this, path](RequestTask& t) {
      result = t.request(t.makeApiUrl(path.c_str()));
      return result;
    };
    task.start();
    task.wait();
    return result;
  }

  ScriptedServer server;
  RequestTask task;
  int result = 0;
};

double secondsBetween(const RecordedRequest& a, const RecordedRequest& b) {
  return std::chrono::duration<double>(b.received - a.received).count();
}

TEST_F(RetryTest, ServerErrorIsTriedThreeTimesWithPausesOfOneAndTwoSeconds) {
  server.always("/api/v1/busy", 503, R"({"error":"busy"})");
  EXPECT_EQ(run("busy"), 503);
  const auto sent = server.requests("/api/v1/busy");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_GE(secondsBetween(sent[0], sent[1]), 0.95);
  EXPECT_LT(secondsBetween(sent[0], sent[1]), 1.9);
  EXPECT_GE(secondsBetween(sent[1], sent[2]), 1.95);
  EXPECT_LT(secondsBetween(sent[1], sent[2]), 2.9);
  for (const RecordedRequest& r : sent) {
    EXPECT_EQ(r.header("Quorlen-Key"), "retry-key");
    EXPECT_TRUE(r.json()["task_time"].isUInt64());
  }
  EXPECT_EQ(task.log.details(),
            (std::vector<int>{BaseTask::ERROR_SERVER_NETWORK, BaseTask::FINISHED_ERROR}));
}

TEST_F(RetryTest, NetworkFailuresAreTriedAgainUntilASuccess) {
  server.reply("/api/v1/flaky", Reply::dropped());
  server.reply("/api/v1/flaky", 502, "");
  server.reply("/api/v1/flaky", 200, R"({"ok":1})");
  EXPECT_EQ(run("flaky"), 200);
  EXPECT_EQ(server.count("/api/v1/flaky"), 3u);
  EXPECT_EQ(task.log.details(), (std::vector<int>{BaseTask::FINISHED_SUCCESS}));
}

TEST_F(RetryTest, SuccessAndClientErrorsAreNotTriedAgain) {
  struct Case {
    int status;
    const char* body;
    int result;
    std::vector<int> events;
  };
  const Case cases[] = {
      {200, "{}", 200, {BaseTask::FINISHED_SUCCESS}},
      {401, "{}", 401, {BaseTask::FINISHED_ERROR}},
      {404, "<html>", 404, {BaseTask::FINISHED_ERROR}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    server.always("/api/v1/once", c.status, c.body);
    server.clearRequests();
    RequestTask fresh;
    fresh.setBaseUrl(server.url("/api/v1/"));
    int seen = 0;
    fresh.operation = [&](RequestTask& t) { return seen = t.request(t.makeApiUrl("once")); };
    fresh.start();
    fresh.wait();
    EXPECT_EQ(seen, c.result);
    EXPECT_EQ(server.count("/api/v1/once"), 1u);
    EXPECT_EQ(fresh.log.details(), c.events);
  }
}

// The body of a failed attempt is no part of the answer: a last reply without
// a body leaves what the caller gave.
TEST_F(RetryTest, ReplyHoldsOnlyTheLastAttemptsBody) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, const char*>> replies;
    int result;
    const char* reply;
  };
  const Case cases[] = {
      {"empty success after a server error",
       {{503, R"({"key":"old"})"}, {200, ""}},
       200,
       R"({"given":1})"},
      {"empty client error after a server error",
       {{502, R"({"error":"busy"})"}, {404, ""}},
       404,
       R"({"given":1})"},
      {"empty server errors",
       {{503, R"({"key":"old"})"}, {500, ""}, {503, ""}},
       503,
       R"({"given":1})"},
      {"success with a body",
       {{503, R"({"key":"old"})"}, {200, R"({"key":"new"})"}},
       200,
       R"({"key":"new"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [status, body] : c.replies) server.reply("/api/v1/step", status, body);
    RequestTask fresh;
    fresh.setBaseUrl(server.url("/api/v1/"));
    Json::Value reply;
    int seen = 0;
    fresh.operation = [&](RequestTask& t) {
      Json::Value body;
      reply["given"] = 1;
      return seen = t.sendRequest(t.makeApiUrl("step"), body, reply);
    };
    fresh.start();
    fresh.wait();
    EXPECT_EQ(seen, c.result);
    Json::Value expected;
    ASSERT_TRUE(jsonParse(c.reply, expected));
    EXPECT_EQ(reply, expected);
  }
}

TEST_F(RetryTest, ReplyNestedTooDeepEndsAsAWrongProtocol) {
  server.always("/api/v1/deep", 200, std::string(100000, '[') + std::string(100000, ']'));
  EXPECT_EQ(run("deep"), -2);
  EXPECT_EQ(server.count("/api/v1/deep"), 3u);
  EXPECT_EQ(task.log.details(),
            (std::vector<int>{BaseTask::ERROR_SERVER_WRONG_PROTOCOL, BaseTask::FINISHED_ERROR}));
}

TEST_F(RetryTest, CancelDuringThePauseReturnsAtOnceWithoutAnotherRequest) {
  server.always("/api/v1/busy", 503, "{}");
  std::chrono::steady_clock::time_point returned;
  task.operation = [&](RequestTask& t) {
    result = t.request(t.makeApiUrl("busy"));
    returned = std::chrono::steady_clock::now();
    return result;
  };
  task.start();
  ASSERT_TRUE(server.waitForRequests(1, 5s));
  std::this_thread::sleep_for(200ms);
  const auto cancelled = std::chrono::steady_clock::now();
  task.cancel();
  task.wait();
  EXPECT_EQ(result, 503) << "the first attempt's result";
  EXPECT_LT(returned - cancelled, 500ms);
  std::this_thread::sleep_for(1s);  // past the end of the pause
  EXPECT_EQ(server.count("/api/v1/busy"), 1u);
  EXPECT_EQ(task.log.details(), (std::vector<int>{BaseTask::FINISHED_CANCEL}))
      << "no ERROR for what the cancel caused";
}

TEST_F(RetryTest, CancelledTaskMakesNoRequest) {
  server.always("/api/v1/x", 200, "{}");
  task.operation = [&](RequestTask& t) {
    t.cancel();
    return result = t.request(t.makeApiUrl("x"));
  };
  task.start();
  task.wait();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(server.count("/api/v1/x"), 0u);
}

}  // namespace
