#include "FileState.h"

#include "ResultValues.h"

namespace QuorlenModule {

namespace {

FileStateRecord read(const Nan::FunctionCallbackInfo<v8::Value>& info) {
  FileStateRecord r;
  r.name = wideOf(info[0]);
  r.fullPath = wideOf(info[1]);
  r.size = count64Of(info[2]);
  r.sent = count64Of(info[3]);
  r.isExcluded = boolOf(info[4]);
  return r;
}

}  // namespace

FileStateRecord copyFileState(const FileStateView& view) {
  FileStateRecord r;
  r.name = view.name ? view.name : L"";
  r.fullPath = view.fullPath ? view.fullPath : L"";
  r.size = view.size;
  r.sent = view.sent;
  r.isExcluded = view.isExcluded != 0;
  return r;
}

void registerFileState() {
  auto tpl = FileState::begin("FileState", FileState::construct<read>);
  QUORLEN_VALUE_METHOD(tpl, FileState, "name", wideString(r.name));
  QUORLEN_VALUE_METHOD(tpl, FileState, "fullPath", wideString(r.fullPath));
  QUORLEN_VALUE_METHOD(tpl, FileState, "size", numberValue(r.size));
  QUORLEN_VALUE_METHOD(tpl, FileState, "sent", numberValue(r.sent));
  QUORLEN_VALUE_METHOD(tpl, FileState, "isExcluded", boolValue(r.isExcluded));
  FileState::finish(tpl);
}

v8::Local<v8::Object> newFileState(const FileStateRecord& r) {
  v8::Local<v8::Value> argv[] = {wideString(r.name), wideString(r.fullPath), numberValue(r.size),
                                 numberValue(r.sent), boolValue(r.isExcluded)};
  return FileState::make(5, argv);
}

v8::Local<v8::Object> newFileState(const FileStateView& view) {
  return newFileState(copyFileState(view));
}

}  // namespace QuorlenModule
