#include "env/LocationInfo.h"

#include <mutex>

namespace Quorlen {

namespace {

struct HostLocation {
  std::mutex mutex;
  double latitude = 0.0;
  double longitude = 0.0;
};

HostLocation& hostLocation() {
  static HostLocation location;
  return location;
}

}  // namespace

void LocationInfo::toJson(Json::Value& object) {
  if (latitude != 0.0) object["latitude"] = latitude;
  if (longitude != 0.0) object["longitude"] = longitude;
  HostLocation& host = hostLocation();
  std::lock_guard<std::mutex> lock(host.mutex);
  if (host.latitude != 0.0) object["latitude"] = host.latitude;
  if (host.longitude != 0.0) object["longitude"] = host.longitude;
}

void LocationInfo::setHostLocation(double latitude, double longitude) {
  HostLocation& host = hostLocation();
  std::lock_guard<std::mutex> lock(host.mutex);
  host.latitude = latitude;
  host.longitude = longitude;
}

}  // namespace Quorlen
