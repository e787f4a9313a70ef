// The signed-in user's keys ("user/key/list").
#pragma once

#include <vector>

#include "task/AuthBaseTask.h"
#include "task/KeyInfo.h"

namespace Quorlen {

class GetMyKeyListTask : public AuthBaseTask {
 public:
  enum Value { VALUE_KEYS = 256 };  // std::vector<KeyInfo>

  GetMyKeyListTask();
  ~GetMyKeyListTask() override;

  /* 1 */ std::any getValue(int key) override;
  /* 2 */ const void* getValuePointer(int key) override;
  /* 5 */ bool requiresUser() override { return true; }
  /* 18 */ const char* getTaskName() override { return "task_get_mykey_list"; }

 protected:
  /* 13 */ int performRequest() override;

 private:
  // Each record's file count and size are the server's: the list carries no files.
  std::vector<KeyInfo> keys;
};

}  // namespace Quorlen
