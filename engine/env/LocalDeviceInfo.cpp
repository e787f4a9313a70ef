#include "env/LocalDeviceInfo.h"

#include <mutex>

#include "env/NetworkAdapters.h"
#include "util/Json.h"
#include "util/Md5.h"

namespace Quorlen {

namespace {

// The host's values; the host may change them while tasks write records.
struct HostDeviceValues {
  std::mutex mutex;
  std::string osVersion;
  std::string deviceLanguage;
  std::string appName;
  std::string appVersion;
};

HostDeviceValues& hostValues() {
  static HostDeviceValues values;
  return values;
}

}  // namespace

LocalDeviceInfo::LocalDeviceInfo() { LocalDeviceInfo::refresh(); }

void LocalDeviceInfo::refresh() {
  mac_address = getMacAddressString();
  os_version.clear();  // the host's value replaces it in the JSON
  app_name = kDefaultAppName;
  device_uid = md5Hex(mac_address);  // also for an empty MAC, so there is always one
  manufacturer = kManufacturer;
  model_number.clear();
  app_version.clear();
  device_language.clear();
}

void LocalDeviceInfo::toJson(Json::Value& object) {
  jsonSetString(object, "os_type", os_type);
  jsonSetString(object, "os_version", os_version);
  jsonSetString(object, "device_uid", device_uid);
  jsonSetString(object, "model_number", model_number);
  jsonSetString(object, "manufacturer", manufacturer);
  jsonSetString(object, "mac_address", mac_address);
  jsonSetString(object, "carrier", carrier);
  jsonSetString(object, "network_country", network_country);
  jsonSetString(object, "phone_number_hash", phone_number_hash);
  jsonSetString(object, "app_version", app_version);
  jsonSetString(object, "device_language", device_language);
  jsonSetString(object, "app_name", app_name);
  jsonSetString(object, "package_name", package_name);

  HostDeviceValues& host = hostValues();
  std::lock_guard<std::mutex> lock(host.mutex);
  jsonSetString(object, "os_version", host.osVersion);
  jsonSetString(object, "device_language", host.deviceLanguage);
  jsonSetString(object, "app_name", host.appName);
  jsonSetString(object, "app_version", host.appVersion);
}

void LocalDeviceInfo::setOsInfo(const char* osVersion, const char* language) {
  HostDeviceValues& host = hostValues();
  std::lock_guard<std::mutex> lock(host.mutex);
  if (osVersion) host.osVersion = osVersion;
  if (language) host.deviceLanguage = language;
}

void LocalDeviceInfo::setAppInfo(const char* appName, const char* appVersion) {
  HostDeviceValues& host = hostValues();
  std::lock_guard<std::mutex> lock(host.mutex);
  if (appName) host.appName = appName;
  if (appVersion) host.appVersion = appVersion;
}

}  // namespace Quorlen
