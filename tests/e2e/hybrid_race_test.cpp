// The hybrid upload races its two roads, the relay road through the relay
// server and the direct road to the receiving engine, at the same time. The
// stand-in decides per road whether it gets a transport, fails part-way or is
// slow; the receiver is a second engine, and what arrives is compared by
// SHA-256 with what was sent.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "EndToEnd.h"
#include "util/Json.h"

namespace QuorlenTest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The relay road's limit while the direct road moves data, in bytes per second.
constexpr double kRelayLimit = 102400;

// One mode step of the uploader, as the stand-in received it.
struct Step {
  bool direct;
  std::string state;
  long long time;  // wall-clock ms
};

class HybridRace : public EndToEnd {
 protected:
  // One file of `bytes`, sent by a hybrid upload; returns the key. The direct
  // road has the uploader active by default: a road that the stand-in cuts or
  // slows is then cut or slowed for the uploader itself, which a passive
  // uploader, writing into the sockets' buffers ahead of the stand-in, would
  // not notice.
  std::string startHybrid(uint64_t bytes, const std::string& hybrid,
                          std::vector<std::string> options = {},
                          const std::string& directWay = "receiver_passive") {
    configure(R"({"relayIdleMs":3000,"directWay":")" + directWay + R"(","hybrid":)" + hybrid + "}");
    writeSeededFile(dir / "src/race.bin", bytes, 31);
    options.insert(options.end(), {"--mode", "hybrid"});
    upload = startUpload({dir / "src/race.bin"}, options);
    return keyOf(*upload);
  }

  std::vector<Step> uploaderSteps() {
    std::vector<Step> steps;
    for (const Json::Value& r : standin.requests("/relay/send")) {
      Json::Value body;
      if (!Quorlen::jsonParse(r["body"].asString(), body)) continue;
      steps.push_back(
          {body["mode"].asString() == "direct", body["state"].asString(), r["time"].asInt64()});
    }
    return steps;
  }
  std::vector<std::string> statesOf(bool direct) {
    std::vector<std::string> states;
    for (const Step& s : uploaderSteps())
      if (s.direct == direct) states.push_back(s.state);
    return states;
  }
  // The time of the uploader's last step of that word on that road; -1 when none.
  long long timeOf(bool direct, const std::string& state) {
    long long at = -1;
    for (const Step& s : uploaderSteps())
      if (s.direct == direct && s.state == state) at = s.time;
    return at;
  }

  Json::Value traffic(const std::string& key) { return standin.control("GET", "traffic/" + key); }

  // A whole race that must deliver: the upload, a receiver, both sides
  // successful and the file arrived as it was sent. Returns the roads' traffic.
  Json::Value raceToArrival(uint64_t bytes, const std::string& hybrid,
                            const std::vector<std::string>& options = {},
                            const std::string& directWay = "receiver_passive") {
    const std::string key = startHybrid(bytes, hybrid, options, directWay);
    if (key.empty()) return Json::Value();
    auto download = startDownload(key, dir / "dst");
    expectFinished(*download, "FINISHED_SUCCESS");
    expectFinished(*upload, "FINISHED_SUCCESS");
    expectReceivedAsSent(*upload, dir / "dst");
    EXPECT_TRUE(fs::exists(dir / "dst/race.bin")) << download->diagnostics();
    return traffic(key);
  }

  bool hasAnalytics(const DriverProcess& driver, const std::string& event) {
    for (const std::string& line : driver.lines())
      if (line.rfind("analytics hybrid " + event + " ", 0) == 0) return true;
    return false;
  }

  std::unique_ptr<DriverProcess> upload;
};

