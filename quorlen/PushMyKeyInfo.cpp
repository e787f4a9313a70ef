#include "PushMyKeyInfo.h"

#include "ResultValues.h"

namespace QuorlenModule {

namespace {

PushMyKeyInfoRecord read(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  PushMyKeyInfoRecord r;
  r.key = wideOf(info[0]);
  r.createdTime = int32Of(info[1]);
  r.expiresTime = int32Of(info[2]);
  r.mode = textOf(info[3]);
  r.status = textOf(info[4]);
  r.deviceId = textOf(info[5]);
  r.profileName = wideOf(info[6]);
  return r;
}

}  // namespace

PushMyKeyInfoRecord copyMyKeyUpdate(const MyKeyUpdateView& view) {
  PushMyKeyInfoRecord r;
  r.key = view.key ? view.key : L"";
  r.createdTime = view.createdTime;
  r.expiresTime = view.expiresTime;
  r.mode = view.mode ? view.mode : "";
  r.status = view.status ? view.status : "";
  r.deviceId = view.deviceId ? view.deviceId : "";
  r.profileName = view.profileName ? view.profileName : L"";
  return r;
}

void registerPushMyKeyInfo() {
  auto tpl = PushMyKeyInfo::begin("PushMyKeyInfo", PushMyKeyInfo::construct<read>);
  QUORLEN_VALUE_METHOD(tpl, PushMyKeyInfo, "key", wideString(r.key));
  QUORLEN_VALUE_METHOD(tpl, PushMyKeyInfo, "createdTime", int32Value(r.createdTime));
  QUORLEN_VALUE_METHOD(tpl, PushMyKeyInfo, "expiresTime", int32Value(r.expiresTime));
  QUORLEN_VALUE_METHOD(tpl, PushMyKeyInfo, "mode", utf8String(r.mode));
  QUORLEN_VALUE_METHOD(tpl, PushMyKeyInfo, "status", utf8String(r.status));
  QUORLEN_VALUE_METHOD(tpl, PushMyKeyInfo, "deviceId", utf8String(r.deviceId));
  QUORLEN_VALUE_METHOD(tpl, PushMyKeyInfo, "profileName", wideString(r.profileName));
  PushMyKeyInfo::finish(tpl);
}

v8::Local<v8::Object> newPushMyKeyInfo(const PushMyKeyInfoRecord& r) {
  v8::Local<v8::Value> argv[] = {wideString(r.key),         int32Value(r.createdTime),
                                 int32Value(r.expiresTime), utf8String(r.mode),
                                 utf8String(r.status),      utf8String(r.deviceId),
                                 wideString(r.profileName)};
  return PushMyKeyInfo::make(7, argv);
}

v8::Local<v8::Object> newPushMyKeyInfo(const MyKeyUpdateView& view) {
  return newPushMyKeyInfo(copyMyKeyUpdate(view));
}

}  // namespace QuorlenModule
