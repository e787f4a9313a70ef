#include "task/KeyInfo.h"

#include "util/Json.h"

namespace Quorlen {

void KeyInfo::readJson(const Json::Value& object, const std::vector<ModeFileEntry>& fileList) {
  key = jsonGetWString(object, "key", L"");
  const std::string modeText = jsonGetString(object, "mode", "");
  if (modeText == "direct")
    mode = 1;
  else if (modeText == "upload")
    mode = 2;
  else if (modeText == "hybrid")
    mode = 3;
  created_time = jsonGetInt(object, "created_time", 0);
  expires_time = jsonGetInt(object, "expires_time", 0);
  device_id = jsonGetString(object, "device_id", "");
  file_number = jsonGetInt(object, "file_number", 0);
  file_size = jsonGetUInt64(object, "file_size", 0);
  thumbnail_url = jsonGetString(object, "thumbnail_url", "");
  uploaded = jsonGetBool(object, "uploaded", true);
  if (!fileList.empty()) {
    uint64_t total = 0;
    for (const ModeFileEntry& entry : fileList) total += entry.size;
    file_size = total;
    file_number = static_cast<int>(fileList.size());
    files = fileList;
  }
}

}  // namespace Quorlen
