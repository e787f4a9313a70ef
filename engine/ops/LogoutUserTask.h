// Signs the user out; the device then signs in alone again.
#pragma once

#include "task/AuthBaseTask.h"

namespace Quorlen {

class LogoutUserTask : public AuthBaseTask {
 public:
  LogoutUserTask() = default;
  ~LogoutUserTask() override;

  /* 18 */ const char* getTaskName() override { return "task_logout_user"; }

 protected:
  /* 12 */ bool execute() override;
  /* 13 */ int performRequest() override { return 200; }
};

}  // namespace Quorlen
