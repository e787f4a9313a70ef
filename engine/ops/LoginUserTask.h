// Signs a user in on the task's credential record: the device first when the
// record has no token, then one login. A failed login leaves the record
// without user credentials.
#pragma once

#include <string>

#include "task/AuthBaseTask.h"

namespace Quorlen {

class LoginUserTask : public AuthBaseTask {
 public:
  enum DetailedState {
    ERROR_INVALID_USER_ID = (ERROR << 8) | 10,
    ERROR_INVALID_USER_PASSWORD = (ERROR << 8) | 11,
    ERROR_INVALID_PROVIDER = (ERROR << 8) | 12,
    ERROR_INVALID_USER_TOKEN = (ERROR << 8) | 13,
  };

  // Texts are UTF-8.
  LoginUserTask(const std::string& userId, const std::string& password);
  LoginUserTask(const std::string& userId, const std::string& password, int provider,
                const std::string& userToken);
  ~LoginUserTask() override;

  /* 0 */ const char* getDetailedStateName(int code) override;
  /* 18 */ const char* getTaskName() override { return "task_login_user"; }

 protected:
  // Its own round in place of the sign-in rounds.
  /* 12 */ bool execute() override;
  /* 13 */ int performRequest() override { return 200; }

 private:
  std::string userId;
  std::string password;
  int provider = AuthToken::PROVIDER_OWN;
  std::string userToken;
};

}  // namespace Quorlen
