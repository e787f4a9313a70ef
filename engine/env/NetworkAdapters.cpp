#include "env/NetworkAdapters.h"

// net/if.h before the kernel headers, which then leave out what it declares.
#include <net/if.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <linux/wireless.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <boost/format.hpp>

namespace Quorlen {

namespace {

AdapterEntry& entryFor(std::vector<AdapterEntry>& adapters, const char* name) {
  for (AdapterEntry& entry : adapters)
    if (entry.name == name) return entry;
  adapters.emplace_back();
  adapters.back().name = name;
  return adapters.back();
}

bool allBytesAre(const uint8_t bytes[6], uint8_t value) {
  for (int i = 0; i < 6; ++i)
    if (bytes[i] != value) return false;
  return true;
}

// The BSSID of one interface through the wireless extensions; empty when it is
// not wireless or not associated.
std::string interfaceBssid(int sock, const std::string& name) {
  if (name.size() >= IFNAMSIZ) return std::string();
  iwreq request;
  std::memset(&request, 0, sizeof request);
  std::memcpy(request.ifr_name, name.c_str(), name.size());
  if (ioctl(sock, SIOCGIWNAME, &request) != 0) return std::string();  // not wireless
  std::memset(&request.u, 0, sizeof request.u);
  if (ioctl(sock, SIOCGIWAP, &request) != 0) return std::string();
  uint8_t bytes[6];
  std::memcpy(bytes, request.u.ap_addr.sa_data, 6);
  // Drivers report an unassociated interface with one of these markers.
  if (allBytesAre(bytes, 0xFF) || allBytesAre(bytes, 0x44)) return std::string();
  return formatBssid(bytes);
}

}  // namespace

std::vector<AdapterEntry> readAdapters() {
  std::vector<AdapterEntry> adapters;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    std::fputs("getifaddrs() failed...", stderr);
    return adapters;
  }
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    AdapterEntry& entry = entryFor(adapters, it->ifa_name);
    entry.up = (it->ifa_flags & IFF_UP) != 0;
    entry.running = (it->ifa_flags & IFF_RUNNING) != 0;
    entry.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    if (it->ifa_addr == nullptr) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      char text[INET_ADDRSTRLEN] = {0};
      const auto* address = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr && text[0] != 0)
        entry.ipv4.push_back(text);
    } else if (it->ifa_addr->sa_family == AF_PACKET) {
      const auto* link = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
      if (link->sll_halen >= 6) {
        entry.hasHardwareAddress = true;
        std::memcpy(entry.hardwareAddress.data(), link->sll_addr, 6);
      }
    }
  }
  freeifaddrs(list);
  return adapters;
}

std::string selectIpv4Address(const std::vector<AdapterEntry>& adapters) {
  for (const AdapterEntry& entry : adapters) {
    if (!entry.up || !entry.running || entry.loopback) continue;
    for (const std::string& ip : entry.ipv4)
      if (!ip.empty()) return ip;
  }
  return std::string();
}

int selectMacAddress(const std::vector<AdapterEntry>& adapters, const std::string& ip,
                     uint8_t out[6]) {
  std::memset(out, 0, 6);
  if (ip.empty()) return -1;
  for (const AdapterEntry& entry : adapters) {
    // Only the first address of each adapter counts.
    if (entry.ipv4.empty() || entry.ipv4.front() != ip) continue;
    if (!entry.hasHardwareAddress) return -1;
    std::memcpy(out, entry.hardwareAddress.data(), 6);
    return 0;
  }
  return -1;
}

std::string formatMacAddress(const uint8_t bytes[6]) {
  return (boost::format("%1$02X:%2$02X:%3$02X:%4$02X:%5$02X:%6$02X") % unsigned(bytes[0]) %
          unsigned(bytes[1]) % unsigned(bytes[2]) % unsigned(bytes[3]) % unsigned(bytes[4]) %
          unsigned(bytes[5]))
      .str();
}

std::string formatBssid(const uint8_t bytes[6]) {
  if (allBytesAre(bytes, 0)) return std::string();
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2],
                bytes[3], bytes[4], bytes[5]);
  return text;
}

std::string localIpv4Address() { return selectIpv4Address(readAdapters()); }

int macAddressForIp(uint8_t out[6]) {
  std::memset(out, 0, 6);
  const std::string ip = localIpv4Address();
  return selectMacAddress(readAdapters(), ip, out);
}

std::string getMacAddressString() {
  uint8_t bytes[6];
  if (macAddressForIp(bytes) != 0) return std::string();
  return formatMacAddress(bytes);
}

std::string wifiBssid() {
  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return std::string();
  std::string bssid;
  for (const AdapterEntry& entry : readAdapters()) {
    if (!entry.up) continue;
    bssid = interfaceBssid(sock, entry.name);
    if (!bssid.empty()) break;
  }
  close(sock);
  return bssid;
}

}  // namespace Quorlen
