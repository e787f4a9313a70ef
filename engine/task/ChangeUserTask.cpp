#include "task/ChangeUserTask.h"

#include <mutex>

#include "util/Json.h"

namespace Quorlen {

ChangeUserTask::ChangeUserTask(const std::string& password, const std::wstring& userName)
    : password(password), userName(userName) {}

ChangeUserTask::~ChangeUserTask() { stopThreads(); }

int ChangeUserTask::performRequest() {
  Json::Value body, reply;
  jsonSetString(body, "password", password);
  jsonSetWString(body, "user_name", userName);
  const int result = sendRequest(makeApiUrl("user/update"), body, reply);
  if (result == 200 && !password.empty()) {
    // Later sign-ins log in with the new password. Not in the middle of one.
    AuthToken& record = *currentToken;
    std::lock_guard<std::mutex> lock(record.mutex);
    record.setUser(record.getUserId(), password, record.getProvider(), record.getUserToken());
  }
  return result;
}

}  // namespace Quorlen
