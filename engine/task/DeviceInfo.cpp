#include "task/DeviceInfo.h"

#include "task/PictureTransfer.h"
#include "util/Json.h"

namespace Quorlen {

bool DeviceInfo::readJson(const Json::Value& object, bool withPicture,
                          const std::atomic<bool>* canceled) {
  profile_url = jsonGetString(object, "profile_url", "");
  if (withPicture && !profile_url.empty()) downloadPicture(profile_url, picture, canceled);
  profile_name = jsonGetWString(object, "profile_name", L"");
  device_name = jsonGetString(object, "device_name", "");
  device_id = jsonGetString(object, "device_id", "");
  os_type = jsonGetString(object, "os_type", "");
  has_pushid = jsonGetBool(object, "has_pushid", false);
  return has_pushid;
}

}  // namespace Quorlen
