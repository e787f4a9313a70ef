// The push listener over scripted "get" lists and "sub" replies: the events
// and their parameters, the long poll's time-outs, failures and cancel, and
// the lists that stay small however many notifications come.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "LogCapture.h"
#include "OpsTestUtil.h"
#include "ScriptedServer.h"
#include "ops/PushListenerTask.h"
#include "util/Settings.h"
#include "util/Text.h"

using namespace Quorlen;
using namespace QuorlenTest;
using namespace std::chrono_literals;

namespace {

using Listener = PushListenerTask;
constexpr int kReceiveKey = Listener::NOTIFICATION_RECEIVE_KEY;
constexpr int kUpload = Listener::NOTIFICATION_REQUEST_UPLOAD;
constexpr int kDownload = Listener::NOTIFICATION_REQUESTD_DOWNLOAD;
constexpr int kRealtime = Listener::NOTIFICATION_RECEIVE_KEY_REALTIME;
constexpr int kPeerReceive = Listener::NOTIFICATION_PEER_RECEIVE_COMPLETEED;
constexpr int kDeviceChanged = Listener::NOTIFICATION_MYDEVICE_STATE_CHANGED;
constexpr int kKeyUpdate = Listener::NOTIFICATION_UPDATE_MYKEY;

std::string describe(int, int detail, const void* param) {
  switch (detail) {
    case kReceiveKey:
    case kUpload:
    case kDownload:
    case kRealtime: return toUtf8(*static_cast<const std::wstring*>(param));
    case kPeerReceive: {
      const auto* p = static_cast<const Listener::PeerReceiveInfo*>(param);
      return toUtf8(p->key) + "|" + p->peer_device_id;
    }
    case kKeyUpdate: {
      const auto* u = static_cast<const Listener::MyKeyUpdate*>(param);
      return toUtf8(u->key) + "|" + std::to_string(u->created_time) + "|" +
             std::to_string(u->expires_time) + "|" + u->mode + "|" + u->status + "|" +
             u->device_id + "|" + toUtf8(u->profile_name);
    }
    case kDeviceChanged: return param ? "param" : "";
    default: return "";
  }
}

// A long poll that nobody answers while the test runs.
Reply held() {
  Reply r = Reply::json(504, "");
  r.delayMs = 120000;
  return r;
}

std::vector<std::string> textsOf(const std::vector<TaskEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.text);
  return out;
}

class PushListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BaseTask::setApiKey("test-key");
    presetToken(token, "tok");
  }

  // A listener on the scripted push server, started.
  std::unique_ptr<Listener> start(bool listen, const std::string& pushPath = "/push/v1/") {
    auto task = std::make_unique<Listener>(listen);
    OpsOption option(server.url("/api/v1/"), pushPath.empty() ? "" : server.url(pushPath));
    task->setOption(option);
    task->setAuthToken(&token);
    events.attach(*task);
    task->start();
    return task;
  }

  ScriptedServer server;
  AuthToken token;
  TaskEvents events{describe};
};

TEST_F(PushListenerTest, RealtimeKeyFirstThenTheEarlierOneAndACancelDuringThePoll) {
  server.reply("/push/v1/get", Reply::json(200, "[]"));
  server.reply("/push/v1/get", Reply::json(200, R"([{"key":"K","action":"recv_key"},)"
                                                R"({"key":"J","action":"recv_key"}])"));
  server.reply("/push/v1/sub", Reply::json(200, R"({"action":"recv_key","key":"K"})"));
  server.always("/push/v1/sub", held());
  LogCapture log;
  auto listener = start(true);
  ASSERT_TRUE(events.waitForDetail(kReceiveKey, 10s));
  ASSERT_TRUE(server.waitForRequests(4, 10s));

  const auto cancelAt = std::chrono::steady_clock::now();
  listener->cancel();
  ASSERT_TRUE(events.waitForFinished(10s));
  const auto took = std::chrono::steady_clock::now() - cancelAt;
  listener->wait();
  EXPECT_LT(took, 1s) << "the cancel waited for the poll's time-out: "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();

  EXPECT_EQ(events.details(),
            (std::vector<int>{kRealtime, kReceiveKey, BaseTask::FINISHED_CANCEL}));
  EXPECT_EQ(textsOf(events.events()), (std::vector<std::string>{"K", "J", ""}));
  EXPECT_EQ(server.paths(), (std::vector<std::string>{"/push/v1/get", "/push/v1/sub",
                                                      "/push/v1/get", "/push/v1/sub"}));
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("Authorization"), "Bearer tok");
    EXPECT_FALSE(r.hasHeader("Quorlen-Key")) << r.path;
    EXPECT_EQ(r.body, "") << r.path;
  }
  // The aborted poll is the one failure it logs; it does not pause for it.
  EXPECT_EQ(log.linesStartingWith("push listener error").size(), 1u);
}

