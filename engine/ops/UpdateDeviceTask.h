// Whether this client must be updated: the "device/update" reply of the
// sign-in, or one request of its own when the sign-in made none.
#pragma once

#include <string>

#include "task/AuthBaseTask.h"

namespace Quorlen {

class UpdateDeviceTask : public AuthBaseTask {
 public:
  enum DetailedState { ERROR_NEED_UPDATE = (ERROR << 8) | 10 };
  enum Value { VALUE_REQUIRED_VERSION = 256, VALUE_UPDATE_MESSAGE = 257 };  // std::string each

  UpdateDeviceTask() = default;
  ~UpdateDeviceTask() override;

  /* 0 */ const char* getDetailedStateName(int code) override;
  /* 1 */ std::any getValue(int key) override;
  /* 2 */ const void* getValuePointer(int key) override;
  /* 18 */ const char* getTaskName() override { return "task_update_device"; }

 protected:
  /* 12 */ bool execute() override;
  /* 13 */ int performRequest() override;

 private:
  std::string requiredVersion;
  std::string updateMessage;
};

}  // namespace Quorlen
