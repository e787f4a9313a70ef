// The device operations: the user's device list with profile pictures, the
// friend search, the update check and the picture upload.
#include <gtest/gtest.h>

#include <map>

#include "OpsTestUtil.h"
#include "ScriptedServer.h"
#include "task/DeviceInfo.h"
#include "ops/GetDeviceListTask.h"
#include "ops/QueryFriendTask.h"
#include "ops/UpdateDevicePictureTask.h"
#include "ops/UpdateDeviceTask.h"
#include "util/Text.h"

using namespace Quorlen;
using namespace QuorlenTest;

namespace {

constexpr int kRequiredLogin = AuthBaseTask::ERROR_REQUIRED_LOGIN;
constexpr int kDeviceId = AuthBaseTask::PREPARING_UPDATED_DEVICE_ID;
constexpr int kAuthToken = AuthBaseTask::PREPARING_UPDATED_AUTH_TOKEN;

std::vector<DeviceInfo> devicesOf(BaseTask& task) {
  return std::any_cast<std::vector<DeviceInfo>>(task.getValue(256));
}

std::map<std::string, DeviceInfo> byId(const std::vector<DeviceInfo>& devices) {
  std::map<std::string, DeviceInfo> out;
  for (const auto& d : devices) out[d.device_id] = d;
  return out;
}

// Devices of one stand-in account, each with a record of its own.
class StandinDevices : public StandinOpsTest {
 protected:
  void SetUp() override {
    StandinOpsTest::SetUp();
    standin.control("POST", "users", parseJson(R"({"user_id":"ann","password":"pw"})"));
  }

  void addUser(AuthToken& token) { giveUser(token, "ann", "pw"); }
};

TEST_F(StandinDevices, DeviceListDownloadsEachPictureAndSurvivesAFailedOne) {
  AuthToken a, b, c;
  for (AuthToken* t : {&a, &b, &c}) addUser(*t);
  const std::string pictureA("\xff\xd8\x00picture of a\x01", 16);
  const std::string pictureC("\xff\xd8 the other one");
  UpdateDevicePictureTask uploadA(bytesOf(pictureA));
  ASSERT_EQ(run(uploadA, a, L"Ann's laptop \u00e9", "push-a"), BaseTask::FINISHED_SUCCESS);
  UpdateDevicePictureTask uploadC(bytesOf(pictureC));
  ASSERT_EQ(run(uploadC, c, L"Ann's phone"), BaseTask::FINISHED_SUCCESS);
  const Json::Value puts = standin.requests("/pictures/upload/");
  ASSERT_EQ(puts.size(), 2u);
  for (const auto& put : puts) {
    EXPECT_EQ(put["method"].asString(), "PUT");
    bool jpeg = false;
    for (const auto& h : put["headers"])
      if (toLowerAscii(h[0].asString()) == "content-type") jpeg = h[1].asString() == "image/jpeg";
    EXPECT_TRUE(jpeg);
  }

  GetDeviceListTask list(true);
  ASSERT_EQ(run(list, b, L"Ann's desk"), BaseTask::FINISHED_SUCCESS);
  auto devices = byId(devicesOf(list));
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[a.getDeviceId()].picture, bytesOf(pictureA));
  EXPECT_EQ(devices[a.getDeviceId()].profile_name, L"Ann's laptop \u00e9");
  EXPECT_TRUE(devices[a.getDeviceId()].has_pushid);
  EXPECT_EQ(devices[c.getDeviceId()].picture, bytesOf(pictureC));
  EXPECT_FALSE(devices[c.getDeviceId()].has_pushid);
  EXPECT_TRUE(devices[b.getDeviceId()].picture.empty());
  EXPECT_TRUE(devices[b.getDeviceId()].profile_url.empty());
  EXPECT_EQ(standinCount(standin, "/pictures/dev"), 2u);

