// The devices that the server finds published near this one, optionally with
// each device's profile picture.
#pragma once

#include <string>
#include <vector>

#include "task/AuthBaseTask.h"
#include "task/DeviceInfo.h"

namespace Quorlen {

class SearchNearbyTask : public AuthBaseTask {
 public:
  enum Value { VALUE_DEVICES = 256 };  // std::vector<DeviceInfo>

  explicit SearchNearbyTask(bool withPictures);
  ~SearchNearbyTask() override;

  /* 1 */ std::any getValue(int key) override;
  /* 2 */ const void* getValuePointer(int key) override;
  /* 18 */ const char* getTaskName() override { return "task_search_nearby"; }

 protected:
  /* 13 */ int performRequest() override;

 private:
  std::vector<std::string> preferIds;  // nothing fills it yet: sent as null
  bool withPictures;
  std::vector<DeviceInfo> devices;
};

}  // namespace Quorlen
