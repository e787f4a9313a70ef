#include "ops/GetDeviceListTask.h"

namespace Quorlen {

void readDeviceList(const Json::Value& reply, bool withPictures, const std::atomic<bool>& canceled,
                    std::vector<DeviceInfo>& devices) {
  if (!reply.isObject() || !reply.isMember("device")) return;
  const Json::Value& list = reply["device"];
  // Anything but an array holds no devices.
  const Json::ArrayIndex n = list.isArray() ? list.size() : 0;
  devices.clear();
  devices.resize(n);
  for (Json::ArrayIndex i = 0; i < n; ++i)
    devices[i].readJson(list[i], withPictures && !canceled.load(), &canceled);
}

GetDeviceListTask::GetDeviceListTask(bool withPictures) : withPictures(withPictures) {}

GetDeviceListTask::~GetDeviceListTask() { stopThreads(); }

std::any GetDeviceListTask::getValue(int key) {
  if (key == VALUE_DEVICES) return devices;
  return AuthBaseTask::getValue(key);
}

const void* GetDeviceListTask::getValuePointer(int key) {
  return key == VALUE_DEVICES ? &devices : nullptr;
}

int GetDeviceListTask::performRequest() {
  Json::Value body, reply;
  const int result = sendRequest(makeApiUrl("user/device/list"), body, reply);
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
