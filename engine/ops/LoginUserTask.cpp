#include "ops/LoginUserTask.h"

#include <mutex>

#include "util/Json.h"

namespace Quorlen {

LoginUserTask::LoginUserTask(const std::string& userId, const std::string& password)
    : userId(userId), password(password) {}

LoginUserTask::LoginUserTask(const std::string& userId, const std::string& password, int provider,
                             const std::string& userToken)
    : userId(userId), password(password), provider(provider), userToken(userToken) {}

LoginUserTask::~LoginUserTask() { stopThreads(); }

const char* LoginUserTask::getDetailedStateName(int code) {
  switch (code) {
    case ERROR_INVALID_USER_ID: return "ERROR_INVALID_USER_ID";
    case ERROR_INVALID_USER_PASSWORD: return "ERROR_INVALID_USER_PASSWORD";
    case ERROR_INVALID_PROVIDER: return "ERROR_INVALID_PROVIDER";
    case ERROR_INVALID_USER_TOKEN: return "ERROR_INVALID_USER_TOKEN";
    default: return AuthBaseTask::getDetailedStateName(code);
  }
}

bool LoginUserTask::execute() {
  AuthToken& record = *currentToken;
  Json::Value reply;
  int result;
  {
    std::lock_guard<std::mutex> lock(record.mutex);
    // The device signs in first; how that went shows in the login's answer.
    if (record.getAccessToken().empty()) acquireAccessToken();
    record.setUser(userId, password, provider, userToken);
    result = loginUser(reply);
    if (result != 200) record.clearUser();
  }
  if (isCanceled()) return result == 200;

  // A proxy that asks for credentials (-3) is reported as the sign-in rounds
  // report it, so that the failure has a cause.
  int code = requestErrorCode(result);
  if (code == 0 && result == 401) code = ERROR_SERVER_AUTHENTICATION;
  if (code == 0) {
    const std::string error = jsonGetString(reply, "error", "");
    if (error == "invalid_user_id")
      code = ERROR_INVALID_USER_ID;
    else if (error == "wrong_password")
      code = ERROR_INVALID_USER_PASSWORD;
    else if (error == "invalid_provider")
      code = ERROR_INVALID_PROVIDER;
    else if (error == "invalid_user_token")
      code = ERROR_INVALID_USER_TOKEN;
  }
  if (code != 0) postEvent(ERROR, code, nullptr);
  return result == 200;
}

}  // namespace Quorlen
