#include "KeyFileInfo.h"

#include "ResultValues.h"

namespace QuorlenModule {

namespace {

KeyFileInfoRecord read(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  KeyFileInfoRecord r;
  r.path = wideOf(info[0]);
  r.size = size64Of(info[1]);
  r.time = int32Of(info[2]);
  return r;
}

}  // namespace

void registerKeyFileInfo() {
  auto tpl = KeyFileInfo::begin("KeyFileInfo", KeyFileInfo::construct<read>);
  QUORLEN_VALUE_METHOD(tpl, KeyFileInfo, "path", wideString(r.path));
  QUORLEN_VALUE_METHOD(tpl, KeyFileInfo, "size", numberValue(r.size));
  QUORLEN_VALUE_METHOD(tpl, KeyFileInfo, "time", int32Value(r.time));
  KeyFileInfo::finish(tpl);
}

v8::Local<v8::Object> newKeyFileInfo(const KeyFileInfoRecord& r) {
  v8::Local<v8::Value> argv[] = {wideString(r.path), numberValue(r.size), int32Value(r.time)};
  return KeyFileInfo::make(3, argv);
}

v8::Local<v8::Object> newKeyFileInfo(const KeyFileInfoView& view) {
  KeyFileInfoRecord r;
  r.path = view.path ? view.path : L"";
  r.size = view.size;
  r.time = static_cast<int32_t>(view.time);
  return newKeyFileInfo(r);
}

}  // namespace QuorlenModule
