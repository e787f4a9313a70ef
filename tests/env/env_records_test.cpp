/*
 * Checks the device, network and location records, and the adapter selection beneath them, with
 * values written into the test, so that the outcome does not depend on the adapters of the
 * machine. The selection tests pass hand-built adapter lists through the two steps in order: first
 * an address is picked, then the MAC is looked up by that address. The record tests fill the
 * fields by hand and compare the JSON that toJson writes. Values set by the host are static and
 * outlive a record, so the fixture clears them after each of its tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "env/LocalDeviceInfo.h"
#include "env/LocationInfo.h"
#include "env/NetworkAdapters.h"
#include "env/NetworkInfo.h"
#include "util/Md5.h"

using namespace Quorlen;

namespace {

// Adapters built here differ in the last byte of their MAC, which shows in an expected text which
// one was chosen: 0xAB gives "02:1A:2B:3C:4D:AB".
AdapterEntry adapter(const std::string& name, bool up, bool running, bool loopback,
                     std::vector<std::string> ipv4, uint8_t lastByte) {
  AdapterEntry a;
  a.name = name;
  a.up = up;
  a.running = running;
  a.loopback = loopback;
  a.ipv4 = std::move(ipv4);
  a.hasHardwareAddress = true;
  a.hardwareAddress = {0x02, 0x1a, 0x2b, 0x3c, 0x4d, lastByte};
  return a;
}

// An empty ip means that no adapter qualifies; an empty mac means that the lookup must report not
// found.
struct SelectionCase {
  const char* what;
  std::vector<AdapterEntry> adapters;
  const char* ip;
  const char* mac;
};

TEST(AdapterSelection, TakesTheFirstAddressOfAnAdapterThatIsUpRunningAndNotLoopback) {
  AdapterEntry noHardware = adapter("tun0", true, true, false, {"10.8.0.2"}, 0);
  // The address bytes stay filled in and only the flag is cleared, so the empty MAC expected below
  // shows that the flag decides, not the bytes.
  noHardware.hasHardwareAddress = false;
  const std::vector<SelectionCase> cases = {
      {"nothing at all", {}, "", ""},
      {"loopback only", {adapter("lo", true, true, true, {"127.0.0.1"}, 1)}, "", ""},
      {"down, not running, loopback skipped",
       {adapter("lo", true, true, true, {"127.0.0.1"}, 1),
        adapter("eth0", false, false, false, {"192.0.2.10"}, 2),
        adapter("eth1", true, false, false, {"192.0.2.11"}, 3),
        adapter("eth2", true, true, false, {"192.0.2.12", "192.0.2.13"}, 4)},
       "192.0.2.12",
       "02:1A:2B:3C:4D:04"},
      {"an adapter without IPv4 is passed over",
       {adapter("eth0", true, true, false, {}, 5),
        adapter("wlan0", true, true, false, {"198.51.100.7"}, 0xAB)},
       "198.51.100.7",
       "02:1A:2B:3C:4D:AB"},
      {"the adapter that holds the address first gives the MAC",
       {adapter("eth0", true, true, false, {"192.0.2.20"}, 6),
        adapter("eth1", false, true, false, {"192.0.2.21", "192.0.2.20"}, 7)},
       "192.0.2.20",
       "02:1A:2B:3C:4D:06"},
      {"a down adapter is passed over for the address",
       {adapter("eth0", false, true, false, {"192.0.2.30"}, 8),
        adapter("eth1", true, true, false, {"192.0.2.31", "192.0.2.30"}, 9)},
       "192.0.2.31",
       "02:1A:2B:3C:4D:09"},
      {"address of an adapter that has no hardware address", {noHardware}, "10.8.0.2", ""},
  };
  for (const SelectionCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string ip = selectIpv4Address(c.adapters);
    EXPECT_EQ(ip, c.ip);
    // Starts non-zero so that the zeroing expected after a failed lookup can be told from an
    // untouched buffer.
    uint8_t mac[6] = {1, 1, 1, 1, 1, 1};
    const int found = selectMacAddress(c.adapters, ip, mac);
    EXPECT_EQ(found == 0 ? formatMacAddress(mac) : std::string(), c.mac);
    if (found != 0) {
      for (uint8_t b : mac) EXPECT_EQ(b, 0) << "the output is zeroed";
    }
  }
}

TEST(AdapterSelection, MacIsNotFoundWhenTheAddressIsOnlyASecondAddress) {
  const std::vector<AdapterEntry> adapters = {
      adapter("eth0", true, true, false, {"192.0.2.1", "192.0.2.2"}, 1)};
  uint8_t mac[6];
  EXPECT_EQ(selectMacAddress(adapters, "192.0.2.2", mac), -1);
  EXPECT_EQ(selectMacAddress(adapters, "192.0.2.1", mac), 0);
  EXPECT_EQ(selectMacAddress(adapters, "", mac), -1);
}

// Both formats keep leading zeros, so 0x0a becomes "0A" or "0a". Six zero bytes are still printed
// as a MAC, but as a BSSID they give an empty text.
TEST(AddressFormats, MacIsUppercaseAndBssidLowercaseWithZeroMeaningNone) {
  const uint8_t bytes[6] = {0x00, 0x0a, 0xf0, 0x5B, 0xc3, 0xff};
  EXPECT_EQ(formatMacAddress(bytes), "00:0A:F0:5B:C3:FF");
  EXPECT_EQ(formatBssid(bytes), "00:0a:f0:5b:c3:ff");
  const uint8_t zero[6] = {0, 0, 0, 0, 0, 0};
  EXPECT_EQ(formatMacAddress(zero), "00:00:00:00:00:00");
  EXPECT_EQ(formatBssid(zero), "");
}

class HostValuesTest : public testing::Test {
 protected:
  // Empty texts and 0.0 count as not set. Without this reset a later test in the same process
  // would find host values where it expects defaults or absent keys.
  void TearDown() override {
    LocalDeviceInfo::setOsInfo("", "");
    LocalDeviceInfo::setAppInfo("", "");
    LocationInfo::setHostLocation(0.0, 0.0);
  }
};

TEST_F(HostValuesTest, DeviceRecordWritesItsKeysAndTheHostValuesWin) {
  LocalDeviceInfo device;
  // Replaces what the constructor gathered from the machine; the uid is set to match, as the
  // digest of the MAC text.
  device.mac_address = "02:00:00:00:00:01";
  device.device_uid = md5Hex(device.mac_address);
  Json::Value body;
  body["device_uid"] = "caller's";  // a record overwrites the caller's key
  body["other"] = 1;                // and leaves the others alone
  device.toJson(body);
  EXPECT_EQ(body["os_type"].asString(), "windows");
  EXPECT_EQ(body["manufacturer"].asString(), "Microsoft");
  EXPECT_EQ(body["app_name"].asString(), "Tundrel");
  EXPECT_EQ(body["device_uid"].asString(), md5Hex("02:00:00:00:00:01"));
  EXPECT_EQ(body["mac_address"].asString(), "02:00:00:00:00:01");
  EXPECT_EQ(body["other"].asInt(), 1);
  // With no host values set, these keys are left out rather than written as empty texts.
  for (const char* absent : {"os_version", "device_language", "app_version", "model_number",
                             "carrier", "network_country", "phone_number_hash", "package_name"})
    EXPECT_FALSE(body.isMember(absent)) << absent;

  LocalDeviceInfo::setOsInfo("10.0.19045", "de-CH");
  LocalDeviceInfo::setAppInfo("Quorlen Desktop", "3.2.1");
  Json::Value hosted;
  LocalDeviceInfo().toJson(hosted);
  EXPECT_EQ(hosted["os_version"].asString(), "10.0.19045");
  EXPECT_EQ(hosted["device_language"].asString(), "de-CH");
  EXPECT_EQ(hosted["app_name"].asString(), "Quorlen Desktop");
  EXPECT_EQ(hosted["app_version"].asString(), "3.2.1");

  // An empty name brings the default back; a null version leaves the version as it was.
  LocalDeviceInfo::setAppInfo("", nullptr);
  // Each argument is handled by itself: the null version keeps "10.0.19045" while the language
  // changes from "de-CH" to "fr".
  LocalDeviceInfo::setOsInfo(nullptr, "fr");
  Json::Value later;
  LocalDeviceInfo().toJson(later);
  EXPECT_EQ(later["app_name"].asString(), "Tundrel");
  EXPECT_EQ(later["app_version"].asString(), "3.2.1");
  EXPECT_EQ(later["os_version"].asString(), "10.0.19045");
  EXPECT_EQ(later["device_language"].asString(), "fr");
}

TEST_F(HostValuesTest, NetworkRecordAlwaysWritesTheListenPort) {
  NetworkInfo network;
  network.device_ip.clear();
  network.bssid.clear();
  network.network_type = "ethernet";
  network.listen_port = 0;
  Json::Value body;
  network.toJson(body);
  EXPECT_EQ(body["os_type"].asString(), "windows");
  EXPECT_EQ(body["network_type"].asString(), "ethernet");
  EXPECT_FALSE(body.isMember("device_ip"));
  EXPECT_FALSE(body.isMember("bssid"));
  // The type check comes first because a missing key reads as null, and asInt turns null into 0,
  // which would satisfy the next comparison.
  ASSERT_TRUE(body["listen_port"].isInt());
  EXPECT_EQ(body["listen_port"].asInt(), 0);

  network.device_ip = "192.0.2.5";
  network.bssid = "aa:bb:cc:dd:ee:ff";
  network.network_type = "wifi";
  network.listen_port = 8080;
  // Writes into the same body again, so the port must replace the 0 already there.
  network.toJson(body);
  EXPECT_EQ(body["device_ip"].asString(), "192.0.2.5");
  EXPECT_EQ(body["bssid"].asString(), "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(body["network_type"].asString(), "wifi");
  EXPECT_EQ(body["listen_port"].asInt(), 8080);
}

TEST_F(HostValuesTest, LocationWritesOnlyValuesThatAreSetAndTheHostsWin) {
  struct Case {
    double ownLat, ownLon, hostLat, hostLon;
    const char* expected;  // compact JSON of what is written
  };
  const Case cases[] = {
      {0.0, 0.0, 0.0, 0.0, "{}"},
      {0.0, 0.0, 0.0, 8.5, R"({"longitude":8.5})"},
      {0.0, 0.0, 47.25, 8.5, R"({"latitude":47.25,"longitude":8.5})"},
      {1.5, 2.5, 0.0, 0.0, R"({"latitude":1.5,"longitude":2.5})"},
      {1.5, 2.5, -33.75, 0.0, R"({"latitude":-33.75,"longitude":2.5})"},
  };
  for (const Case& c : cases) {
    // Sets both host values for each row, zeros included, so nothing carries over from the row
    // before.
    LocationInfo::setHostLocation(c.hostLat, c.hostLon);
    LocationInfo location;
    location.latitude = c.ownLat;
    location.longitude = c.ownLon;
    // Starts as an empty object because a default value is null and would print as "null" instead
    // of "{}" when nothing is written.
    Json::Value body(Json::objectValue);
    location.toJson(body);
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    EXPECT_EQ(Json::writeString(builder, body), c.expected)
        << "own " << c.ownLat << "," << c.ownLon << " host " << c.hostLat << "," << c.hostLon;
    EXPECT_FALSE(body.isMember("os_type"));
  }
}

}  // namespace
