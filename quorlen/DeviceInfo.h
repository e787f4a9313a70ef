// "DeviceInfo": a device of a device list, a nearby search or a friend query.
#pragma once

#include <nan.h>

#include <cstdint>
#include <string>
#include <vector>

#include "FlatInterface.h"
#include "ResultClass.h"

namespace QuorlenModule {

struct DeviceInfoRecord {
  std::wstring profileName;
  std::string deviceName;
  std::string deviceId;
  std::string osType;
  bool hasPushId = false;
  std::string profileImageUrl;
};

using DeviceInfo = ResultObject<DeviceInfoRecord>;

void registerDeviceInfo();
v8::Local<v8::Object> newDeviceInfo(const DeviceInfoRecord& record);
v8::Local<v8::Object> newDeviceInfo(const DeviceInfoView& view);

}  // namespace QuorlenModule
