// Base of the environment records that describe this device, its network and
// its location in a request body. A record gathers its values when it is
// constructed and adds its keys to a body through toJson(); a request carries
// fresh records, nothing is cached. Each record belongs to the thread that made it.
#pragma once

#include <string>

#include <json/json.h>

namespace Quorlen {

// What the service knows this client's system as.
constexpr const char* kOsType = "windows";

class BaseInfo {
 public:
  BaseInfo() : os_type(kOsType) {}
  virtual ~BaseInfo() = default;

  /* 0 */ virtual void refresh();
  // Adds the record's keys to a JSON object; never removes or reads keys.
  /* 1 */ virtual void toJson(Json::Value& object) = 0;

  std::string os_type;
};

}  // namespace Quorlen
