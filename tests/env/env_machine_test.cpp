// The device and network records on this machine, checked against what the
// kernel tells through other roads (ip, /sys/class/net, SIOCGIFFLAGS, md5sum),
// and against an adapter the test makes in a namespace of its own. Nothing is
// sent anywhere.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "TempDir.h"
#include "env/LocalDeviceInfo.h"
#include "env/NetworkAdapters.h"
#include "env/NetworkInfo.h"
#include "transfer/HttpServer.h"
#include "util/Md5.h"

using namespace Quorlen;

// The namespace variant compiles this file under a suite name of its own.
#ifndef MACHINE_SUITE
#define MACHINE_SUITE MachineRecords
#endif

namespace {

std::string commandOutput(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

short interfaceFlags(const std::string& name) {
  const int sock = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq request;
  std::memset(&request, 0, sizeof request);
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  short flags = 0;
  if (ioctl(sock, SIOCGIFFLAGS, &request) == 0) flags = request.ifr_flags;
  close(sock);
  return flags;
}

struct Expected {
  std::string ip;
  std::string mac;  // uppercase, or empty
};

// The first IPv4 address of an interface that is up, running and not loopback,
// and the hardware address of the interface that holds it first.
Expected expectedFromIp() {
  Expected e;
  std::istringstream lines(commandOutput("ip -o -4 addr show 2>/dev/null"));
  std::string line;
  std::vector<std::string> seen;  // interfaces whose first address is passed
  while (std::getline(lines, line)) {
    // "2: eth0    inet 192.0.2.5/24 brd ... scope global eth0 ..."
    std::istringstream words(line);
    std::string index, name, family, cidr;
    words >> index >> name >> family >> cidr;
    if (family != "inet") continue;
    const std::string ip = cidr.substr(0, cidr.find('/'));
    const bool firstOfInterface = std::find(seen.begin(), seen.end(), name) == seen.end();
    seen.push_back(name);
    const short flags = interfaceFlags(name);
    if (!(flags & IFF_UP) || !(flags & IFF_RUNNING) || (flags & IFF_LOOPBACK)) continue;
    e.ip = ip;
    if (firstOfInterface) {
      std::ifstream in("/sys/class/net/" + name + "/address");
      std::string mac;
      in >> mac;
      for (char& c : mac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (mac.size() == 17) e.mac = mac;
    }
    break;
  }
  return e;
}

// Six two-digit hexadecimal numbers joined by colons, in the given letter case.
bool isAddressText(const std::string& text, bool upper) {
  if (text.size() != 17) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i % 3 == 2) {
      if (c != ':') return false;
    } else if (!std::isdigit(static_cast<unsigned char>(c)) &&
               !(upper ? (c >= 'A' && c <= 'F') : (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool hasWirelessInterface() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net", ec))
    if (std::filesystem::exists(entry.path() / "wireless")) return true;
  return false;
}

TEST(MACHINE_SUITE, NetworkRecordMatchesTheMachine) {
  const Expected expected = expectedFromIp();
  NetworkInfo network;
  EXPECT_EQ(network.device_ip, expected.ip);
  if (!network.device_ip.empty()) {
    in_addr parsed;
    EXPECT_EQ(inet_pton(AF_INET, network.device_ip.c_str(), &parsed), 1) << network.device_ip;
  }
  EXPECT_EQ(network.listen_port, HttpServer::listenPort());
  EXPECT_EQ(network.listen_port, 0) << "the local server was never started here";
  if (!hasWirelessInterface()) {
    EXPECT_EQ(network.network_type, "ethernet");
    EXPECT_EQ(network.bssid, "");
  } else {
    EXPECT_EQ(network.network_type, network.bssid.empty() ? "ethernet" : "wifi");
    if (!network.bssid.empty()) {
      EXPECT_TRUE(isAddressText(network.bssid, false)) << network.bssid;
    }
  }
  Json::Value body;
  network.toJson(body);
  EXPECT_EQ(body.isMember("device_ip"), !expected.ip.empty());
  EXPECT_EQ(body["network_type"].asString(), network.network_type);
}

// The MD5 digest of the text in hexadecimal, by the system's md5sum.
std::string md5sumOf(const std::string& text) {
  const std::string out = commandOutput("printf %s '" + text + "' | md5sum");
  return out.substr(0, out.find(' '));
}

TEST(MACHINE_SUITE, DeviceRecordCarriesTheMacAndItsDigest) {
  const Expected expected = expectedFromIp();
  LocalDeviceInfo device;
  EXPECT_EQ(device.mac_address, expected.mac);
  if (!device.mac_address.empty()) {
    EXPECT_TRUE(isAddressText(device.mac_address, true)) << device.mac_address;
  }
  EXPECT_EQ(device.device_uid, md5sumOf(expected.mac));
  Json::Value body;
  device.toJson(body);
  EXPECT_EQ(body["device_uid"].asString(), md5sumOf(expected.mac))
      << "always sent, even without MAC";
  EXPECT_EQ(body.isMember("mac_address"), !expected.mac.empty());
  EXPECT_EQ(body["os_type"].asString(), "windows");
  EXPECT_EQ(body["manufacturer"].asString(), "Microsoft");
  EXPECT_EQ(body["app_name"].asString(), "Tundrel");
  EXPECT_FALSE(body.isMember("os_version"));

  // The host's values win over what the record gathered.
  LocalDeviceInfo::setOsInfo("6.1", "ja");
  LocalDeviceInfo::setAppInfo("Host App", "9.9");
  Json::Value hosted;
  LocalDeviceInfo().toJson(hosted);
  EXPECT_EQ(hosted["os_version"].asString(), "6.1");
  EXPECT_EQ(hosted["device_language"].asString(), "ja");
  EXPECT_EQ(hosted["app_name"].asString(), "Host App");
  EXPECT_EQ(hosted["app_version"].asString(), "9.9");
  EXPECT_EQ(hosted["device_uid"].asString(), device.device_uid);
  LocalDeviceInfo::setOsInfo("", "");
  LocalDeviceInfo::setAppInfo("", "");
}

TEST(MACHINE_SUITE, MacQueryGivesTheBytesTheKernelHolds) {
  const Expected expected = expectedFromIp();
  uint8_t mac[6] = {1, 1, 1, 1, 1, 1};
  const int found = macAddressForIp(mac);
  EXPECT_EQ(getMacAddressString(), expected.mac);
  EXPECT_EQ(localIpv4Address(), expected.ip);
  if (expected.mac.empty()) {
    EXPECT_EQ(found, -1);
    return;
  }
  ASSERT_EQ(found, 0);
  unsigned kernel[6];
  ASSERT_EQ(std::sscanf(expected.mac.c_str(), "%x:%x:%x:%x:%x:%x", &kernel[0], &kernel[1],
                        &kernel[2], &kernel[3], &kernel[4], &kernel[5]),
            6);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(mac[i], kernel[i]) << "byte " << i;
}

// An adapter whose MAC and address the test chooses, in a network namespace
// of its own (made on a thread of its own, so that nothing else of the
// process sees it): the records give the MAC text and the device uid worked
// out beforehand, not by the engine's own formulas. An adapter that is down
// comes first and holds an address too: it is passed over.
TEST(MACHINE_SUITE, KnownAdapterGivesKnownMacTextAndUid) {
  struct Seen {
    std::string skipped;
    std::string ip, mac, uid, macString, bodyUid;
  } seen;
  std::thread inNamespace([&seen] {
    if (unshare(CLONE_NEWNET) != 0) {
      seen.skipped = std::string("no network namespace: ") + std::strerror(errno);
      return;
    }
    const int made = std::system(
        "ip link add qd0 type veth peer name qd1 && ip addr add 198.51.100.9/24 dev qd0 && "
        "ip link add q0 type veth peer name q1 && ip link set q0 address 02:0a:f0:5b:c3:ff && "
        "ip addr add 192.0.2.5/24 dev q0 && ip link set q1 up && ip link set q0 up");
    if (made != 0) {
      seen.skipped = "no veth adapters here";
      return;
    }
    for (int i = 0; i < 200; ++i) {
      if (interfaceFlags("q0") & IFF_RUNNING) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    NetworkInfo network;
    LocalDeviceInfo device;
    seen.ip = network.device_ip;
    seen.mac = device.mac_address;
    seen.uid = device.device_uid;
    seen.macString = getMacAddressString();
    Json::Value body;
    device.toJson(body);
    seen.bodyUid = body["device_uid"].asString();
  });
  inNamespace.join();
  if (!seen.skipped.empty()) GTEST_SKIP() << seen.skipped;
  EXPECT_EQ(seen.ip, "192.0.2.5");
  EXPECT_EQ(seen.mac, "02:0A:F0:5B:C3:FF");
  EXPECT_EQ(seen.macString, "02:0A:F0:5B:C3:FF");
  EXPECT_EQ(seen.uid, "edd53b4794b4e04c563811fe5b2330a7");
  EXPECT_EQ(seen.bodyUid, "edd53b4794b4e04c563811fe5b2330a7");
}

}  // namespace
