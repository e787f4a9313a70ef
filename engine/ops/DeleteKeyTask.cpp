#include "ops/DeleteKeyTask.h"

#include "util/UrlEncode.h"

namespace Quorlen {

DeleteKeyTask::DeleteKeyTask(const wchar_t* key) : key(key ? key : L"") {}

DeleteKeyTask::~DeleteKeyTask() { stopThreads(); }

const char* DeleteKeyTask::getDetailedStateName(int code) {
  if (const char* name = keyStateName(code)) return name;
  return AuthBaseTask::getDetailedStateName(code);
}

int DeleteKeyTask::performRequest() {
  const int result = request(makeApiUrl("key/delete", urlEncodeWide(key)));
  // The frame maps no 4xx: the 404 is told here, and ends the run as an error.
  if (result == 404) postEvent(ERROR, ERROR_NO_EXIST_KEY, nullptr);
  return result;
}

}  // namespace Quorlen
