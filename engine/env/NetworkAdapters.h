// The adapter queries behind the device and network records: the device's
// IPv4 address, the MAC address of the adapter that holds it, and the BSSID of
// the connected Wi-Fi network. None of them fails loudly: a failed query gives
// an empty text (or -1).
//
// The selection rules work on a snapshot of the adapters, so that they can be
// reasoned about (and tested) apart from the system calls that fill it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace Quorlen {

struct AdapterEntry {
  std::string name;
  bool up = false;
  bool running = false;
  bool loopback = false;
  std::vector<std::string> ipv4;  // dotted, in the order the system lists them
  bool hasHardwareAddress = false;
  std::array<uint8_t, 6> hardwareAddress{};
};

// The adapters as getifaddrs lists them, in its order.
std::vector<AdapterEntry> readAdapters();

// The first IPv4 address of an adapter that is up, running and not loopback.
std::string selectIpv4Address(const std::vector<AdapterEntry>& adapters);
// The hardware address of the first adapter whose first IPv4 address is `ip`
// exactly: 0 found, -1 not found (an empty `ip` is never found).
int selectMacAddress(const std::vector<AdapterEntry>& adapters, const std::string& ip,
                     uint8_t out[6]);
// "AA:BB:CC:DD:EE:FF": two uppercase hex digits per byte.
std::string formatMacAddress(const uint8_t bytes[6]);
// "aa:bb:cc:dd:ee:ff"; empty for the all-zero address, which means no connection.
std::string formatBssid(const uint8_t bytes[6]);

std::string localIpv4Address();
int macAddressForIp(uint8_t out[6]);
std::string getMacAddressString();
// The BSSID of the first wireless interface that is up and associated; empty
// when there is none.
std::string wifiBssid();

}  // namespace Quorlen
