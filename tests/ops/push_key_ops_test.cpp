// Pushing a key to another device, reading a pushed key and answering it.
#include <gtest/gtest.h>

#include <cstdint>

#include "OpsTestUtil.h"
#include "ScriptedServer.h"
#include "ops/PushKeyTask.h"
#include "ops/PushListenerTask.h"
#include "ops/QueryPushKeyTask.h"
#include "ops/ReplyPushKeyTask.h"
#include "ops/UpdateDeviceTask.h"
#include "util/Text.h"

using namespace Quorlen;
using namespace QuorlenTest;

namespace {

using PushedKey = QueryPushKeyTask::KeyInfo;

PushKeyTask::PushResult resultOf(PushKeyTask& task) {
  return std::any_cast<PushKeyTask::PushResult>(task.getValue(256));
}

class ScriptedPushKeys : public ScriptedOpsTest {};

TEST_F(ScriptedPushKeys, PushPathAndBody) {
  struct Row {
    const wchar_t* key;
    const char* device;
    const wchar_t* comment;
    const char* thumbnail;
    int thumbnailLength;
    const char* path;
    const char* members;  // the body's members besides "task_time"
  } rows[] = {
      {L"123456", "dev-2", nullptr, nullptr, 0, "/api/v1/key/push/123456/dev-2", "{}"},
      {L"12 34*", "dev-2", L"", "abc", 3, "/api/v1/key/push/12+34*/dev-2",
       R"({"thumbnail":"YWJj"})"},
      {L"k", "dev-2", L"for you \u00e9", "\x01\x02", 2, "/api/v1/key/push/k/dev-2",
       R"({"comment":"for you \u00e9","thumbnail":"AQI="})"},
      // A device id can only ever name a device, never another path: it
      // arrives encoded, and the server decodes it to the text as given.
      {L"k", "../../user/update", nullptr, nullptr, 0, "/api/v1/key/push/k/../../user/update",
       "{}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    server.clearRequests();
    server.always(row.path, Reply::json(200, R"({"received_device_id":"dev-2"})"));
    PushKeyTask push(row.key, row.device, row.comment, row.thumbnail, row.thumbnailLength);
    ASSERT_EQ(run(push), BaseTask::FINISHED_SUCCESS);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, row.path);
    Json::Value body = requests[0].json();
    ASSERT_TRUE(body["task_time"].isUInt64());
    body.removeMember("task_time");
    if (body.isNull()) body = Json::Value(Json::objectValue);
    EXPECT_EQ(body, parseJson(row.members));
  }
}

TEST_F(ScriptedPushKeys, PushResultFollowsTheServersAnswer) {
  PushKeyTask push(L"123456", "dev-2", nullptr, nullptr, 0);
  EXPECT_EQ(resultOf(push), PushKeyTask::UNDECIDED);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(push.getValuePointer(256)), 2u);

  const std::string path = "/api/v1/key/push/123456/dev-2";
  server.reply(path, Reply::json(200, R"({"received_device_id":"dev-2"})"));
  EXPECT_EQ(run(push), BaseTask::FINISHED_SUCCESS);
  EXPECT_EQ(resultOf(push), PushKeyTask::PUSHED);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(push.getValuePointer(256)), 0u);

  // A 200 that names no receiving device is a failed push.
  server.reply(path, Reply::json(200, R"({"error":"invalid_device_id"})"));
  TaskEvents events;
  EXPECT_EQ(run(push, &events), BaseTask::FINISHED_ERROR);
  EXPECT_EQ(events.details(),
            (std::vector<int>{PushKeyTask::ERROR_SEND_KEY_FAILED, BaseTask::FINISHED_ERROR}));
  EXPECT_STREQ(push.getDetailedStateName(522), "ERROR_SEND_KEY_FAILED");
  EXPECT_EQ(resultOf(push), PushKeyTask::NOT_PUSHED);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(push.getValuePointer(256)), 1u);

  server.reply(path, Reply::json(404, R"({"error":"no_exist_key"})"));
  PushKeyTask unknown(L"123456", "dev-2", nullptr, nullptr, 0);
  EXPECT_EQ(run(unknown), BaseTask::FINISHED_ERROR);
  EXPECT_EQ(resultOf(unknown), PushKeyTask::NOT_PUSHED);
}

