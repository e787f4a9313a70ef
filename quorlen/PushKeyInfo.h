// "PushKeyInfo": a key that another device pushed to this one.
#pragma once

#include <nan.h>

#include <cstdint>
#include <string>
#include <vector>

#include "FlatInterface.h"
#include "ResultClass.h"

namespace QuorlenModule {

struct PushKeyInfoRecord {
  std::wstring key;
  int32_t expiresTime = 0;
  int32_t fileNumber = 0;
  uint64_t fileSize = 0;
  std::wstring comment;
  std::string thumbnail;  // the bytes
  int32_t sentTime = 0;
  std::string deviceId;
  std::string deviceName;
  std::wstring profileName;
  std::string osType;
};

using PushKeyInfo = ResultObject<PushKeyInfoRecord>;

void registerPushKeyInfo();
v8::Local<v8::Object> newPushKeyInfo(const PushKeyInfoRecord& record);
v8::Local<v8::Object> newPushKeyInfo(const PushKeyInfoView& view);

}  // namespace QuorlenModule
