// Pushes a key to another device, with an optional comment and thumbnail.
#pragma once

#include <string>

#include <boost/logic/tribool.hpp>

#include "task/AuthBaseTask.h"

namespace Quorlen {

class PushKeyTask : public AuthBaseTask {
 public:
  enum DetailedState { ERROR_SEND_KEY_FAILED = (ERROR << 8) | 10 };
  enum Value { VALUE_PUSH_RESULT = 256 };
  // Value 256: PUSHED after a push that the server confirmed, NOT_PUSHED after
  // one that failed, UNDECIDED before the push was answered.
  enum PushResult { PUSHED = 0, NOT_PUSHED = 1, UNDECIDED = 2 };

  // Null texts count as empty; the thumbnail bytes are kept as base64.
  PushKeyTask(const wchar_t* key, const char* targetDeviceId, const wchar_t* comment,
              const char* thumbnailBytes, int thumbnailLength);
  ~PushKeyTask() override;

  /* 0 */ const char* getDetailedStateName(int code) override;
  // 256: a PushResult.
  /* 1 */ std::any getValue(int key) override;
  // 256: the PushResult number itself in the place of the pointer.
  /* 2 */ const void* getValuePointer(int key) override;
  /* 18 */ const char* getTaskName() override { return "task_push_key"; }

  PushResult pushResult() const;

 protected:
  /* 12 */ bool execute() override;
  /* 13 */ int performRequest() override;

 private:
  std::wstring key;
  std::string targetDeviceId;
  std::wstring comment;
  std::string thumbnail;  // base64
  boost::logic::tribool pushed{boost::logic::indeterminate};
};

}  // namespace Quorlen
