// Publishes this device as nearby, with its location and network, for as
// long as the server says.
#pragma once

#include "task/AuthBaseTask.h"

namespace Quorlen {

class PublishNearbyTask : public AuthBaseTask {
 public:
  enum Value { VALUE_TIMEOUT = 256 };  // int, seconds

  PublishNearbyTask() = default;
  ~PublishNearbyTask() override;

  /* 1 */ std::any getValue(int key) override;
  /* 2 */ const void* getValuePointer(int key) override;
  /* 18 */ const char* getTaskName() override { return "task_publish_nearby"; }

 protected:
  /* 13 */ int performRequest() override;

 private:
  int timeout = 600;
};

}  // namespace Quorlen
