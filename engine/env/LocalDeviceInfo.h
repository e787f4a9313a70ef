// The device record of the device requests: OS, a device uid made from the MAC
// address, the MAC address, manufacturer, application and language. The
// host's OS and application facts, set once for the process, win over what the
// record gathers.
#pragma once

#include <string>

#include "env/BaseInfo.h"

namespace Quorlen {

// What the service knows this client's maker and application as.
constexpr const char* kManufacturer = "Microsoft";
constexpr const char* kDefaultAppName = "Tundrel";

class LocalDeviceInfo : public BaseInfo {
 public:
  LocalDeviceInfo();

  void refresh() override;
  void toJson(Json::Value& object) override;

  // The host's facts: a null pointer leaves its value unchanged, any other text
  // (the empty one included) replaces it; an empty value means none was given.
  // Any thread may call them.
  static void setOsInfo(const char* osVersion, const char* language);
  static void setAppInfo(const char* appName, const char* appVersion);

  std::string os_version;
  std::string device_uid;
  std::string model_number;
  std::string manufacturer;
  std::string mac_address;
  std::string carrier;
  std::string network_country;
  std::string phone_number_hash;
  std::string app_version;
  std::string device_language;
  std::string app_name;
  std::string package_name;
};

}  // namespace Quorlen
