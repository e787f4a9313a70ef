// Small helpers shared by the tests of the server operations.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OpsOption.h"
#include "ScriptedServer.h"
#include "Standin.h"
#include "TaskEvents.h"
#include "task/AuthToken.h"
#include "task/BaseTask.h"
#include "util/Json.h"

namespace QuorlenTest {

inline Json::Value parseJson(const std::string& text) {
  Json::Value v;
  EXPECT_TRUE(Quorlen::jsonParse(text, v)) << text;
  return v;
}

// A record that is signed in already, so that a task makes no sign-in request.
inline void presetToken(Quorlen::AuthToken& token, const std::string& accessToken,
                        const std::string& userId = "") {
  token.setDevice("dev-1", "pw-1");
  token.setAccessToken(accessToken);
  token.setUser(userId, userId.empty() ? "" : "user-pw", Quorlen::AuthToken::PROVIDER_OWN, "");
}

// The recorded requests to the stand-in whose path starts with the prefix.
inline size_t standinCount(Standin& standin, const std::string& prefix) {
  return standin.requests(prefix).size();
}

// A record whose sign-in logs the user in.
inline void giveUser(Quorlen::AuthToken& token, const std::string& userId,
                     const std::string& password) {
  token.setUser(userId, password, Quorlen::AuthToken::PROVIDER_OWN, "");
}

inline std::vector<uint8_t> bytesOf(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// Replies shaped one at a time by a scripted server, on a record that is signed
// in already (with a user when one is named).
class ScriptedOpsTest : public ::testing::Test {
 protected:
  explicit ScriptedOpsTest(std::string userId = "") : userId_(std::move(userId)) {}

  void SetUp() override {
    Quorlen::BaseTask::setApiKey("test-key");
    presetToken(token, "tok", userId_);
  }

  int run(Quorlen::BaseTask& task, TaskEvents* events = nullptr) {
    OpsOption option(server.url("/api/v1/"));
    task.setOption(option);
    task.setAuthToken(&token);
    TaskEvents own;
    return runTask(task, events ? *events : own);
  }

  ScriptedServer server;
  Quorlen::AuthToken token;

 private:
  std::string userId_;
};

// The stand-in service; each task runs on the record it is given.
class StandinOpsTest : public ::testing::Test {
 protected:
  void SetUp() override { Quorlen::BaseTask::setApiKey(Standin::apiKey()); }

  // Runs the task on the record, with a profile name and push id of its own.
  int run(Quorlen::BaseTask& task, Quorlen::AuthToken& token, const std::wstring& profile = L"",
          const std::string& pushId = "", TaskEvents* events = nullptr) {
    OpsOption option(standin.apiUrl(), standin.pushUrl(), pushId, profile);
    task.setOption(option);
    task.setAuthToken(&token);
    TaskEvents own;
    return runTask(task, events ? *events : own);
  }

  Standin standin;
};

}  // namespace QuorlenTest
