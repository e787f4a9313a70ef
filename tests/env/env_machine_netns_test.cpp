// The machine records in a network namespace that holds only loopback: no
// device address, no MAC, the device uid the digest of the empty text.
#define MACHINE_SUITE MachineRecordsLoopbackOnly
#include "env_machine_test.cpp"

namespace {

TEST(MachineRecordsLoopbackOnly, NoAdapterGivesNoAddressNoMacAndTheEmptyDigest) {
  // Where the machine cannot make namespaces the case runs outside one.
  const std::string links = commandOutput("ip -o link 2>/dev/null");
  if (std::count(links.begin(), links.end(), '\n') != 1)
    GTEST_SKIP() << "not in a namespace with loopback alone";
  NetworkInfo network;
  EXPECT_EQ(network.device_ip, "");
  EXPECT_EQ(network.network_type, "ethernet");
  LocalDeviceInfo device;
  EXPECT_EQ(device.mac_address, "");
  EXPECT_EQ(device.device_uid, md5Hex(""));
  Json::Value body;
  device.toJson(body);
  EXPECT_FALSE(body.isMember("mac_address"));
  EXPECT_EQ(body["device_uid"].asString(), "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace
