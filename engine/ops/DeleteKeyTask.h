// Deletes a key ("key/delete/<key>").
#pragma once

#include <string>

#include "ops/KeyStateNames.h"
#include "task/AuthBaseTask.h"

namespace Quorlen {

class DeleteKeyTask : public AuthBaseTask {
 public:
  enum DetailedState { ERROR_NO_EXIST_KEY = kErrorNoExistKey };

  // A null key counts as empty.
  explicit DeleteKeyTask(const wchar_t* key);
  ~DeleteKeyTask() override;

  /* 0 */ const char* getDetailedStateName(int code) override;
  /* 18 */ const char* getTaskName() override { return "task_delete_key"; }

 protected:
  /* 13 */ int performRequest() override;

 private:
  std::wstring key;
};

}  // namespace Quorlen