TEST_F(HybridRace, TheDirectRoadWinsWhileTheRelayRoadStillRuns) {
  const uint64_t bytes = 6000000;
  const Json::Value moved =
      raceToArrival(bytes, R"({"relay":{"rate":200000}})", {}, "uploader_passive");

  // The relay road was cancelled before it had sent the file; the run counts
  // as a success all the same.
  EXPECT_LT(moved["relay"]["bytes"].asUInt64(), bytes);
  const auto relay = statesOf(false);
  ASSERT_FALSE(relay.empty());
  EXPECT_EQ(relay.back(), "cancel");
  EXPECT_EQ(statesOf(true).back(), "complete");
  EXPECT_TRUE(hasAnalytics(*upload, "transfer_success")) << upload->diagnostics();
  EXPECT_FALSE(hasAnalytics(*upload, "transfer_cancel")) << upload->diagnostics();
}

TEST_F(HybridRace, TheRelayRoadWinsAndTheDirectRoadWithoutATransportIsCancelled) {
  raceToArrival(3000000, R"({"direct":{"transport":false}})");

  EXPECT_EQ(statesOf(true), (std::vector<std::string>{"transfer", "cancel"}));
  EXPECT_EQ(statesOf(false).back(), "complete");
  // The direct road got its grace of three seconds after the relay road's
  // success; then the race gave it up (the step of its cancel follows once the
  // held request has ended, within a second more).
  const long long relayDone = timeOf(false, "complete");
  const long long directCancel = timeOf(true, "cancel");
  ASSERT_GT(relayDone, 0);
  ASSERT_GT(directCancel, 0);
  EXPECT_GE(directCancel - relayDone, 3000);
  EXPECT_LE(directCancel - relayDone, 5500);
}

TEST_F(HybridRace, TheRelayRoadWinsAfterTheDirectRoadFailedPartWay) {
  const uint64_t bytes = 3000000;
  const Json::Value moved =
      raceToArrival(bytes, R"({"relay":{"rate":400000},"direct":{"failAfterBytes":300000}})");

  // The direct road had a transport and moved data before it failed.
  EXPECT_GT(moved["direct"]["bytes"].asUInt64(), 0u);
  EXPECT_LT(moved["direct"]["bytes"].asUInt64(), bytes);
  EXPECT_EQ(statesOf(true), (std::vector<std::string>{"transfer", "fail"}));
  EXPECT_EQ(statesOf(false).back(), "complete");
}

TEST_F(HybridRace, TheDirectRoadWinsAfterTheRelayRoadFailed) {
  const uint64_t bytes = 4000000;
  const Json::Value moved = raceToArrival(
      bytes,
      R"({"relay":{"waitForOtherRoad":true,"failAfterBytes":100000},"direct":{"rate":1000000}})");

  EXPECT_EQ(statesOf(false), (std::vector<std::string>{"transfer", "fail"}));
  EXPECT_EQ(statesOf(true).back(), "complete");
  EXPECT_GT(moved["relay"]["bytes"].asUInt64(), 0u);
  EXPECT_EQ(moved["direct"]["bytes"].asUInt64(), bytes);
}

TEST_F(HybridRace, BothRoadsFail) {
  const std::string key =
      startHybrid(4000000, R"({"relay":{"waitForOtherRoad":true,"failAfterBytes":100000},)"
                           R"("direct":{"rate":1000000,"failAfterBytes":300000}})");
  ASSERT_FALSE(key.empty());
  auto download = startDownload(key, dir / "dst");
  expectFinished(*upload, "FINISHED_ERROR");
  expectFinished(*download, "FINISHED_ERROR");
  EXPECT_EQ(statesOf(false).back(), "fail");
  EXPECT_EQ(statesOf(true).back(), "fail");
  EXPECT_FALSE(fs::exists(dir / "dst/race.bin"));
}

