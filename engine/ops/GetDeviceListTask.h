// The signed-in user's devices ("user/device/list"), optionally with each
// device's profile picture.
#pragma once

#include <atomic>
#include <vector>

#include "task/AuthBaseTask.h"
#include "task/DeviceInfo.h"

namespace Quorlen {

class GetDeviceListTask : public AuthBaseTask {
 public:
  enum Value { VALUE_DEVICES = 256 };  // std::vector<DeviceInfo>

  explicit GetDeviceListTask(bool withPictures);
  ~GetDeviceListTask() override;

  /* 1 */ std::any getValue(int key) override;
  /* 2 */ const void* getValuePointer(int key) override;
  /* 5 */ bool requiresUser() override { return true; }
  /* 18 */ const char* getTaskName() override { return "task_get_device_list"; }

 protected:
  /* 13 */ int performRequest() override;

 private:
  bool withPictures;
  std::vector<DeviceInfo> devices;
};

// Reads the "device" array of a device list reply into `devices`, one fresh
// record per element; a reply without "device" leaves `devices` as it was.
// Once `canceled` is set, the picture in flight is given up and no further
// one is fetched.
void readDeviceList(const Json::Value& reply, bool withPictures, const std::atomic<bool>& canceled,
                    std::vector<DeviceInfo>& devices);

}  // namespace Quorlen
