// Extends a key's lifetime ("key/renew/<key>").
#pragma once

#include <string>

#include "ops/KeyStateNames.h"
#include "task/AuthBaseTask.h"

namespace Quorlen {

class RenewKeyTask : public AuthBaseTask {
 public:
  enum DetailedState { ERROR_NO_EXIST_KEY = kErrorNoExistKey };
  // Each an int, in seconds since 1970-01-01 UTC (remaining: seconds).
  enum Value { VALUE_EXPIRES_TIME = 256, VALUE_UPDATED_TIME = 257, VALUE_REMAINING_TIME = 258 };

  explicit RenewKeyTask(const std::wstring& key);
  ~RenewKeyTask() override;

  /* 0 */ const char* getDetailedStateName(int code) override;
  /* 1 */ std::any getValue(int key) override;
  /* 2 */ const void* getValuePointer(int key) override;
  /* 18 */ const char* getTaskName() override { return "task_renew_key"; }

 protected:
  /* 13 */ int performRequest() override;

 private:
  std::wstring key;
  int expiresTime = 0;
  int updatedTime = 0;
  int remainingTime = 0;  // expiresTime - updatedTime, never below 0
};

}  // namespace Quorlen
