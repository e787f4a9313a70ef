// "KeyInfo": a key with its files.
#pragma once

#include <nan.h>

#include <cstdint>
#include <string>
#include <vector>

#include "FlatInterface.h"
#include "ResultClass.h"

#include "KeyFileInfo.h"

namespace QuorlenModule {

struct KeyInfoRecord {
  std::wstring key;
  int32_t mode = 0;
  int32_t createdTime = 0;
  int32_t expiresTime = 0;
  std::string deviceId;
  int32_t fileCount = 0;  // as it was given, whatever the files hold
  std::vector<KeyFileInfoRecord> files;
  uint64_t totalSize = 0;
  std::string thumbnailUrl;
};

using KeyInfo = ResultObject<KeyInfoRecord>;

void registerKeyInfo();
v8::Local<v8::Object> newKeyInfo(const KeyInfoRecord& record);
v8::Local<v8::Object> newKeyInfo(const KeyInfoView& view);

}  // namespace QuorlenModule