TEST_F(PushListenerTest, ItemsOfOneSynchronisation) {
  server.reply(
      "/push/v1/get",
      Reply::json(200, R"([{"key":"U","action":"upload"},{"key":"D","action":"download"},)"
                       R"({"key":"P","action":"peer_recv_completed","peer_device_id":"dev9"},)"
                       R"({"key":"Q","action":"peer_recv_completed"},)"
                       R"({"key":"X","action":"mystery"},{"key":"R","action":"recv_key"},)"
                       R"({"action":"recv_key"}])"));
  auto listener = start(false);
  ASSERT_TRUE(events.waitForFinished(10s));
  listener->wait();
  // Without a handled message every "recv_key" is an earlier one, except one
  // whose key is as empty as the message's.
  EXPECT_EQ(events.details(),
            (std::vector<int>{kUpload, kDownload, kPeerReceive, kPeerReceive, kReceiveKey,
                              kRealtime, BaseTask::FINISHED_SUCCESS}));
  EXPECT_EQ(textsOf(events.events()),
            (std::vector<std::string>{"U", "D", "P|dev9", "Q|null", "R", "", ""}));
  const auto sizes = listener->listSizes();
  EXPECT_EQ(sizes.pushedKeys, 7u);  // the unknown action's key stays too
  EXPECT_EQ(sizes.peerReceives, 2u);
  EXPECT_EQ(server.paths(), std::vector<std::string>{"/push/v1/get"});
}

TEST_F(PushListenerTest, DeviceAndKeyMessagesNeedNoSynchronisation) {
  server.always("/push/v1/get", Reply::json(200, "[]"));
  server.reply("/push/v1/sub", Reply::json(200, R"({"action":"register_mydevice"})"));
  server.reply("/push/v1/sub", Reply::json(200, R"({"action":"unregister_mydevice"})"));
  server.reply("/push/v1/sub",
               Reply::json(200, R"({"action":"update_mykey","key":"K9","created_time":100,)"
                                R"("expires_time":700,"mode":"upload","status":"deleted",)"
                                R"("device_id":"dev-b","profile_name":"\u00c5sa"})"));
  server.reply("/push/v1/sub", Reply::json(200, R"({"action":"update_mykey"})"));
  server.always("/push/v1/sub", held());
  auto listener = start(true);
  ASSERT_TRUE(events.waitForDetail(kKeyUpdate, 10s, 2));
  listener->cancel();
  listener->wait();
  EXPECT_EQ(events.details(), (std::vector<int>{kDeviceChanged, kDeviceChanged, kKeyUpdate,
                                                kKeyUpdate, BaseTask::FINISHED_CANCEL}));
  const auto updates = events.withDetail(kKeyUpdate);
  EXPECT_EQ(updates[0].text, "K9|100|700|upload|deleted|dev-b|\u00c5sa");
  EXPECT_EQ(updates[1].text, "|0|0||||");
  EXPECT_EQ(events.withDetail(kDeviceChanged)[0].text, "");
  EXPECT_EQ(server.count("/push/v1/get"), 1u);
}

TEST_F(PushListenerTest, TimedOutPollsArePolledAgainSilently) {
  server.reply("/push/v1/get", Reply::json(200, "[]"));
  server.reply("/push/v1/get", Reply::json(200, R"([{"key":"K","action":"recv_key"}])"));
  for (int i = 0; i < 3; ++i) server.reply("/push/v1/sub", Reply::json(504, "Gateway Time-out"));
  server.reply("/push/v1/sub", Reply::json(200, R"({"action":"recv_key","key":"K"})"));
  server.always("/push/v1/sub", held());
  LogCapture log;
  auto listener = start(true);
  ASSERT_TRUE(events.waitForDetail(kRealtime, 30s));
  // Four answered polls and the held one that follows them.
  ASSERT_TRUE(server.waitForRequests(7, 10s));
  EXPECT_EQ(server.count("/push/v1/sub"), 5u);
  EXPECT_EQ(server.count("/push/v1/get"), 2u);
  // A pause would take 5 s at least: each timed-out poll is followed at once by the next.
  const auto polls = server.requests("/push/v1/sub");
  ASSERT_GE(polls.size(), 4u);
  for (size_t i = 1; i < 4; ++i) EXPECT_LT(polls[i].received - polls[i - 1].received, 4900ms) << i;
  EXPECT_TRUE(log.linesStartingWith("push listener error").empty());
  listener->cancel();
  listener->wait();
  EXPECT_EQ(events.finished(), BaseTask::FINISHED_CANCEL);
}

