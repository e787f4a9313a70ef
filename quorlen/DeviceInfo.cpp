#include "DeviceInfo.h"

#include "ResultValues.h"

namespace QuorlenModule {

namespace {

DeviceInfoRecord read(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  DeviceInfoRecord r;
  r.profileName = wideOf(info[0]);
  r.deviceName = textOf(info[1]);
  r.deviceId = textOf(info[2]);
  r.osType = textOf(info[3]);
  r.hasPushId = boolOf(info[4]);
  r.profileImageUrl = textOf(info[5]);
  return r;
}

}  // namespace

void registerDeviceInfo() {
  auto tpl = DeviceInfo::begin("DeviceInfo", DeviceInfo::construct<read>);
  QUORLEN_VALUE_METHOD(tpl, DeviceInfo, "profileName", wideString(r.profileName));
  QUORLEN_VALUE_METHOD(tpl, DeviceInfo, "deviceName", utf8String(r.deviceName));
  QUORLEN_VALUE_METHOD(
      tpl, DeviceInfo, "safeName",
      r.profileName.empty() ? utf8String(r.deviceName) : wideString(r.profileName));
  QUORLEN_VALUE_METHOD(tpl, DeviceInfo, "deviceId", utf8String(r.deviceId));
  QUORLEN_VALUE_METHOD(tpl, DeviceInfo, "osType", utf8String(r.osType));
  QUORLEN_VALUE_METHOD(tpl, DeviceInfo, "hasPushId", boolValue(r.hasPushId));
  QUORLEN_VALUE_METHOD(tpl, DeviceInfo, "profileImageUrl", utf8String(r.profileImageUrl));
  DeviceInfo::finish(tpl);
}

v8::Local<v8::Object> newDeviceInfo(const DeviceInfoRecord& r) {
  v8::Local<v8::Value> argv[] = {wideString(r.profileName), utf8String(r.deviceName),
                                 utf8String(r.deviceId),    utf8String(r.osType),
                                 boolValue(r.hasPushId),    utf8String(r.profileImageUrl)};
  return DeviceInfo::make(6, argv);
}

v8::Local<v8::Object> newDeviceInfo(const DeviceInfoView& view) {
  DeviceInfoRecord r;
  r.profileName = view.profileName ? view.profileName : L"";
  r.deviceName = view.deviceName ? view.deviceName : "";
  r.deviceId = view.deviceId ? view.deviceId : "";
  r.osType = view.osType ? view.osType : "";
  r.hasPushId = view.hasPushId != 0;
  r.profileImageUrl = view.profileImageUrl ? view.profileImageUrl : "";
  return newDeviceInfo(r);
}

}  // namespace QuorlenModule
