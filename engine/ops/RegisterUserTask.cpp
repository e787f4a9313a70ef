#include "ops/RegisterUserTask.h"

#include "util/Json.h"

namespace Quorlen {

RegisterUserTask::RegisterUserTask(const std::string& userId, const std::string& password)
    : userId(userId), password(password) {}

RegisterUserTask::RegisterUserTask(const std::string& userId, int provider,
                                   const std::string& userToken)
    : userId(userId), provider(provider), userToken(userToken) {}

RegisterUserTask::~RegisterUserTask() { stopThreads(); }

const char* RegisterUserTask::getDetailedStateName(int code) {
  switch (code) {
    case ERROR_EXIST_USER_ID: return "ERROR_EXIST_USER_ID";
    case ERROR_EXIST_USER_EMAIL: return "ERROR_EXIST_USER_EMAIL";
    case ERROR_INVALID_USER_ID: return "ERROR_INVALID_USER_ID";
    case ERROR_INVALID_USER_PASSWORD: return "ERROR_INVALID_USER_PASSWORD";
    default: return AuthBaseTask::getDetailedStateName(code);
  }
}

int RegisterUserTask::performRequest() {
  const char* path = provider == AuthToken::PROVIDER_GOOGLE     ? "user/register/google"
                     : provider == AuthToken::PROVIDER_FACEBOOK ? "user/register/facebook"
                                                                : "user/register";
  Json::Value body, reply;
  jsonSetString(body, "user_id", userId);
  jsonSetString(body, "password", password);
  jsonSetString(body, "user_token", userToken);
  const int result = sendRequest(makeApiUrl(path), body, reply);
  if (result != 200) return result;
  // The server refuses with a word in a 200 reply.
  const std::string error = jsonGetString(reply, "error", "");
  int code = 0;
  if (error == "exist_user_id")
    code = ERROR_EXIST_USER_ID;
  else if (error == "exist_email")
    code = ERROR_EXIST_USER_EMAIL;
  else if (error == "invalid_user_id")
    code = ERROR_INVALID_USER_ID;
  else if (error == "invalid_password")
    code = ERROR_INVALID_USER_PASSWORD;
  if (code == 0) return 200;
  postEvent(ERROR, code, nullptr);
  return 0;
}

}  // namespace Quorlen
