#include "PushKeyInfo.h"

#include "ResultValues.h"

namespace QuorlenModule {

namespace {

PushKeyInfoRecord read(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  PushKeyInfoRecord r;
  r.key = wideOf(info[0]);
  r.expiresTime = int32Of(info[1]);
  r.fileNumber = int32Of(info[2]);
  r.fileSize = size64Of(info[3]);
  r.comment = wideOf(info[4]);
  r.thumbnail = bytesCopyOf(info[5]);
  r.sentTime = int32Of(info[6]);
  r.deviceId = textOf(info[7]);
  r.deviceName = textOf(info[8]);
  r.profileName = wideOf(info[9]);
  r.osType = textOf(info[10]);
  return r;
}

}  // namespace

void registerPushKeyInfo() {
  auto tpl = PushKeyInfo::begin("PushKeyInfo", PushKeyInfo::construct<read>);
  QUORLEN_VALUE_METHOD(tpl, PushKeyInfo, "key", wideString(r.key));
  QUORLEN_VALUE_METHOD(tpl, PushKeyInfo, "expiresTime", int32Value(r.expiresTime));
  QUORLEN_VALUE_METHOD(tpl, PushKeyInfo, "fileNumber", int32Value(r.fileNumber));
  QUORLEN_VALUE_METHOD(tpl, PushKeyInfo, "fileSize", numberValue(r.fileSize));
  QUORLEN_VALUE_METHOD(tpl, PushKeyInfo, "comment", wideString(r.comment));
  QUORLEN_VALUE_METHOD(tpl, PushKeyInfo, "thumbnail", bufferValue(r.thumbnail));
  QUORLEN_VALUE_METHOD(tpl, PushKeyInfo, "sentTime", int32Value(r.sentTime));
  QUORLEN_VALUE_METHOD(tpl, PushKeyInfo, "deviceId", utf8String(r.deviceId));
  QUORLEN_VALUE_METHOD(tpl, PushKeyInfo, "deviceName", utf8String(r.deviceName));
  QUORLEN_VALUE_METHOD(tpl, PushKeyInfo, "profileName", wideString(r.profileName));
  QUORLEN_VALUE_METHOD(tpl, PushKeyInfo, "osType", utf8String(r.osType));
  PushKeyInfo::finish(tpl);
}

v8::Local<v8::Object> newPushKeyInfo(const PushKeyInfoRecord& r) {
  v8::Local<v8::Value> argv[] = {
      wideString(r.key),         int32Value(r.expiresTime), int32Value(r.fileNumber),
      numberValue(r.fileSize),   wideString(r.comment),     bufferValue(r.thumbnail),
      int32Value(r.sentTime),    utf8String(r.deviceId),    utf8String(r.deviceName),
      wideString(r.profileName), utf8String(r.osType)};
  return PushKeyInfo::make(11, argv);
}

v8::Local<v8::Object> newPushKeyInfo(const PushKeyInfoView& view) {
  PushKeyInfoRecord r;
  r.key = view.key ? view.key : L"";
  r.expiresTime = view.expiresTime;
  r.fileNumber = view.fileNumber;
  r.fileSize = view.fileSize;
  r.comment = view.comment ? view.comment : L"";
  if (view.thumbnail)
    r.thumbnail.assign(reinterpret_cast<const char*>(view.thumbnail), view.thumbnailLength);
  r.sentTime = view.sentTime;
  r.deviceId = view.deviceId ? view.deviceId : "";
  r.deviceName = view.deviceName ? view.deviceName : "";
  r.profileName = view.profileName ? view.profileName : L"";
  r.osType = view.osType ? view.osType : "";
  return newPushKeyInfo(r);
}

}  // namespace QuorlenModule
