#include "ops/QueryFriendTask.h"

#include "ops/GetDeviceListTask.h"

namespace Quorlen {

QueryFriendTask::QueryFriendTask(std::vector<std::string> deviceIds, bool withPictures)
    : deviceIds(std::move(deviceIds)), withPictures(withPictures) {}

QueryFriendTask::~QueryFriendTask() { stopThreads(); }

std::any QueryFriendTask::getValue(int key) {
  if (key == VALUE_DEVICES) return devices;
  return AuthBaseTask::getValue(key);
}

const void* QueryFriendTask::getValuePointer(int key) {
  return key == VALUE_DEVICES ? &devices : nullptr;
}

int QueryFriendTask::performRequest() {
  Json::Value body, reply;
  // Without ids the member is there and null.
  Json::Value& ids = body["device"];
  for (const auto& id : deviceIds) ids.append(id);
  const int result = sendRequest(makeApiUrl("friend/search"), body, reply);
  if (result == 200) {
    // A reply without a list leaves the last one as it was.
    std::vector<DeviceInfo> read = devices;
    readDeviceList(reply, withPictures, canceled, read);
    const auto values = lockValues();
    devices = std::move(read);
  }
  return result;
}

}  // namespace Quorlen
