// The detailed code that the key operations share: a key that the server
// does not know.
#pragma once

#include "task/BaseTask.h"

namespace Quorlen {

constexpr int kErrorNoExistKey = (BaseTask::ERROR << 8) | 10;

// "ERROR_NO_EXIST_KEY" for that code, null for every other code.
inline const char* keyStateName(int code) {
  return code == kErrorNoExistKey ? "ERROR_NO_EXIST_KEY" : nullptr;
}

}  // namespace Quorlen
