// The base of every task that talks to the API server. It wraps the task's
// own exchange (performRequest) in the sign-in of the device and, when the
// credential record holds one, of the user: it registers the device when it
// has no device credentials, obtains an access token, signs the user in,
// reports the device's facts, and renews a rejected token once it is old enough.
//
// Tasks that share one credential record sign in one at a time under the
// record's mutex; the others then find the token set and use it. The task's
// own request runs without that mutex.
#pragma once

#include <deque>
#include <memory>
#include <string>

#include "task/AuthToken.h"
#include "task/BaseTask.h"

namespace Quorlen {

class AuthBaseTask : public BaseTask {
 public:
  using Option = AuthBaseTaskOption;

  enum AuthDetailedState {
    ERROR_REQUIRED_LOGIN = (ERROR << 8) | 5,
    ERROR_SERVER_AUTHENTICATION = (ERROR << 8) | 6,
    // param: the credential record (AuthToken*)
    PREPARING_UPDATED_DEVICE_ID = (PREPARING << 8) | 1,
    // param: the new access token (const std::string*), unchanged while the run lasts
    PREPARING_UPDATED_AUTH_TOKEN = (PREPARING << 8) | 2,
  };

  AuthBaseTask();
  ~AuthBaseTask() override;

  /* 0 */ const char* getDetailedStateName(int code) override;
  /* 3 */ void setOption(BaseTask::Option& option) override;
  // The record is not owned: the caller keeps it alive as long as the task.
  /* 4 */ void setAuthToken(AuthToken* token) override;

 protected:
  // The sign-in rounds around performRequest.
  /* 12 */ bool execute() override;
  // BaseTask's attempts, then a 403 reply's "error": "invalid_api_key" posts
  // ERROR_WRONG_API_KEY, "invalid_auth_type" ERROR_REQUIRED_LOGIN; a 403 returns 0.
  /* 17 */ int sendRequest(const std::string& url, Json::Value& body, Json::Value& reply) override;

  // The steps of the sign-in; each returns a request result. The first five
  // run with the record's mutex held.
  int acquireAccessToken();
  int createDevice();
  int authorizeDevice();
  int loginUser(Json::Value& reply);
  int updateDevice();
  // "auth/logout"; a 200 empties the record's access token. Takes no lock.
  int logoutUser();

  AuthToken* currentToken;
  std::unique_ptr<Json::Value> updateReply;  // the last "device/update" reply; null until one
  AuthToken ownToken;
  std::wstring profileName;
  std::string pushId;

 private:
  // Posts PREPARING_UPDATED_AUTH_TOKEN with a copy of the token that stays
  // unchanged while the listener reads it, although the record may change.
  void postNewToken(const std::string& token);

  std::deque<std::string> postedTokens;  // worker only; the listener reads posted entries
};

}  // namespace Quorlen
