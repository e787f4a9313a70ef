// Devices looked up by their ids ("friend/search"), optionally with each
// device's profile picture.
#pragma once

#include <string>
#include <vector>

#include "task/AuthBaseTask.h"
#include "task/DeviceInfo.h"

namespace Quorlen {

class QueryFriendTask : public AuthBaseTask {
 public:
  enum Value { VALUE_DEVICES = 256 };  // std::vector<DeviceInfo>

  QueryFriendTask(std::vector<std::string> deviceIds, bool withPictures);
  ~QueryFriendTask() override;

  /* 1 */ std::any getValue(int key) override;
  /* 2 */ const void* getValuePointer(int key) override;
  /* 18 */ const char* getTaskName() override { return "task_query_friend"; }

 protected:
  /* 13 */ int performRequest() override;

 private:
  std::vector<std::string> deviceIds;  // UTF-8
  bool withPictures;
  std::vector<DeviceInfo> devices;
};

}  // namespace Quorlen
