// Withdraws this device from the nearby devices.
#pragma once

#include "task/AuthBaseTask.h"

namespace Quorlen {

class CloseNearbyTask : public AuthBaseTask {
 public:
  CloseNearbyTask() = default;
  ~CloseNearbyTask() override;

  /* 18 */ const char* getTaskName() override { return "task_close_nearby"; }

 protected:
  /* 13 */ int performRequest() override;
};

}  // namespace Quorlen
