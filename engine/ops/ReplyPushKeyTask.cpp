#include "ops/ReplyPushKeyTask.h"

#include "util/UrlEncode.h"

namespace Quorlen {

ReplyPushKeyTask::ReplyPushKeyTask(const wchar_t* key, bool accept)
    : key(key ? key : L""), accept(accept) {}

ReplyPushKeyTask::~ReplyPushKeyTask() { stopThreads(); }

int ReplyPushKeyTask::performRequest() {
  Json::Value body, reply;
  body["status"] = accept ? "accept" : "ignore";
  return sendRequest(makeApiUrl("key/push/reply", urlEncodeWide(key)), body, reply);
}

}  // namespace Quorlen
