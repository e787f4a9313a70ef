#include "KeyInfo.h"

#include "ResultValues.h"

namespace QuorlenModule {

namespace {

KeyInfoRecord read(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  KeyInfoRecord r;
  r.key = wideOf(info[0]);
  r.mode = int32Of(info[1]);
  r.createdTime = int32Of(info[2]);
  r.expiresTime = int32Of(info[3]);
  r.deviceId = textOf(info[4]);
  r.fileCount = int32Of(info[5]);
  if (info[6]->IsArray()) {
    // Elements that are not KeyFileInfo objects carry no file and are left out.
    v8::Local<v8::Array> files = info[6].As<v8::Array>();
    for (uint32_t i = 0; i < files->Length(); ++i) {
      v8::Local<v8::Value> file;
      if (Nan::Get(files, i).ToLocal(&file) && KeyFileInfo::holds(file))
        r.files.push_back(KeyFileInfo::recordOf(file));
    }
  }
  r.totalSize = size64Of(info[7]);
  r.thumbnailUrl = textOf(info[8]);
  return r;
}

v8::Local<v8::Array> filesOf(const KeyInfoRecord& r) {
  v8::Local<v8::Array> files = Nan::New<v8::Array>(static_cast<int>(r.files.size()));
  for (uint32_t i = 0; i < r.files.size(); ++i) Nan::Set(files, i, newKeyFileInfo(r.files[i]));
  return files;
}

}  // namespace

void registerKeyInfo() {
  auto tpl = KeyInfo::begin("KeyInfo", KeyInfo::construct<read>);
  QUORLEN_VALUE_METHOD(tpl, KeyInfo, "key", wideString(r.key));
  QUORLEN_VALUE_METHOD(tpl, KeyInfo, "mode", int32Value(r.mode));
  QUORLEN_VALUE_METHOD(tpl, KeyInfo, "createdTime", int32Value(r.createdTime));
  QUORLEN_VALUE_METHOD(tpl, KeyInfo, "expiresTime", int32Value(r.expiresTime));
  QUORLEN_VALUE_METHOD(tpl, KeyInfo, "deviceId", utf8String(r.deviceId));
  QUORLEN_VALUE_METHOD(tpl, KeyInfo, "fileCount", int32Value(r.fileCount));
  QUORLEN_VALUE_METHOD(tpl, KeyInfo, "files", filesOf(r));
  QUORLEN_VALUE_METHOD(tpl, KeyInfo, "totalSize", numberValue(r.totalSize));
  QUORLEN_VALUE_METHOD(tpl, KeyInfo, "thumbnailUrl", utf8String(r.thumbnailUrl));
  KeyInfo::finish(tpl);
}

v8::Local<v8::Object> newKeyInfo(const KeyInfoRecord& r) {
  v8::Local<v8::Value> argv[] = {wideString(r.key),
                                 int32Value(r.mode),
                                 int32Value(r.createdTime),
                                 int32Value(r.expiresTime),
                                 utf8String(r.deviceId),
                                 int32Value(r.fileCount),
                                 filesOf(r),
                                 numberValue(r.totalSize),
                                 utf8String(r.thumbnailUrl)};
  return KeyInfo::make(9, argv);
}

v8::Local<v8::Object> newKeyInfo(const KeyInfoView& view) {
  KeyInfoRecord r;
  r.key = view.key ? view.key : L"";
  r.mode = view.mode;
  r.createdTime = view.createdTime;
  r.expiresTime = view.expiresTime;
  r.deviceId = view.deviceId ? view.deviceId : "";
  r.fileCount = static_cast<int32_t>(view.fileCount);
  if (view.files) {
    for (uint32_t i = 0; i < view.fileCount; ++i) {
      const KeyFileInfoView& file = view.files[i];
      r.files.push_back({file.path ? file.path : L"", file.size, static_cast<int32_t>(file.time)});
    }
  }
  r.totalSize = view.totalSize;
  r.thumbnailUrl = view.thumbnailUrl ? view.thumbnailUrl : "";
  return newKeyInfo(r);
}

}  // namespace QuorlenModule
