// The location record of the nearby requests: the host's latitude and
// longitude. 0.0 means no value.
#pragma once

#include "env/BaseInfo.h"

namespace Quorlen {

class LocationInfo : public BaseInfo {
 public:
  LocationInfo() = default;

  void refresh() override {}
  void toJson(Json::Value& object) override;

  // The host's location for every later record; stored unchanged. Any thread may call it.
  static void setHostLocation(double latitude, double longitude);

  double latitude = 0.0;
  double longitude = 0.0;
};

}  // namespace Quorlen