  // One picture fails: that record stays without picture, the rest is read.
  standin.control("POST", "faults",
                  parseJson(R"({"method":"GET","path":"/pictures/)" + a.getDeviceId() +
                            R"(","status":500,"body":"broken","times":1})"));
  GetDeviceListTask again(true);
  ASSERT_EQ(run(again, b), BaseTask::FINISHED_SUCCESS);
  devices = byId(devicesOf(again));
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_TRUE(devices[a.getDeviceId()].picture.empty());
  EXPECT_FALSE(devices[a.getDeviceId()].profile_url.empty());
  EXPECT_EQ(devices[a.getDeviceId()].profile_name, L"Ann's laptop \u00e9");
  EXPECT_EQ(devices[c.getDeviceId()].picture, bytesOf(pictureC));

  // Without pictures nothing is downloaded.
  standin.control("DELETE", "requests");
  GetDeviceListTask plain(false);
  ASSERT_EQ(run(plain, b), BaseTask::FINISHED_SUCCESS);
  EXPECT_EQ(devicesOf(plain).size(), 3u);
  EXPECT_EQ(standinCount(standin, "/pictures/"), 0u);
}

TEST_F(StandinDevices, DeviceListWithoutUserAsksNothing) {
  AuthToken token;
  GetDeviceListTask list(false);
  TaskEvents events;
  EXPECT_EQ(run(list, token, L"", "", &events), BaseTask::FINISHED_ERROR);
  EXPECT_EQ(events.details(),
            (std::vector<int>{kDeviceId, kAuthToken, kRequiredLogin, BaseTask::FINISHED_ERROR}));
  EXPECT_EQ(standinCount(standin, "/api/v1/user/device/list"), 0u);
  EXPECT_EQ(standinCount(standin, "/api/v1/device/update"), 1u);
}

TEST_F(StandinDevices, FriendSearchFindsKnownDevicesAndSendsNullWithoutIds) {
  AuthToken a, b;
  UpdateDeviceTask signInA;
  ASSERT_EQ(run(signInA, a, L"Friend A"), BaseTask::FINISHED_SUCCESS);

  QueryFriendTask search({a.getDeviceId(), "no-such-device"}, false);
  ASSERT_EQ(run(search, b), BaseTask::FINISHED_SUCCESS);
  const auto found = devicesOf(search);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].device_id, a.getDeviceId());
  EXPECT_EQ(found[0].profile_name, L"Friend A");
  Json::Value body = parseJson(standin.requests("/api/v1/friend/search")[0]["body"].asString());
  EXPECT_EQ(body["device"], parseJson(R"([")" + a.getDeviceId() + R"(","no-such-device"])"));

  QueryFriendTask none({}, false);
  ASSERT_EQ(run(none, b), BaseTask::FINISHED_SUCCESS);
  EXPECT_TRUE(devicesOf(none).empty());
  body = parseJson(standin.requests("/api/v1/friend/search")[1]["body"].asString());
  EXPECT_TRUE(body.isMember("device"));
  EXPECT_TRUE(body["device"].isNull());
  EXPECT_TRUE(body["task_time"].isUInt64());
  EXPECT_EQ(body.size(), 2u);
}

