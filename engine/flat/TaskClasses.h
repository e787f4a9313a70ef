// The classes that a task is of (its own and those it derives from), as a set
// of bits, so that the event translation and the value channels can test a
// task against a row of their tables without a cast per test.
#pragma once

#include <cstdint>

namespace Quorlen {

class BaseTask;

enum TaskClass : uint32_t {
  CLASS_ANY = 0,  // matches every task
  CLASS_AUTH_BASE = 1u << 0,
  CLASS_TRANSFER = 1u << 1,
  CLASS_UPLOAD = 1u << 2,
  CLASS_DOWNLOAD = 1u << 3,
  CLASS_DELETE_KEY = 1u << 4,
  CLASS_QUERY_PUSH_KEY = 1u << 5,
  CLASS_RENEW_KEY = 1u << 6,
  CLASS_QUERY_KEY_INFO = 1u << 7,
  CLASS_UPDATE_DEVICE = 1u << 8,
  CLASS_PUSH_KEY = 1u << 9,
  CLASS_REGISTER_USER = 1u << 10,
  CLASS_LOGIN_USER = 1u << 11,
  CLASS_PUSH_LISTENER = 1u << 12,
  CLASS_PUBLISH_NEARBY = 1u << 13,
  CLASS_SEARCH_NEARBY = 1u << 14,
  CLASS_QUERY_FRIEND = 1u << 15,
  CLASS_GET_DEVICE_LIST = 1u << 16,
  CLASS_GET_MY_KEY_LIST = 1u << 17,
};

uint32_t taskClassesOf(BaseTask& task);

// True when the task's classes include every class of `row` (CLASS_ANY: always).
inline bool isOfClass(uint32_t classes, uint32_t row) { return (classes & row) == row; }

}  // namespace Quorlen
