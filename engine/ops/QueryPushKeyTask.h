// Reads the details of a key that was pushed to this device.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "task/AuthBaseTask.h"

namespace Quorlen {

class QueryPushKeyTask : public AuthBaseTask {
 public:
  enum DetailedState { ERROR_NO_EXIST_KEY = (ERROR << 8) | 10 };
  enum Value { VALUE_KEY_INFO = 256 };  // QueryPushKeyTask::KeyInfo

  // The pushed key as the server describes it; a fresh record holds zeros and
  // empty texts.
  struct KeyInfo {
    std::wstring key;
    int expires_time = 0;
    int file_number = 0;
    uint64_t file_size = 0;
    std::wstring comment;
    std::vector<uint8_t> thumbnail;
    int sent_time = 0;
    std::string device_id;  // the sending device
    std::string device_name;
    std::wstring profile_name;
    std::string os_type;
  };

  explicit QueryPushKeyTask(const wchar_t* key);
  ~QueryPushKeyTask() override;

  /* 0 */ const char* getDetailedStateName(int code) override;
  /* 1 */ std::any getValue(int key) override;
  /* 2 */ const void* getValuePointer(int key) override;
  /* 18 */ const char* getTaskName() override { return "task_query_push_key"; }

 protected:
  /* 13 */ int performRequest() override;

 private:
  std::wstring key;
  KeyInfo keyInfo;
};

}  // namespace Quorlen
