#include "ops/QueryPushKeyTask.h"

#include "task/PictureTransfer.h"
#include "util/Base64.h"
#include "util/Json.h"
#include "util/UrlEncode.h"

namespace Quorlen {

QueryPushKeyTask::QueryPushKeyTask(const wchar_t* key) : key(key ? key : L"") {}

QueryPushKeyTask::~QueryPushKeyTask() { stopThreads(); }

const char* QueryPushKeyTask::getDetailedStateName(int code) {
  if (code == ERROR_NO_EXIST_KEY) return "ERROR_NO_EXIST_KEY";
  return AuthBaseTask::getDetailedStateName(code);
}

std::any QueryPushKeyTask::getValue(int key) {
  if (key == VALUE_KEY_INFO) return keyInfo;
  return AuthBaseTask::getValue(key);
}

const void* QueryPushKeyTask::getValuePointer(int key) {
  return key == VALUE_KEY_INFO ? &keyInfo : nullptr;
}

int QueryPushKeyTask::performRequest() {
  Json::Value reply;
  const int result = request(makeApiUrl("key/push/query", urlEncodeWide(key)), reply);
  if (result == 404) {
    postEvent(ERROR, ERROR_NO_EXIST_KEY, nullptr);
    return 404;
  }
  if (result != 200) return result;

  KeyInfo read = keyInfo;
  read.key = jsonGetWString(reply, "key", L"");
  read.expires_time = jsonGetInt(reply, "expires_time", 0);
  read.file_number = jsonGetInt(reply, "file_number", 0);
  read.file_size = jsonGetUInt64(reply, "file_size", 0);
  read.comment = jsonGetWString(reply, "comment", L"");
  // The inline bytes win; only without them is the thumbnail fetched.
  const std::string inlineThumbnail = jsonGetString(reply, "thumbnail", "");
  const std::string thumbnailUrl = jsonGetString(reply, "thumbnail_url", "");
  if (!inlineThumbnail.empty())
    read.thumbnail = base64DecodeString(inlineThumbnail);
  else if (!thumbnailUrl.empty())
    downloadPicture(thumbnailUrl, read.thumbnail, &canceled);
  read.sent_time = jsonGetInt(reply, "sent_time", 0);
  read.device_id = jsonGetString(reply, "device_id", "");
  read.device_name = jsonGetString(reply, "device_name", "");
  read.profile_name = jsonGetWString(reply, "profile_name", L"");
  read.os_type = jsonGetString(reply, "os_type", "");
  const auto values = lockValues();
  keyInfo = std::move(read);
  return 200;
}

}  // namespace Quorlen
