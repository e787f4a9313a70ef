// Publishing this device as nearby, searching for devices near it, and
// withdrawing it.
#include <gtest/gtest.h>

#include "OpsTestUtil.h"
#include "ScriptedServer.h"
#include "env/LocationInfo.h"
#include "ops/CloseNearbyTask.h"
#include "task/DeviceInfo.h"
#include "ops/PublishNearbyTask.h"
#include "ops/SearchNearbyTask.h"

using namespace Quorlen;
using namespace QuorlenTest;

namespace {

std::vector<std::string> idsOf(SearchNearbyTask& task) {
  std::vector<std::string> out;
  for (const auto& d : std::any_cast<std::vector<DeviceInfo>>(task.getValue(256)))
    out.push_back(d.device_id);
  return out;
}

class StandinNearby : public StandinOpsTest {
 protected:
  Json::Value lastBody(const std::string& path) {
    const Json::Value requests = standin.requests(path);
    return parseJson(requests[requests.size() - 1]["body"].asString());
  }
};

TEST_F(StandinNearby, PublishedDevicesAreFoundUntilTheyClose) {
  AuthToken a, b;
  PublishNearbyTask publish;
  ASSERT_EQ(run(publish, a, L"Nearby A"), BaseTask::FINISHED_SUCCESS);
  EXPECT_EQ(std::any_cast<int>(publish.getValue(256)), 300);  // the stand-in's time
  Json::Value body = lastBody("/api/v1/device/nearby/publish");
  EXPECT_EQ(body["os_type"].asString(), "windows");
  EXPECT_TRUE(body["network_type"].asString() == "wifi" ||
              body["network_type"].asString() == "ethernet");
  EXPECT_TRUE(body["listen_port"].isInt());
  // The host gave no location.
  EXPECT_FALSE(body.isMember("latitude"));
  EXPECT_FALSE(body.isMember("longitude"));

  SearchNearbyTask search(false);
  ASSERT_EQ(run(search, b), BaseTask::FINISHED_SUCCESS);
  EXPECT_EQ(idsOf(search), std::vector<std::string>{a.getDeviceId()});
  EXPECT_EQ(std::any_cast<std::vector<DeviceInfo>>(search.getValue(256))[0].profile_name,
            L"Nearby A");
  body = lastBody("/api/v1/device/nearby/search");
  EXPECT_TRUE(body.isMember("prefer_ids"));
  EXPECT_TRUE(body["prefer_ids"].isNull());
  EXPECT_EQ(body["os_type"].asString(), "windows");
  EXPECT_TRUE(body.isMember("network_type"));

  CloseNearbyTask close;
  ASSERT_EQ(run(close, a), BaseTask::FINISHED_SUCCESS);
  body = lastBody("/api/v1/device/nearby/close");
  EXPECT_EQ(body.getMemberNames(), std::vector<std::string>{"task_time"});
  SearchNearbyTask again(false);
  ASSERT_EQ(run(again, b), BaseTask::FINISHED_SUCCESS);
  EXPECT_TRUE(idsOf(again).empty());
}

TEST_F(StandinNearby, TheHostsLocationDecidesWhoIsNear) {
  AuthToken a, b;
  LocationInfo::setHostLocation(48.137, 11.575);
  PublishNearbyTask publish;
  ASSERT_EQ(run(publish, a), BaseTask::FINISHED_SUCCESS);
  Json::Value body = lastBody("/api/v1/device/nearby/publish");
  EXPECT_DOUBLE_EQ(body["latitude"].asDouble(), 48.137);
  EXPECT_DOUBLE_EQ(body["longitude"].asDouble(), 11.575);

  // Some 500 km away: not near.
  LocationInfo::setHostLocation(52.52, 13.405);
  SearchNearbyTask far(false);
  ASSERT_EQ(run(far, b), BaseTask::FINISHED_SUCCESS);
  EXPECT_TRUE(idsOf(far).empty());
  EXPECT_DOUBLE_EQ(lastBody("/api/v1/device/nearby/search")["latitude"].asDouble(), 52.52);

  LocationInfo::setHostLocation(48.138, 11.576);
  SearchNearbyTask near(false);
  ASSERT_EQ(run(near, b), BaseTask::FINISHED_SUCCESS);
  EXPECT_EQ(idsOf(near), std::vector<std::string>{a.getDeviceId()});
}

class ScriptedNearby : public ScriptedOpsTest {};

TEST_F(ScriptedNearby, PublishTimeoutFromTheReply) {
  const std::string path = "/api/v1/device/nearby/publish";
  PublishNearbyTask publish;
  EXPECT_EQ(std::any_cast<int>(publish.getValue(256)), 600);
  server.reply(path, Reply::json(200, "{}"));
  ASSERT_EQ(run(publish), BaseTask::FINISHED_SUCCESS);
  EXPECT_EQ(std::any_cast<int>(publish.getValue(256)), 600);
  server.reply(path, Reply::json(200, R"({"timeout":120})"));
  ASSERT_EQ(run(publish), BaseTask::FINISHED_SUCCESS);
  EXPECT_EQ(*static_cast<const int*>(publish.getValuePointer(256)), 120);
  // A refused publish keeps the last time.
  server.reply(path, Reply::json(403, R"({"error":"nope"})"));
  EXPECT_EQ(run(publish), BaseTask::FINISHED_ERROR);
  EXPECT_EQ(std::any_cast<int>(publish.getValue(256)), 120);
}

TEST_F(ScriptedNearby, SearchReplyShapes) {
  const std::string path = "/api/v1/device/nearby/search";
  SearchNearbyTask search(false);
  server.reply(path, Reply::json(200, R"({"device":[{"device_id":"n1"},{"device_id":"n2"}]})"));
  ASSERT_EQ(run(search), BaseTask::FINISHED_SUCCESS);
  EXPECT_EQ(idsOf(search), (std::vector<std::string>{"n1", "n2"}));
  server.reply(path, Reply::json(200, R"({"nothing":true})"));
  ASSERT_EQ(run(search), BaseTask::FINISHED_SUCCESS);
  EXPECT_EQ(idsOf(search).size(), 2u);
  server.reply(path, Reply::json(200, R"({"device":[]})"));
  ASSERT_EQ(run(search), BaseTask::FINISHED_SUCCESS);
  EXPECT_TRUE(idsOf(search).empty());
}

}  // namespace
