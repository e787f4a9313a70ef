// "KeyFileInfo": one file of a key, or one entry of a file listing.
#pragma once

#include <nan.h>

#include <cstdint>
#include <string>
#include <vector>

#include "FlatInterface.h"
#include "ResultClass.h"

namespace QuorlenModule {

struct KeyFileInfoRecord {
  std::wstring path;
  uint64_t size = 0;
  int32_t time = 0;
};

using KeyFileInfo = ResultObject<KeyFileInfoRecord>;

void registerKeyFileInfo();
v8::Local<v8::Object> newKeyFileInfo(const KeyFileInfoRecord& record);
v8::Local<v8::Object> newKeyFileInfo(const KeyFileInfoView& view);

}  // namespace QuorlenModule
