// Uploads the device's profile picture: "device/upload/profile" names the
// place, and the bytes go there by an HTTP PUT.
#pragma once

#include <cstdint>
#include <vector>

#include "task/AuthBaseTask.h"

namespace Quorlen {

class UpdateDevicePictureTask : public AuthBaseTask {
 public:
  explicit UpdateDevicePictureTask(std::vector<uint8_t> picture);
  ~UpdateDevicePictureTask() override;

  /* 18 */ const char* getTaskName() override { return "task_update_device_picture"; }

 protected:
  /* 13 */ int performRequest() override;

 private:
  std::vector<uint8_t> picture;
};

}  // namespace Quorlen