TEST_F(StandinDevices, UpdateCheckUsesTheSignInReplyOrAsksOnce) {
  standin.control("POST", "config",
                  parseJson(R"({"needUpdate":true,"requiredVersion":"2.0",)"
                            R"("updateMessage":"Please update"})"));
  AuthToken token;
  UpdateDeviceTask check;
  TaskEvents events;
  EXPECT_EQ(run(check, token, L"", "", &events), BaseTask::FINISHED_ERROR);
  EXPECT_EQ(events.details(),
            (std::vector<int>{kDeviceId, kAuthToken, UpdateDeviceTask::ERROR_NEED_UPDATE,
                              BaseTask::FINISHED_ERROR}));
  EXPECT_EQ(std::any_cast<std::string>(check.getValue(256)), "2.0");
  EXPECT_EQ(std::any_cast<std::string>(check.getValue(257)), "Please update");
  EXPECT_EQ(*static_cast<const std::string*>(check.getValuePointer(257)), "Please update");
  EXPECT_EQ(standinCount(standin, "/api/v1/device/update"), 1u);

  // The record holds a token now: the next run asks for itself, once, and
  // does not take the earlier run's answer for today's.
  standin.control("POST", "config",
                  parseJson(R"({"needUpdate":false,"requiredVersion":"",)"
                            R"("updateMessage":""})"));
  TaskEvents second;
  EXPECT_EQ(run(check, token, L"", "", &second), BaseTask::FINISHED_SUCCESS);
  EXPECT_EQ(second.details(), (std::vector<int>{BaseTask::FINISHED_SUCCESS}));
  EXPECT_EQ(standinCount(standin, "/api/v1/device/update"), 2u);
  EXPECT_EQ(std::any_cast<std::string>(check.getValue(256)), "");
  EXPECT_FALSE(check.getValue(258).has_value());
}

// Replies shaped one at a time, on a record that is signed in already.
class ScriptedDevices : public ScriptedOpsTest {
 protected:
  ScriptedDevices() : ScriptedOpsTest("ann") {}
};

TEST_F(ScriptedDevices, DeviceListReplyShapes) {
  GetDeviceListTask list(false);
  server.reply("/api/v1/user/device/list",
               Reply::json(200, R"({"device":[{"device_id":"d1","device_name":"one",)"
                                R"("profile_name":"\u00c5sa","os_type":"windows"},)"
                                R"({"device_id":"d2","has_pushid":true}]})"));
  ASSERT_EQ(run(list), BaseTask::FINISHED_SUCCESS);
  auto devices = devicesOf(list);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].profile_name, L"\u00c5sa");
  EXPECT_EQ(devices[0].device_name, "one");
  EXPECT_FALSE(devices[0].has_pushid);
  EXPECT_TRUE(devices[1].has_pushid);

  const RecordedRequest request = server.requests("/api/v1/user/device/list").at(0);
  EXPECT_EQ(request.header("Authorization"), "Bearer tok");
  Json::Value body = request.json();
  EXPECT_EQ(body.getMemberNames(), std::vector<std::string>{"task_time"});

  // No "device" member: the list stays as it was.
  server.reply("/api/v1/user/device/list", Reply::json(200, R"({"other":1})"));
  ASSERT_EQ(run(list), BaseTask::FINISHED_SUCCESS);
  EXPECT_EQ(devicesOf(list).size(), 2u);

  // A "device" that is no list holds no devices, whatever its shape.
  for (const char* shape :
       {R"({"device":{"0":{"device_id":"x"}}})", R"({"device":"d1"})", R"({"device":7})"}) {
    server.reply("/api/v1/user/device/list", Reply::json(200, shape));
    ASSERT_EQ(run(list), BaseTask::FINISHED_SUCCESS) << shape;
    EXPECT_TRUE(devicesOf(list).empty()) << shape;
    server.reply("/api/v1/user/device/list",
                 Reply::json(200, R"({"device":[{"device_id":"d1"}]})"));
    ASSERT_EQ(run(list), BaseTask::FINISHED_SUCCESS);
  }

  // An empty list empties it.
  server.reply("/api/v1/user/device/list", Reply::json(200, R"({"device":[]})"));
  ASSERT_EQ(run(list), BaseTask::FINISHED_SUCCESS);
  EXPECT_TRUE(devicesOf(list).empty());
  EXPECT_EQ(static_cast<const std::vector<DeviceInfo>*>(list.getValuePointer(256))->size(), 0u);

  // A refused request leaves the list alone.
  server.reply("/api/v1/user/device/list", Reply::json(200, R"({"device":[{"device_id":"d3"}]})"));
  ASSERT_EQ(run(list), BaseTask::FINISHED_SUCCESS);
  server.reply("/api/v1/user/device/list", Reply::json(404, R"({"error":"nope"})"));
  EXPECT_EQ(run(list), BaseTask::FINISHED_ERROR);
  ASSERT_EQ(devicesOf(list).size(), 1u);
  EXPECT_EQ(devicesOf(list)[0].device_id, "d3");
}