TEST_F(PushListenerTest, AFailedPollIsLoggedPausedAndSynchronisedAnew) {
  server.reply("/push/v1/get", Reply::json(200, "[]"));
  server.reply("/push/v1/get", Reply::json(200, R"([{"key":"L","action":"recv_key"}])"));
  server.reply("/push/v1/sub", Reply::json(500, R"({"error":"busy"})"));
  server.always("/push/v1/sub", held());
  LogCapture log;
  auto listener = start(true);
  ASSERT_TRUE(events.waitForDetail(kReceiveKey, 20s));
  ASSERT_TRUE(server.waitForRequests(4, 10s));
  listener->cancel();
  listener->wait();

  EXPECT_EQ(events.details(), (std::vector<int>{kReceiveKey, BaseTask::FINISHED_CANCEL}));
  const auto requests = server.requests();
  ASSERT_EQ(server.paths(), (std::vector<std::string>{"/push/v1/get", "/push/v1/sub",
                                                      "/push/v1/get", "/push/v1/sub"}));
  const auto pause = requests[2].received - requests[1].received;
  EXPECT_GE(pause, 4900ms);
  EXPECT_LE(pause, 15s);
  // The failed poll's line, then the aborted one's at the cancel.
  EXPECT_EQ(log.linesStartingWith("push listener error").size(), 2u);
}

TEST_F(PushListenerTest, AnUnauthorisedPollRenewsTheTokenOnceThenEnds) {
  server.always("/push/v1/get", Reply::json(200, "[]"));
  server.always("/push/v1/sub", Reply::json(401, R"({"error":"invalid_token"})"));
  server.always("/api/v1/auth/device", Reply::json(200, R"({"access_token":"new"})"));
  server.always("/api/v1/device/update", Reply::json(200, "{}"));
  token.setAccessToken("old");  // from an earlier run: its rejection renews it
  auto listener = start(true);
  ASSERT_TRUE(events.waitForFinished(20s));
  listener->wait();
  EXPECT_EQ(events.details(), (std::vector<int>{AuthBaseTask::PREPARING_UPDATED_AUTH_TOKEN,
                                                AuthBaseTask::ERROR_SERVER_AUTHENTICATION,
                                                BaseTask::FINISHED_ERROR}));
  EXPECT_EQ(server.paths(),
            (std::vector<std::string>{"/push/v1/get", "/push/v1/sub", "/api/v1/auth/device",
                                      "/api/v1/device/update", "/push/v1/get", "/push/v1/sub"}));
  const auto requests = server.requests();
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer old");
  EXPECT_EQ(requests[4].header("Authorization"), "Bearer new");
}

TEST_F(PushListenerTest, AFailedFirstSynchronisationEndsTheTask) {
  struct Row {
    Reply reply;
    std::vector<int> details;
  } rows[] = {
      {Reply::json(500, R"({"error":"busy"})"),
       {BaseTask::ERROR_SERVER_NETWORK, BaseTask::FINISHED_ERROR}},
      {Reply::json(200, "<html>"),
       {BaseTask::ERROR_SERVER_WRONG_PROTOCOL, BaseTask::FINISHED_ERROR}},
      {Reply::json(404, ""), {BaseTask::FINISHED_ERROR}},
      {Reply::dropped(), {BaseTask::ERROR_SERVER_NETWORK, BaseTask::FINISHED_ERROR}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reply.status);
    server.clearRequests();
    server.reply("/push/v1/get", row.reply);
    events.clear();
    auto listener = start(true);
    ASSERT_TRUE(events.waitForFinished(10s));
    listener->wait();
    EXPECT_EQ(events.details(), row.details);
    // Push requests are never tried twice, and no poll follows.
    EXPECT_EQ(server.paths(), std::vector<std::string>{"/push/v1/get"});
  }
}

