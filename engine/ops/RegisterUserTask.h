// Creates a user account, with a password or with a social provider's token.
// It signs nobody in: a LoginUserTask does that.
#pragma once

#include <string>

#include "task/AuthBaseTask.h"

namespace Quorlen {

class RegisterUserTask : public AuthBaseTask {
 public:
  enum DetailedState {
    ERROR_EXIST_USER_ID = (ERROR << 8) | 10,
    ERROR_EXIST_USER_EMAIL = (ERROR << 8) | 11,
    ERROR_INVALID_USER_ID = (ERROR << 8) | 12,
    ERROR_INVALID_USER_PASSWORD = (ERROR << 8) | 13,
  };

  // Texts are UTF-8.
  RegisterUserTask(const std::string& userId, const std::string& password);
  RegisterUserTask(const std::string& userId, int provider, const std::string& userToken);
  ~RegisterUserTask() override;

  /* 0 */ const char* getDetailedStateName(int code) override;
  /* 18 */ const char* getTaskName() override { return "task_register_user"; }

 protected:
  /* 13 */ int performRequest() override;

 private:
  std::string userId;
  std::string password;
  int provider = AuthToken::PROVIDER_OWN;
  std::string userToken;
};

}  // namespace Quorlen