TEST_F(ScriptedPushKeys, QueryReadsThePushedKey) {
  const std::string full = R"({"key":"k 1","expires_time":1700000600,"file_number":3,)"
                           R"("file_size":5000000000,"comment":"for you \u00e9",)"
                           R"("sent_time":1700000000,"device_id":"dev-a","device_name":"laptop",)"
                           R"("profile_name":"\u00c5sa","os_type":"windows","thumbnail":"AAEC"})";
  server.reply("/api/v1/key/push/query/k+1", Reply::json(200, full));
  QueryPushKeyTask query(L"k 1");
  ASSERT_EQ(run(query), BaseTask::FINISHED_SUCCESS);
  const PushedKey info = std::any_cast<PushedKey>(query.getValue(256));
  EXPECT_EQ(info.key, L"k 1");
  EXPECT_EQ(info.expires_time, 1700000600);
  EXPECT_EQ(info.file_number, 3);
  EXPECT_EQ(info.file_size, 5000000000u);
  EXPECT_EQ(info.comment, L"for you \u00e9");
  EXPECT_EQ(info.thumbnail, (std::vector<uint8_t>{0, 1, 2}));
  EXPECT_EQ(info.sent_time, 1700000000);
  EXPECT_EQ(info.device_id, "dev-a");
  EXPECT_EQ(info.device_name, "laptop");
  EXPECT_EQ(info.profile_name, L"\u00c5sa");
  EXPECT_EQ(info.os_type, "windows");
  EXPECT_EQ(static_cast<const PushedKey*>(query.getValuePointer(256))->file_number, 3);
  const Json::Value body = server.requests("/api/v1/key/push/query/k+1").at(0).json();
  EXPECT_EQ(body.getMemberNames(), std::vector<std::string>{"task_time"});
}

TEST_F(ScriptedPushKeys, QueryThumbnailSources) {
  const std::string thumbUrl = server.url("/thumb.jpg");
  server.always("/thumb.jpg", 200, std::string("\xff\xd8thumb", 7));
  server.always("/missing.jpg", 404, "<html>not here</html>");
  struct Row {
    const char* name;
    std::string members;
    std::vector<uint8_t> thumbnail;
    size_t downloads;
  } rows[] = {
      {"inline wins", R"("thumbnail":"AAEC","thumbnail_url":")" + thumbUrl + "\"", {0, 1, 2}, 0},
      {"download", R"("thumbnail_url":")" + thumbUrl + "\"", bytesOf("\xff\xd8thumb"), 1},
      {"failed download", R"("thumbnail_url":")" + server.url("/missing.jpg") + "\"", {}, 0},
      {"blank ends the bytes", R"("thumbnail":"AAEC AAEC")", {0, 1, 2}, 0},
      {"neither", R"("comment":"x")", {}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server.clearRequests();
    server.reply("/api/v1/key/push/query/k",
                 Reply::json(200, "{\"key\":\"k\"," + row.members + "}"));
    QueryPushKeyTask query(L"k");
    ASSERT_EQ(run(query), BaseTask::FINISHED_SUCCESS);
    EXPECT_EQ(std::any_cast<PushedKey>(query.getValue(256)).thumbnail, row.thumbnail);
    EXPECT_EQ(server.count("/thumb.jpg"), row.downloads);
  }
}

// A task run again reads its thumbnail afresh: the new bytes, never the old
// ones followed by the new.
TEST_F(ScriptedPushKeys, QueryRunAgainHoldsOnlyTheNewThumbnail) {
  server.always("/api/v1/key/push/query/k",
                Reply::json(200, R"({"key":"k","thumbnail_url":")" + server.url("/t.jpg") + "\"}"));
  QueryPushKeyTask query(L"k");
  for (const char* picture : {"ABC", "ABC", "XY"}) {
    SCOPED_TRACE(picture);
    server.always("/t.jpg", 200, picture);
    ASSERT_EQ(run(query), BaseTask::FINISHED_SUCCESS);
    EXPECT_EQ(std::any_cast<PushedKey>(query.getValue(256)).thumbnail, bytesOf(picture));
  }
  EXPECT_EQ(server.count("/t.jpg"), 3u);
}

TEST_F(ScriptedPushKeys, QueryOfAnUnknownKey) {
  server.reply("/api/v1/key/push/query/k", Reply::json(404, R"({"error":"no_exist_key"})"));
  QueryPushKeyTask query(L"k");
  TaskEvents events;
  EXPECT_EQ(run(query, &events), BaseTask::FINISHED_ERROR);
  EXPECT_EQ(events.details(),
            (std::vector<int>{QueryPushKeyTask::ERROR_NO_EXIST_KEY, BaseTask::FINISHED_ERROR}));
  EXPECT_STREQ(query.getDetailedStateName(522), "ERROR_NO_EXIST_KEY");
  EXPECT_TRUE(std::any_cast<PushedKey>(query.getValue(256)).key.empty());
}

TEST_F(ScriptedPushKeys, ReplySaysAcceptOrIgnore) {
  server.always("/api/v1/key/push/reply/k+2", Reply::json(200, "{}"));
  for (bool accept : {false, true}) {
    ReplyPushKeyTask reply(L"k 2", accept);
    ASSERT_EQ(run(reply), BaseTask::FINISHED_SUCCESS);
  }
  const auto requests = server.requests("/api/v1/key/push/reply/k+2");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].json()["status"].asString(), "ignore");
  EXPECT_EQ(requests[1].json()["status"].asString(), "accept");
  EXPECT_EQ(requests[0].json().size(), 2u);  // "status" and "task_time"
}

