// A task that signs in before its own exchange, for the sign-in tests.
#pragma once

#include <functional>
#include <string>

#include "ApiTestTasks.h"
#include "task/AuthBaseTask.h"

namespace QuorlenTest {

// A signed-in task: its own exchange is one request to `ownPath` under the API
// base URL, unless the test gives another operation.
class SignedTask : public Quorlen::AuthBaseTask {
 public:
  std::string ownPath = "key/search";
  bool needsUser = false;
  std::function<int(SignedTask&)> operation;
  EventLog log;

  SignedTask() {
    log.describe = [](int detail, const void* param) -> std::string {
      if (param == nullptr) return std::string();
      if (detail == PREPARING_UPDATED_AUTH_TOKEN) return *static_cast<const std::string*>(param);
      if (detail == PREPARING_UPDATED_DEVICE_ID)
        return static_cast<const Quorlen::AuthToken*>(param)->getDeviceId();
      return std::string();
    };
    setListener(log.listener());
  }
  ~SignedTask() override { stopThreads(); }
  const char* getTaskName() override { return "signed_task"; }
  bool requiresUser() override { return needsUser; }

  void setBaseUrl(const std::string& url) { apiBaseUrl = url; }
  Quorlen::AuthToken& record() { return *currentToken; }
  const Json::Value* lastUpdateReply() const { return updateReply.get(); }
  int ownRequest() {
    Json::Value reply;
    return request(makeApiUrl(ownPath.c_str()), reply);
  }
  int logout() { return logoutUser(); }
  using AuthBaseTask::makeApiUrl;
  using AuthBaseTask::request;

 protected:
  int performRequest() override { return operation ? operation(*this) : ownRequest(); }
};

}  // namespace QuorlenTest