TEST_F(PushListenerTest, PushBaseFromTheSettingUnlessTheOptionNamesOne) {
  server.always("/alt/push/v1/get", Reply::json(200, R"([{"key":"A","action":"upload"}])"));
  server.always("/push/v1/get", Reply::json(200, R"([{"key":"B","action":"upload"}])"));
  unsetenv("QUORLEN_PUSH_URL");
  const std::string builtIn = Settings::pushUrl();
  EXPECT_EQ(builtIn.compare(0, 8, "https://"), 0) << builtIn;
  EXPECT_EQ(builtIn.substr(builtIn.size() - 9), "/push/v1/") << builtIn;
  setenv("QUORLEN_PUSH_URL", server.url("/alt/push/v1/").c_str(), 1);
  auto fromSetting = start(false, "");
  ASSERT_TRUE(events.waitForFinished(10s));
  fromSetting->wait();
  EXPECT_EQ(events.withDetail(kUpload).at(0).text, "A");

  events.clear();
  auto fromOption = start(false, "/push/v1/");
  ASSERT_TRUE(events.waitForFinished(10s));
  fromOption->wait();
  EXPECT_EQ(events.withDetail(kUpload).at(0).text, "B");
  EXPECT_EQ(server.paths(), (std::vector<std::string>{"/alt/push/v1/get", "/push/v1/get"}));
}

// A thousand notifications: the records that events point at are freed at
// each synchronisation, so the lists stay as small as one reply.
TEST_F(PushListenerTest, AThousandNotificationsKeepTheListsSmall) {
  constexpr int kRounds = 1000;
  // Every tenth message is a key update, the others announce a key that the
  // next "get" lists together with a finished peer.
  auto isUpdate = [](int i) { return i % 10 == 9; };
  std::vector<size_t> deliveredBefore(kRounds + 1, 0);
  for (int i = 0; i < kRounds; ++i)
    deliveredBefore[i + 1] = deliveredBefore[i] + (isUpdate(i) ? 1 : 2);

  std::atomic<size_t> delivered{0};
  std::atomic<size_t> maxKeys{0}, maxPeers{0}, maxUpdates{0};
  std::atomic<Listener*> current{nullptr};
  auto raise = [](std::atomic<size_t>& max, size_t v) {
    for (size_t m = max.load(); v > m && !max.compare_exchange_weak(m, v);) {
    }
  };
  events.setObserver([&](const TaskEvent&) {
    if (Listener* l = current.load()) {
      const auto sizes = l->listSizes();
      raise(maxKeys, sizes.pushedKeys);
      raise(maxPeers, sizes.peerReceives);
      raise(maxUpdates, sizes.myKeyUpdates);
    }
    ++delivered;
  });

  std::atomic<int> round{-1};
  server.handle("/push/v1/sub", [&](const RecordedRequest&) {
    const int i = ++round;
    if (i >= kRounds) return held();
    // The listener has caught up with the earlier rounds before the next one.
    for (int n = 0; n < 2000 && delivered.load() < deliveredBefore[i]; ++n)
      std::this_thread::sleep_for(1ms);
    const std::string key = "K" + std::to_string(i);
    return isUpdate(i) ? Reply::json(200, R"({"action":"update_mykey","key":")" + key + "\"}")
                       : Reply::json(200, R"({"action":"recv_key","key":")" + key + "\"}");
  });
  server.handle("/push/v1/get", [&](const RecordedRequest&) {
    const int i = round.load();
    if (i < 0) return Reply::json(200, "[]");
    const std::string n = std::to_string(i);
    return Reply::json(200, R"([{"key":"K)" + n + R"(","action":"recv_key"},)" + R"({"key":"P)" +
                                n + R"(","action":"peer_recv_completed","peer_device_id":"x"}])");
  });

  auto listener = start(true);
  current = listener.get();
  ASSERT_TRUE(events.waitForDetail(kKeyUpdate, 100s, kRounds / 10));
  ASSERT_TRUE(events.waitForDetail(kRealtime, 100s, kRounds - kRounds / 10));
  listener->cancel();
  listener->wait();
  current = nullptr;

  const auto realtime = events.withDetail(kRealtime);
  ASSERT_EQ(realtime.size(), static_cast<size_t>(kRounds - kRounds / 10));
  EXPECT_EQ(realtime.front().text, "K0");
  EXPECT_EQ(realtime.back().text, "K" + std::to_string(kRounds - 2));
  EXPECT_EQ(events.withDetail(kPeerReceive).size(), realtime.size());
  EXPECT_TRUE(events.withDetail(kReceiveKey).empty());
  EXPECT_LE(maxKeys.load(), 8u);
  EXPECT_LE(maxPeers.load(), 4u);
  EXPECT_LE(maxUpdates.load(), 4u);
  EXPECT_GE(maxKeys.load(), 1u);
}

}  // namespace