// One account's two devices on the stand-in: one pushes a key, the other
// hears of it through its push listener, reads it and accepts it.
TEST(StandinPushKeys, PushHeardReadAndAnswered) {
  BaseTask::setApiKey(Standin::apiKey());
  Standin standin;
  standin.control("POST", "users", parseJson(R"({"user_id":"ann","password":"pw"})"));
  AuthToken a, b;
  for (AuthToken* t : {&a, &b}) {
    giveUser(*t, "ann", "pw");
  }
  OpsOption optionA(standin.apiUrl(), standin.pushUrl(), "", L"Ann's laptop");
  OpsOption optionB(standin.apiUrl(), standin.pushUrl(), "", L"Ann's phone");

  UpdateDeviceTask signInA;
  signInA.setOption(optionA);
  signInA.setAuthToken(&a);
  TaskEvents signInEvents;
  ASSERT_EQ(runTask(signInA, signInEvents), BaseTask::FINISHED_SUCCESS);
  standin.control(
      "POST", "keys",
      parseJson(R"({"key":"424242","device_id":")" + a.getDeviceId() +
                R"(","files":[{"name":"a.txt","size":10},{"name":"b.txt","size":20}]})"));

  PushListenerTask listener(true);
  listener.setOption(optionB);
  listener.setAuthToken(&b);
  TaskEvents heard([](int, int detail, const void* param) {
    return detail >= 25610 && detail <= 25613 ? toUtf8(*static_cast<const std::wstring*>(param))
                                              : std::string();
  });
  heard.attach(listener);
  listener.start();
  // The listener holds its long poll once it has synchronised.
  for (int i = 0; i < 200 && standinCount(standin, "/push/v1/sub") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_EQ(standinCount(standin, "/push/v1/sub"), 1u);

  const std::string thumbnail("\xff\xd8\x00tiny", 7);
  PushKeyTask push(L"424242", b.getDeviceId().c_str(), L"the photos", thumbnail.data(),
                   static_cast<int>(thumbnail.size()));
  push.setOption(optionA);
  push.setAuthToken(&a);
  TaskEvents pushEvents;
  ASSERT_EQ(runTask(push, pushEvents), BaseTask::FINISHED_SUCCESS);
  EXPECT_EQ(resultOf(push), PushKeyTask::PUSHED);

  ASSERT_TRUE(heard.waitForDetail(PushListenerTask::NOTIFICATION_RECEIVE_KEY_REALTIME,
                                  std::chrono::seconds(10)));
  const auto realtime = heard.withDetail(PushListenerTask::NOTIFICATION_RECEIVE_KEY_REALTIME);
  ASSERT_EQ(realtime.size(), 1u);
  EXPECT_EQ(realtime[0].text, "424242");

  QueryPushKeyTask query(L"424242");
  query.setOption(optionB);
  query.setAuthToken(&b);
  TaskEvents queryEvents;
  ASSERT_EQ(runTask(query, queryEvents), BaseTask::FINISHED_SUCCESS);
  const PushedKey info = std::any_cast<PushedKey>(query.getValue(256));
  EXPECT_EQ(info.key, L"424242");
  EXPECT_EQ(info.comment, L"the photos");
  EXPECT_EQ(info.thumbnail, bytesOf(thumbnail));
  EXPECT_EQ(info.device_id, a.getDeviceId());
  EXPECT_EQ(info.profile_name, L"Ann's laptop");
  EXPECT_EQ(info.file_number, 2);
  EXPECT_EQ(info.file_size, 30u);
  // The inline thumbnail came with the answer: nothing was fetched.
  EXPECT_EQ(standinCount(standin, "/thumbnail/"), 0u);

  ReplyPushKeyTask accept(L"424242", true);
  accept.setOption(optionB);
  accept.setAuthToken(&b);
  TaskEvents acceptEvents;
  ASSERT_EQ(runTask(accept, acceptEvents), BaseTask::FINISHED_SUCCESS);
  const Json::Value state = standin.control("GET", "state");
  ASSERT_EQ(state["pushedKeys"][b.getDeviceId()].size(), 1u);
  EXPECT_EQ(state["pushedKeys"][b.getDeviceId()][0]["status"].asString(), "accept");
  EXPECT_EQ(state["push"][b.getDeviceId()]["items"].size(), 0u);

  // A push to a device that does not exist is refused.
  PushKeyTask astray(L"424242", "no-such-device", nullptr, nullptr, 0);
  astray.setOption(optionA);
  astray.setAuthToken(&a);
  TaskEvents astrayEvents;
  EXPECT_EQ(runTask(astray, astrayEvents), BaseTask::FINISHED_ERROR);
  EXPECT_EQ(astrayEvents.details(),
            (std::vector<int>{PushKeyTask::ERROR_SEND_KEY_FAILED, BaseTask::FINISHED_ERROR}));

  listener.cancel();
  listener.wait();
  EXPECT_EQ(heard.finished(), BaseTask::FINISHED_CANCEL);
}

}  // namespace
