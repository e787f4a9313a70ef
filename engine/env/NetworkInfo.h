// The network record of the nearby and mode requests: network type, device
// address, Wi-Fi BSSID and the local HTTP server's listen port.
#pragma once

#include <string>

#include "env/BaseInfo.h"

namespace Quorlen {

class NetworkInfo : public BaseInfo {
 public:
  NetworkInfo();

  void refresh() override;
  void toJson(Json::Value& object) override;

  std::string network_type;  // "wifi" or "ethernet", never anything else
  std::string device_ip;     // dotted IPv4, or empty
  std::string bssid;         // "aa:bb:cc:dd:ee:ff", or empty
  int listen_port = 0;
};

}  // namespace Quorlen
