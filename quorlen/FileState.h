// "FileState": one file of a transfer, as a listener or a value channel hands it out.
#pragma once

#include <nan.h>

#include <cstdint>
#include <string>

#include "FlatInterface.h"
#include "ResultClass.h"

namespace QuorlenModule {

struct FileStateRecord {
  std::wstring name;
  std::wstring fullPath;
  uint64_t size = 0;
  uint64_t sent = 0;
  bool isExcluded = false;
};

using FileState = ResultObject<FileStateRecord>;

FileStateRecord copyFileState(const FileStateView& view);
void registerFileState();
v8::Local<v8::Object> newFileState(const FileStateRecord& record);
v8::Local<v8::Object> newFileState(const FileStateView& view);

}  // namespace QuorlenModule
