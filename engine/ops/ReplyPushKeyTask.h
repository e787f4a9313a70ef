// Answers a key that was pushed to this device: accept it or ignore it.
#pragma once

#include <string>

#include "task/AuthBaseTask.h"

namespace Quorlen {

class ReplyPushKeyTask : public AuthBaseTask {
 public:
  ReplyPushKeyTask(const wchar_t* key, bool accept);
  ~ReplyPushKeyTask() override;

  /* 18 */ const char* getTaskName() override { return "task_reply_push_key"; }

 protected:
  /* 13 */ int performRequest() override;

 private:
  std::wstring key;
  bool accept;
};

}  // namespace Quorlen
