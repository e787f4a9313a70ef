#include "ops/SearchNearbyTask.h"

#include "env/LocationInfo.h"
#include "env/NetworkInfo.h"
#include "ops/GetDeviceListTask.h"

namespace Quorlen {

SearchNearbyTask::SearchNearbyTask(bool withPictures) : withPictures(withPictures) {}

SearchNearbyTask::~SearchNearbyTask() { stopThreads(); }

std::any SearchNearbyTask::getValue(int key) {
  if (key == VALUE_DEVICES) return devices;
  return AuthBaseTask::getValue(key);
}

const void* SearchNearbyTask::getValuePointer(int key) {
  return key == VALUE_DEVICES ? &devices : nullptr;
}

int SearchNearbyTask::performRequest() {
  Json::Value body, reply;
  Json::Value& ids = body["prefer_ids"];
  for (const auto& id : preferIds) ids.append(id);
  LocationInfo location;
  NetworkInfo network;
  const int result =
      requestWithInfo(makeApiUrl("device/nearby/search"), body, {&location, &network}, reply);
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
