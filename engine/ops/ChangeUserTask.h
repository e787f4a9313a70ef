// Changes the signed-in user's password or name.
#pragma once

#include <string>

#include "task/AuthBaseTask.h"

namespace Quorlen {

class ChangeUserTask : public AuthBaseTask {
 public:
  // password: UTF-8; an empty text changes neither.
  ChangeUserTask(const std::string& password, const std::wstring& userName);
  ~ChangeUserTask() override;

  /* 5 */ bool requiresUser() override { return true; }
  /* 18 */ const char* getTaskName() override { return "task_change_user"; }

 protected:
  /* 13 */ int performRequest() override;

 private:
  std::string password;
  std::wstring userName;
};

}  // namespace Quorlen
