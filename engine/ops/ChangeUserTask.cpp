#include "ops/ChangeUserTask.h"

#include <mutex>

#include "util/Json.h"

namespace Quorlen {

ChangeUserTask::ChangeUserTask(const std::string& password, const std::wstring& userName)
    : password(password), userName(userName) {}

ChangeUserTask::~ChangeUserTask() { stopThreads(); }

int ChangeUserTask::performRequest() {
  AuthToken& record = *currentToken;
  // The user whose password the server changes.
  const std::string user = record.getUserId();
  Json::Value body, reply;
  jsonSetString(body, "password", password);
  jsonSetWString(body, "user_name", userName);
  const int result = sendRequest(makeApiUrl("user/update"), body, reply);
  if (result == 200 && !password.empty()) {
    // Later sign-ins log in with the new password, if the user is still the
    // record's: a logout meanwhile must not bring the user back. Not in the
    // middle of a sign-in.
    std::lock_guard<std::mutex> lock(record.mutex);
    record.replaceUserPassword(user, password);
  }
  return result;
}

}  // namespace Quorlen
