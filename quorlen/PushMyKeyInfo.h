// "PushMyKeyInfo": a change to one of the user's own keys, announced by the push listener.
#pragma once

#include <nan.h>

#include <cstdint>
#include <string>
#include <vector>

#include "FlatInterface.h"
#include "ResultClass.h"

namespace QuorlenModule {

struct PushMyKeyInfoRecord {
  std::wstring key;
  int32_t createdTime = 0;
  int32_t expiresTime = 0;
  std::string mode;
  std::string status;
  std::string deviceId;
  std::wstring profileName;
};

using PushMyKeyInfo = ResultObject<PushMyKeyInfoRecord>;

void registerPushMyKeyInfo();
v8::Local<v8::Object> newPushMyKeyInfo(const PushMyKeyInfoRecord& record);
v8::Local<v8::Object> newPushMyKeyInfo(const MyKeyUpdateView& view);
PushMyKeyInfoRecord copyMyKeyUpdate(const MyKeyUpdateView& view);

}  // namespace QuorlenModule
