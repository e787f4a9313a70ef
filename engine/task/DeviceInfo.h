// One device of a device list, as the API server describes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <json/json.h>

namespace Quorlen {

struct DeviceInfo {
  // Fills the record from one device object; with `withPicture` and a
  // "profile_url", also downloads the picture (a failed download leaves it
  // empty), which `canceled`, when given, aborts. Returns the push flag.
  bool readJson(const Json::Value& object, bool withPicture,
                const std::atomic<bool>* canceled = nullptr);

  std::wstring profile_name;
  std::vector<uint8_t> picture;  // filled only when downloaded
  std::string profile_url;
  std::string device_name;
  std::string device_id;
  std::string os_type;
  bool has_pushid = false;
};

}  // namespace Quorlen