TEST_F(HybridRace, ACancelDuringTheRaceEndsBothRoadsFirst) {
  const std::string key =
      startHybrid(8000000, R"({"relay":{"rate":200000},"direct":{"rate":500000}})");
  ASSERT_FALSE(key.empty());
  auto download = startDownload(key, dir / "dst");
  // Both roads move data when the host cancels.
  bool bothMoving = false;
  for (int i = 0; i < 300 && !bothMoving; ++i) {
    const Json::Value moved = traffic(key);
    bothMoving = moved["relay"]["bytes"].asUInt64() > 0 && moved["direct"]["bytes"].asUInt64() > 0;
    if (!bothMoving) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(bothMoving) << upload->diagnostics();
  const auto canceled = std::chrono::steady_clock::now();
  upload->signal(SIGUSR1);
  expectFinished(*upload, "FINISHED_CANCEL", 60s);
  EXPECT_LT(std::chrono::steady_clock::now() - canceled, 10s);
  expectFinished(*download, "FINISHED_CANCEL", 60s);

  // Each road told its server, and both did so before the task finished: no
  // step came after it, and no thread of the race was left behind.
  EXPECT_EQ(statesOf(false).back(), "cancel");
  EXPECT_EQ(statesOf(true).back(), "cancel");
  const Json::Value result = upload->result();
  const long long finishedAt = result["finished_wall_ms"].asInt64();
  ASSERT_GT(finishedAt, 0) << upload->diagnostics();
  for (const Step& s : uploaderSteps())
    EXPECT_LE(s.time, finishedAt) << (s.direct ? "direct " : "relay ") << s.state;
  EXPECT_EQ(result["threads_left"].asInt64(), result["threads_at_start"].asInt64())
      << upload->diagnostics();
  EXPECT_FALSE(fs::exists(dir / "dst/race.bin"));
}

TEST_F(HybridRace, AMobileNetworkTakesTheRelayRoadAlone) {
  // The receiver tries the direct road first: the stand-in tells it after a
  // second that nobody comes.
  configure(R"({"holdMs":1000})");
  const Json::Value moved = raceToArrival(2000000, "{}", {"--network-type", "mobile"});
  EXPECT_TRUE(statesOf(true).empty()) << "the direct road stepped";
  EXPECT_EQ(statesOf(false).back(), "complete");
  EXPECT_EQ(moved["relay"]["bytes"].asUInt64(), 2000000u);
}

// While the direct road moves data, the relay road goes at its limit: its
// rate, taken from the bytes that reached the relay server, stays within a
// fifth of 102400 bytes per second.
TEST_F(HybridRace, TheRelayRoadKeepsToItsLimitWhileTheDirectRoadMoves) {
  const Json::Value moved =
      raceToArrival(8000000, R"({"relay":{"waitForOtherRoad":true},"direct":{"rate":800000}})");
  const Json::Value& relay = moved["relay"]["samples"];
  const Json::Value& direct = moved["direct"]["samples"];
  ASSERT_GT(relay.size(), 2u);
  ASSERT_GT(direct.size(), 2u);
  // The window: from a second after the relay road's first byte (its first
  // block passes at once) until half a second before the direct road's last.
  const long long from = relay[0][0].asInt64() + 1000;
  const long long to = direct[direct.size() - 1][0].asInt64() - 500;
  ASSERT_GE(to - from, 3000) << "the direct road ran too briefly to measure";
  const Json::Value* first = nullptr;
  const Json::Value* last = nullptr;
  for (const Json::Value& sample : relay) {
    const long long at = sample[0].asInt64();
    if (at >= from && first == nullptr) first = &sample;
    if (at <= to) last = &sample;
  }
  ASSERT_TRUE(first != nullptr && last != nullptr && first != last);
  const double seconds = ((*last)[0].asInt64() - (*first)[0].asInt64()) / 1000.0;
  const double rate = ((*last)[1].asDouble() - (*first)[1].asDouble()) / seconds;
  RecordProperty("relay_bytes_per_second", std::to_string(static_cast<long>(rate)));
  EXPECT_NEAR(rate, kRelayLimit, kRelayLimit / 5) << "over " << seconds << " s";
}

}  // namespace
}  // namespace QuorlenTest