// A profile picture whose server stalls holds neither a cancel nor the
// destruction of the list: both end the run at once, and no further picture is
// asked for.
TEST_F(ScriptedDevices, CancelOrDestroyEndsAStalledPictureAtOnce) {
  Reply stalled;
  stalled.status = 200;
  stalled.body = "late";
  stalled.delayMs = 60000;
  server.always("/stalled.jpg", stalled);
  std::string list = R"({"device":[)";
  for (int i = 0; i < 3; ++i)
    list += std::string(i ? "," : "") + R"({"device_id":"d)" + std::to_string(i) +
            R"(","profile_url":")" + server.url("/stalled.jpg") + "\"}";
  server.always("/api/v1/user/device/list", Reply::json(200, list + "]}"));
  OpsOption option(server.url("/api/v1/"));

  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "cancelled");
    server.clearRequests();
    auto* task = new GetDeviceListTask(true);
    task->setOption(option);
    task->setAuthToken(&token);
    TaskEvents events;
    events.attach(*task);
    task->start();
    ASSERT_TRUE(server.waitForRequests(2, std::chrono::seconds(10)));
    const auto begin = std::chrono::steady_clock::now();
    if (destroy) {
      delete task;
    } else {
      task->cancel();
      task->wait();
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - begin);
    EXPECT_LT(took.count(), 5000);
    EXPECT_EQ(events.finished(), BaseTask::FINISHED_CANCEL);
    EXPECT_EQ(server.count("/stalled.jpg"), 1u);
    if (!destroy) delete task;
  }
}

TEST_F(ScriptedDevices, PictureUploadEdges) {
  // No picture: no request at all.
  UpdateDevicePictureTask empty({});
  TaskEvents events;
  EXPECT_EQ(run(empty, &events), BaseTask::FINISHED_ERROR);
  EXPECT_EQ(events.details(), std::vector<int>{BaseTask::FINISHED_ERROR});
  EXPECT_TRUE(server.requests().empty());

  // Nowhere to put it: done without a PUT.
  server.reply("/api/v1/device/upload/profile", Reply::json(200, R"({"upload_url":""})"));
  UpdateDevicePictureTask nowhere(bytesOf("jpeg"));
  EXPECT_EQ(run(nowhere), BaseTask::FINISHED_SUCCESS);
  EXPECT_EQ(server.paths(), std::vector<std::string>{"/api/v1/device/upload/profile"});

  // The PUT carries exactly the bytes; a refused PUT fails the task without
  // an ERROR event of its own.
  const std::string url = server.url("/put/here");
  server.always("/api/v1/device/upload/profile",
                Reply::json(200, R"({"upload_url":")" + url + R"("})"));
  server.reply("/put/here", 500, "no");
  const std::string bytes("\xff\xd8\x00\x01 jpeg", 8);
  UpdateDevicePictureTask refused(bytesOf(bytes));
  TaskEvents refusedEvents;
  EXPECT_EQ(run(refused, &refusedEvents), BaseTask::FINISHED_ERROR);
  EXPECT_EQ(refusedEvents.details(), std::vector<int>{BaseTask::FINISHED_ERROR});

  server.reply("/put/here", 200, "");
  UpdateDevicePictureTask accepted(bytesOf(bytes));
  EXPECT_EQ(run(accepted), BaseTask::FINISHED_SUCCESS);
  const auto puts = server.requests("/put/here");
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[1].method, "PUT");
  EXPECT_EQ(puts[1].body, bytes);
  EXPECT_EQ(puts[1].header("Content-Type"), "image/jpeg");
  EXPECT_FALSE(puts[1].hasHeader("Authorization"));
}

}  // namespace
