#include "env/NetworkInfo.h"

#include "env/NetworkAdapters.h"
#include "transfer/HttpServer.h"
#include "util/Json.h"

namespace Quorlen {

NetworkInfo::NetworkInfo() { NetworkInfo::refresh(); }

void NetworkInfo::refresh() {
  device_ip = localIpv4Address();
  bssid = wifiBssid();
  network_type = bssid.empty() ? "ethernet" : "wifi";
  listen_port = HttpServer::listenPort();
}

void NetworkInfo::toJson(Json::Value& object) {
  jsonSetString(object, "os_type", os_type);
  jsonSetString(object, "network_type", network_type);
  jsonSetString(object, "device_ip", device_ip);
  jsonSetString(object, "bssid", bssid);
  object["listen_port"] = listen_port;
}

}  // namespace Quorlen
