// Pieces shared by the upload and download tests: an option object with every
// setting of both tasks, and a fixture with a scripted server that plays the
// API server and the relay server, a signed-in credential record and a
// temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ScriptedServer.h"
#include "TaskEvents.h"
#include "TempDir.h"
#include "task/AuthToken.h"
#include "task/BaseTask.h"
#include "task/TaskOptions.h"
#include "transfer/TransferTask.h"
#include "util/Json.h"
#include "util/Text.h"

namespace QuorlenTest {

class UpDownOption : public Quorlen::UploadTaskOption, public Quorlen::DownloadTaskOption {
 public:
  explicit UpDownOption(std::string apiUrl) : apiUrl(std::move(apiUrl)) {}
  virtual ~UpDownOption() = default;

  std::string getApiUrl() override { return apiUrl; }
  std::string getPushId() override { return ""; }
  std::wstring getProfileName() override { return L""; }
  bool isParallelTransfer() override { return parallel; }
  int getTimeout() override { return timeout; }
  int getSecure() override { return secure; }
  std::string getRegion() override { return region; }
  bool isWatch() override { return watch; }
  bool isRenameOnConflict() override { return renameOnConflict; }
  bool isResume() override { return resume; }
  bool isKeepFileTime() override { return keepFileTime; }
  std::wstring getDownloadPath() override { return downloadPath; }

  std::string apiUrl;
  bool parallel = false;
  int timeout = 0;
  int secure = 0;
  std::string region;
  bool watch = false;
  bool renameOnConflict = true;
  bool resume = true;
  bool keepFileTime = true;
  std::wstring downloadPath;
};

class UpDownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Quorlen::BaseTask::setApiKey("test-key");
    token.setDevice("dev-1", "pw-1");
    token.setAccessToken("tok");
  }

  UpDownOption option() { return UpDownOption(server.url("/api/v1/")); }
  // The relay server's base URL that a key reply names.
  std::string relayUrl() { return server.url("/relay/"); }

  int run(Quorlen::BaseTask& task, UpDownOption& opt, TaskEvents& events) {
    task.setOption(opt);
    task.setAuthToken(&token);
    return runTask(task, events);
  }
  int run(Quorlen::BaseTask& task, UpDownOption& opt) {
    TaskEvents events;
    return run(task, opt, events);
  }

  // The bodies of the requests to a path, without "task_time".
  std::vector<Json::Value> bodies(const std::string& path) {
    std::vector<Json::Value> result;
    for (const RecordedRequest& request : server.requests(path)) {
      Json::Value body = request.json();
      if (body.isObject()) body.removeMember("task_time");
      result.push_back(body);
    }
    return result;
  }

  ScriptedServer server;
  Quorlen::AuthToken token;
  TempDir dir;
};

// Shows the key of a PREPARING_UPDATED_KEY event as its text.
inline std::string describeKey(int, int detail, const void* param) {
  if (detail != Quorlen::TransferTask::PREPARING_UPDATED_KEY) return std::string();
  return Quorlen::toUtf8(*static_cast<const std::wstring*>(param));
}

inline std::string jsonText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

inline Json::Value parseJson(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(Quorlen::jsonParse(text, value)) << text;
  return value;
}

}  // namespace QuorlenTest
