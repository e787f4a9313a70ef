#include "ops/RenewKeyTask.h"

#include <cstdint>

#include "util/Json.h"
#include "util/UrlEncode.h"

namespace Quorlen {

RenewKeyTask::RenewKeyTask(const std::wstring& key) : key(key) {}

RenewKeyTask::~RenewKeyTask() { stopThreads(); }

const char* RenewKeyTask::getDetailedStateName(int code) {
  if (const char* name = keyStateName(code)) return name;
  return AuthBaseTask::getDetailedStateName(code);
}

std::any RenewKeyTask::getValue(int key) {
  switch (key) {
    case VALUE_EXPIRES_TIME: return expiresTime;
    case VALUE_UPDATED_TIME: return updatedTime;
    case VALUE_REMAINING_TIME: return remainingTime;
    default: return AuthBaseTask::getValue(key);
  }
}

const void* RenewKeyTask::getValuePointer(int key) {
  switch (key) {
    case VALUE_EXPIRES_TIME: return &expiresTime;
    case VALUE_UPDATED_TIME: return &updatedTime;
    case VALUE_REMAINING_TIME: return &remainingTime;
    default: return nullptr;
  }
}

int RenewKeyTask::performRequest() {
  Json::Value reply;
  const int result = request(makeApiUrl("key/renew", urlEncodeWide(key)), reply);
  if (result == 404) {
    postEvent(ERROR, ERROR_NO_EXIST_KEY, nullptr);
    return 404;
  }
  if (result != 200) return result;
  if (jsonGetWString(reply, "key", L"").empty()) {
    postEvent(ERROR, ERROR_NO_EXIST_KEY, nullptr);
    return 0;
  }
  const auto values = lockValues();
  expiresTime = jsonGetInt(reply, "expires_time", 0);
  updatedTime = jsonGetInt(reply, "updated_time", 0);
  // 32-bit arithmetic that wraps as the service's own does, without overflow.
  const auto difference =
      static_cast<int32_t>(static_cast<uint32_t>(expiresTime) - static_cast<uint32_t>(updatedTime));
  remainingTime = difference > 0 ? difference : 0;
  return 200;
}

}  // namespace Quorlen
