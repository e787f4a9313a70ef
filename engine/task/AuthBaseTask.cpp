#include "task/AuthBaseTask.h"

#include <optional>
#include <vector>

#include "env/LocalDeviceInfo.h"
#include "util/Clock.h"
#include "util/Hooks.h"
#include "util/Json.h"
#include "util/Text.h"

namespace Quorlen {

namespace {

// A token obtained this recently is not renewed when the server rejects it.
constexpr int64_t kRecentTokenMicros = 300LL * 1000 * 1000;

// A token that every later request would carry in a header it cannot be sent
// in: a reply that breaks the protocol, and nothing is kept of it.
int refusedToken() {
  printDebug("server answered an access token that cannot be sent\n");
  return -2;
}

}  // namespace

AuthBaseTask::AuthBaseTask() : currentToken(&ownToken) { serverInfo.authToken = &ownToken; }

AuthBaseTask::~AuthBaseTask() { stopThreads(); }

const char* AuthBaseTask::getDetailedStateName(int code) {
  switch (code) {
    case PREPARING: return "PREPARING";
    case ERROR_REQUIRED_LOGIN: return "ERROR_REQUIRED_LOGIN";
    case ERROR_SERVER_AUTHENTICATION: return "ERROR_SERVER_AUTHENTICATION";
    case PREPARING_UPDATED_DEVICE_ID: return "PREPARING_UPDATED_DEVICE_ID";
    case PREPARING_UPDATED_AUTH_TOKEN: return "PREPARING_UPDATED_AUTH_TOKEN";
    default: return BaseTask::getDetailedStateName(code);
  }
}

void AuthBaseTask::setOption(BaseTask::Option& option) {
  BaseTask::setOption(option);
  if (Option* own = optionAs<Option>(option)) {
    profileName = own->getProfileName();
    pushId = own->getPushId();
  }
}

void AuthBaseTask::setAuthToken(AuthToken* token) {
  if (token == nullptr) return;
  currentToken = token;
  serverInfo.authToken = token;
}

bool AuthBaseTask::execute() {
  postedTokens.clear();  // the previous run's dispatcher has been joined
  AuthToken& record = *currentToken;
  std::optional<int64_t> tokenTime;
  int result = 0;
  for (int round = 0; round < 3 && !canceled; ++round) {
    {
      std::lock_guard<std::mutex> lock(record.mutex);
      if (record.getAccessToken().empty()) {
        result = acquireAccessToken();
        if (result == 200) {
          tokenTime = currentTimeMicros();
        } else if (result == 401) {
          record.clearAccessToken();
        } else {
          break;
        }
      }
    }
    const std::string token = record.getAccessToken();
    if (token.empty()) continue;
    if (requiresUser() && record.getUserId().empty()) {
      postEvent(ERROR, ERROR_REQUIRED_LOGIN, nullptr);
      return false;
    }
    result = performRequest();
    if (result != 401) break;
    // A negative age, from a clock set back, counts as recent.
    if (tokenTime && currentTimeMicros() - *tokenTime < kRecentTokenMicros) break;
    std::lock_guard<std::mutex> lock(record.mutex);
    // Another task may have stored a new token meanwhile: keep it and try that.
    if (record.getAccessToken() == token) record.clearAccessToken();
  }
  // The rounds may end on a 401 whose token another task has replaced: no round
  // is left to try the new one, so the 401 stands and is reported.
  if (canceled) return result == 200;
  if (const int code = result == 401 ? ERROR_SERVER_AUTHENTICATION : requestErrorCode(result))
    postEvent(ERROR, code, nullptr);
  return result == 200;
}

int AuthBaseTask::acquireAccessToken() {
  AuthToken& record = *currentToken;
  int r = 401;
  if (!record.getDeviceId().empty() && !record.getDevicePassword().empty()) r = authorizeDevice();
  if (r == 401) {
    // No device credentials, or the server rejected them: register anew.
    r = createDevice();
    if (r == 200) r = authorizeDevice();
  }
  if (r == 200 && !record.getUserId().empty() && !record.getUserPassword().empty()) {
    // A failed login leaves the task with the device's token.
    Json::Value reply;
    loginUser(reply);
  }
  if (r == 200) return updateDevice();
  return r;
}

int AuthBaseTask::createDevice() {
  AuthToken& record = *currentToken;
  Json::Value body;
  jsonSetWString(body, "profile_name", profileName);
  jsonSetString(body, "push_id", pushId);
  LocalDeviceInfo device;
  Json::Value reply;
  const int r = requestWithInfo(makeApiUrl("device/create"), body, {&device}, reply);
  if (r != 200) return r;
  const std::string id = jsonGetString(reply, "device_id", "");
  const std::string password = jsonGetString(reply, "password", "");
  if (id.empty() || password.empty()) return 0;
  record.setDevice(id, password);
  postEvent(PREPARING, PREPARING_UPDATED_DEVICE_ID, &record);
  return 200;
}

int AuthBaseTask::authorizeDevice() {
  AuthToken& record = *currentToken;
  Json::Value body;
  {
    LocalDeviceInfo device;
    jsonSetString(body, "device_uid", device.device_uid);
  }
  Json::Value reply;
  const int r = sendRequest(makeApiUrl("auth/device"), body, reply);
  if (r == 200) {
    const std::string token = jsonGetString(reply, "access_token", "");
    if (token.empty()) return 0;
    if (!isHeaderSafe(token)) return refusedToken();
    record.setAccessToken(token);
    postNewToken(token);
    return 200;
  }
  if (r == 401) record.clearDevice();
  return r;
}

int AuthBaseTask::loginUser(Json::Value& reply) {
  AuthToken& record = *currentToken;
  Json::Value body;
  jsonSetString(body, "user_id", record.getUserId());
  jsonSetString(body, "password", record.getUserPassword());
  jsonSetString(body, "user_token", record.getUserToken());
  const int provider = record.getProvider();
  const char* path = provider == AuthToken::PROVIDER_GOOGLE     ? "auth/user/google"
                     : provider == AuthToken::PROVIDER_FACEBOOK ? "auth/user/facebook"
                                                                : "auth/user/login";
  const int r = sendRequest(makeApiUrl(path), body, reply);
  if (r == 200) {
    const std::string token = jsonGetString(reply, "access_token", "");
    const std::string error = jsonGetString(reply, "error", "");
    if (token.empty() || !error.empty()) return 0;
    if (!isHeaderSafe(token)) return refusedToken();
    record.setAccessToken(token);
    postNewToken(token);
    return 200;
  }
  if (r == 401) record.clearUser();
  return r;
}

int AuthBaseTask::updateDevice() {
  if (!updateReply) updateReply = std::make_unique<Json::Value>();
  Json::Value body;
  jsonSetWString(body, "profile_name", profileName);
  jsonSetString(body, "push_id", pushId);
  LocalDeviceInfo device;
  return requestWithInfo(makeApiUrl("device/update"), body, {&device}, *updateReply);
}

int AuthBaseTask::logoutUser() {
  Json::Value reply;
  const int r = request(makeApiUrl("auth/logout"), reply);
  if (r == 200) currentToken->clearAccessToken();
  return r;
}

int AuthBaseTask::sendRequest(const std::string& url, Json::Value& body, Json::Value& reply) {
  const int result = BaseTask::sendRequest(url, body, reply);
  if (result != 403) return result;
  const std::string error = jsonGetString(reply, "error", "");
  if (error == "invalid_api_key")
    postEvent(ERROR, ERROR_WRONG_API_KEY, nullptr);
  else if (error == "invalid_auth_type")
    postEvent(ERROR, ERROR_REQUIRED_LOGIN, nullptr);
  return 0;
}

void AuthBaseTask::postNewToken(const std::string& token) {
  postedTokens.push_back(token);
  postEvent(PREPARING, PREPARING_UPDATED_AUTH_TOKEN, &postedTokens.back());
}

}  // namespace Quorlen
