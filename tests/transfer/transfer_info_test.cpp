// The transfer channel against a scripted relay server on 127.0.0.1: what a
// mode step sends, how the reply's keys and their defaults land in the
// channel, the retries, the transport that each reply calls for.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <typeinfo>

#include "JsonListCheck.h"
#include "ScriptedServer.h"
#include "env/NetworkInfo.h"
#include "task/AuthToken.h"
#include "transfer/ActiveHttp.h"
#include "transfer/ActiveMultiHttp.h"
#include "transfer/PassiveHttp.h"
#include "transfer/PassiveMultiHttp.h"
#include "transfer/TransferInfo.h"
#include "util/Base64.h"
#include "util/Json.h"
#include "util/Text.h"

using namespace Quorlen;
using namespace QuorlenTest;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

Reply modeReply(const std::string& body) { return Reply::json(200, body); }

class ChannelTest : public testing::Test {
 protected:
  std::string step(const char* word, const std::vector<ModeFileEntry>& list = {}) {
    return channel.requestMode(url, L"K\u00e9y1", word, list);
  }
  Json::Value lastBody() {
    const auto all = server.requests("/relay/send");
    return all.empty() ? Json::Value() : all.back().json();
  }

  ScriptedServer server;
  const std::string url = server.url("/relay/send");
  TransferInfo channel{false};
};

TEST_F(ChannelTest, RequestBodyCarriesKeyStateFilesBlackListAndNetwork) {
  server.always("/relay/send", modeReply(R"({"state":"query"})"));
  channel.taskTime = 1234567890123;
  channel.parallelTransfer = false;
  channel.addToBlackList("http://10.9.9.9:8000/x");
  channel.addToBlackList("http://10.1.1.1/y");
  const std::vector<ModeFileEntry> list = {{L"Photos/\u00e4 b.jpg", 5000000000ULL, 1500000000},
                                           {L"c", 0, 0}};
  EXPECT_EQ(step("query", list), "query");

  const Json::Value body = lastBody();
  EXPECT_EQ(body["key"].asString(), "K\xc3\xa9y1");
  EXPECT_EQ(body["state"].asString(), "query");
  ASSERT_TRUE(body["parallel_transfer"].isBool());
  EXPECT_FALSE(body["parallel_transfer"].asBool());
  EXPECT_FALSE(body.isMember("mode"));
  ASSERT_EQ(body["file"].size(), 2u);
  EXPECT_EQ(body["file"][0]["name"].asString(), "Photos/\xc3\xa4 b.jpg");
  EXPECT_EQ(body["file"][0]["size"].asUInt64(), 5000000000ULL);
  EXPECT_EQ(body["file"][0]["time"].asInt64(), 1500000000);
  EXPECT_EQ(body["file"][1]["name"].asString(), "c");
  ASSERT_EQ(body["black_list"].size(), 2u);
  EXPECT_EQ(body["black_list"][0].asString(), "10.1.1.1");
  EXPECT_EQ(body["black_list"][1].asString(), "10.9.9.9:8000");
  // A fresh network record of this device goes with every step.
  NetworkInfo network;
  Json::Value expected;
  network.toJson(expected);
  for (const std::string& name : expected.getMemberNames())
    EXPECT_EQ(body[name], expected[name]) << name;
  EXPECT_EQ(body["os_type"].asString(), "windows");
  EXPECT_TRUE(body.isMember("listen_port"));
  EXPECT_EQ(channel.networkType, network.network_type);
  EXPECT_EQ(body["task_time"].asUInt64(), 1234567890123ULL);
}

TEST_F(ChannelTest, DirectChannelSaysSoAndEmptyListsAreLeftOut) {
  server.always("/relay/send", modeReply(R"({"state":"query"})"));
  TransferInfo direct(true);
  direct.requestMode(url, L"k", "query", {});
  const Json::Value body = lastBody();
  EXPECT_EQ(body["mode"].asString(), "direct");
  EXPECT_TRUE(body["parallel_transfer"].asBool());  // the initial proposal
  EXPECT_FALSE(body.isMember("file"));
  EXPECT_FALSE(body.isMember("black_list"));
  EXPECT_FALSE(body.isMember("task_time"));
}

TEST_F(ChannelTest, StepSendsOnlyTheDeviceCredentials) {
  server.always("/relay/send", modeReply(R"({"state":"query"})"));
  AuthToken token("dev-7", "devpw-7");
  token.setAccessToken("secret-access-token");
  token.setUser("user-1", "user-pw", AuthToken::PROVIDER_OWN, "user-token");
  channel.authToken = &token;
  step("query");
  EXPECT_EQ(channel.authToken, &token);

  AuthToken noPassword("dev-8", "");
  noPassword.setAccessToken("secret-access-token");
  channel.authToken = &noPassword;
  step("query");
  channel.authToken = nullptr;
  step("query");

  const auto all = server.requests("/relay/send");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].header("Authorization"), "Basic " + base64Encode("dev-7:devpw-7"));
  EXPECT_FALSE(all[1].hasHeader("Authorization"));
  EXPECT_FALSE(all[2].hasHeader("Authorization"));
  for (const auto& r : all) {
    EXPECT_FALSE(r.hasHeader("Quorlen-Key"));
    EXPECT_EQ(r.body.find("secret-access-token"), std::string::npos);
    EXPECT_EQ(r.body.find("user"), std::string::npos);
  }
}

TEST_F(ChannelTest, MissingReplyKeysTakeTheirDefaults) {
  channel.peerDeviceId = "earlier-peer";
  channel.parallelNumber = 9;
  channel.retryAllowed = false;
  server.reply("/relay/send", modeReply(R"({"state":"query","file":[
      {"name":"a","url":"http://127.0.0.1:1/a","size":10,"time":7,"sent":4},
      {"name":"b","url":"http://127.0.0.1:1/b","size":20,"sent":-5},
      {}]})"));
  EXPECT_EQ(step("query"), "query");
  EXPECT_FALSE(channel.parallelTransfer);
  EXPECT_EQ(channel.parallelNumber, 5);
  EXPECT_TRUE(channel.retryAllowed);
  EXPECT_EQ(channel.peerDeviceId, "earlier-peer");
  EXPECT_FALSE(channel.passive);
  EXPECT_FALSE(channel.viaServer);
  ASSERT_EQ(channel.files.size(), 3u);
  EXPECT_EQ(channel.files[0].name, L"a");
  EXPECT_EQ(channel.files[0].size, 10u);
  EXPECT_EQ(channel.files[0].time, 7);
  EXPECT_EQ(channel.files[0].sent, 4u);
  EXPECT_EQ(channel.files[1].sent, 0u);  // negative
  EXPECT_EQ(channel.files[1].time, 0);
  EXPECT_EQ(channel.files[2].name, L"");
  EXPECT_EQ(channel.files[2].url, "");
  EXPECT_EQ(channel.files[2].size, 0u);

  server.reply("/relay/send",
               modeReply(R"({"state":"query","no_retry":true,"peer_device_id":"peer-2",)"
                         R"("parallel_transfer":true,"parallel_number":3})"));
  step("query");
  EXPECT_FALSE(channel.retryAllowed);
  EXPECT_EQ(channel.peerDeviceId, "peer-2");
  EXPECT_EQ(channel.getPeerDeviceId(), "peer-2");
  EXPECT_TRUE(channel.parallelTransfer);
  EXPECT_EQ(channel.parallelNumber, 3);
  ASSERT_EQ(channel.files.size(), 3u);  // a reply without "file" keeps the list
}

TEST_F(ChannelTest, FileListFollowsTheReplyByPositionAndKeepsDone) {
  server.reply("/relay/send", modeReply(R"({"state":"query","passive":true,"file":[
      {"name":"a","url":"u1"},{"name":"b","url":"u2"},{"name":"c","url":"u3"}]})"));
  step("query");
  EXPECT_TRUE(channel.passive);
  channel.markFileDone(L"b");
  channel.markFileDone(L"B");  // exact names only
  EXPECT_FALSE(channel.files[0].done);
  EXPECT_TRUE(channel.files[1].done);
  EXPECT_FALSE(channel.files[2].done);

  server.reply("/relay/send", modeReply(R"({"state":"query","file":[
      {"name":"x","url":"v1"},{"name":"y","url":"v2"}]})"));
  step("query");
  ASSERT_EQ(channel.files.size(), 2u);
  EXPECT_EQ(channel.files[1].name, L"y");
  EXPECT_TRUE(channel.files[1].done);  // by position
  EXPECT_FALSE(channel.passive);       // a list that names files sets it again

  channel.passive = true;
  server.reply("/relay/send", modeReply(R"({"state":"query","file":[]})"));
  step("query");
  EXPECT_TRUE(channel.files.empty());
  EXPECT_TRUE(channel.passive);  // an empty list leaves it
}

TEST_F(ChannelTest, ServerIpIsReplacedAndViaServerNeverGoesBack) {
  server.reply("/relay/send", modeReply(R"({"state":"query","file":[
      {"name":"a","url":"http://{SERVER_IP}/f/{SERVER_IP}/a"},{"name":"b","url":"http://h/b"}]})"));
  step("query");
  EXPECT_TRUE(channel.viaServer);
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(channel.files[0].url, "http://" + host + "/f/" + host + "/a");
  EXPECT_EQ(channel.files[1].url, "http://h/b");

  server.reply("/relay/send",
               modeReply(R"({"state":"query","file":[{"name":"a","url":"http://h/a"}]})"));
  step("query");
  EXPECT_TRUE(channel.viaServer);
}

// The channel as it was before it read lists element by element: every
// reply's tree whole.
class WholeTreeChannel : public TransferInfo {
 public:
  WholeTreeChannel() : TransferInfo(false) {}

 protected:
  bool parseReply(const std::string& text, Json::Value& reply) override {
    return ServerInfo::parseReply(text, reply);
  }
};

// Notes how much of its list each reply's tree held.
class ListWatchChannel : public TransferInfo {
 public:
  ListWatchChannel() : TransferInfo(false) {}
  std::vector<Json::ArrayIndex> listInTree;

 protected:
  bool parseReply(const std::string& text, Json::Value& reply) override {
    const bool read = TransferInfo::parseReply(text, reply);
    const Json::Value& tree = reply;
    if (read && tree.isObject() && tree.isMember("file")) listInTree.push_back(tree["file"].size());
    return read;
  }
};

// A channel that has taken steps before: a list with a file done, flags set.
void giveHistory(TransferInfo& channel) {
  const char* names[] = {"a", "b", "c"};
  for (const char* name : names) {
    TransferInfo::FileInfo file;
    file.name = fromUtf8(name);
    file.url = std::string("http://h/") + name;
    file.size = 3;
    channel.files.push_back(file);
  }
  channel.indexFiles();
  channel.markFileDone(L"b");
  channel.peerDeviceId = "before";
  channel.parallelNumber = 9;
  channel.retryAllowed = false;
  channel.passive = false;
  channel.viaServer = false;
}

// All that a step leaves of the channel, as one text.
std::string channelView(TransferInfo& channel, const std::string& state) {
  std::string view = "state=" + state + " retry=" + std::to_string(channel.retryAllowed) +
                     " peer=" + channel.getPeerDeviceId() +
                     " parallel=" + std::to_string(channel.parallelTransfer) + "/" +
                     std::to_string(channel.parallelNumber) +
                     " passive=" + std::to_string(channel.passive) +
                     " via=" + std::to_string(channel.viaServer) +
                     " byPeer=" + std::to_string(channel.failedByPeer) + " transport=" +
                     (channel.transport ? typeid(*channel.transport).name() : "none") + "\n";
  for (const TransferInfo::FileInfo& f : channel.files)
    view += toUtf8(f.name) + "|" + f.url + "|" + std::to_string(f.size) + "|" +
            std::to_string(f.time) + "|" + std::to_string(f.sent) + "|" + std::to_string(f.done) +
            "\n";
  return view;
}

// For each reply both channels, with the same history, end the same.
class ChannelListTakeTest : public ChannelTest {
 protected:
  void expectSameTake(const Reply& reply) {
    WholeTreeChannel whole;
    TransferInfo streamed(false);
    giveHistory(whole);
    giveHistory(streamed);
    server.reply("/relay/send", reply);
    server.reply("/relay/send", reply);
    // A "cancel" step is one exchange: a refused reply is not tried again.
    const std::string wholeState = whole.requestMode(url, L"k", "cancel", {});
    const std::string streamedState = streamed.requestMode(url, L"k", "cancel", {});
    EXPECT_EQ(channelView(streamed, streamedState), channelView(whole, wholeState));
  }
};

TEST_F(ChannelListTakeTest, RepliesTakeWhatTheWholeTreeGives) {
  const char* lists[] = {
      R"({"state":"transfer","passive":true,"file":[{"name":"x","url":"http://{SERVER_IP}/x",)"
      R"("size":5,"time":7,"sent":2},{"name":"y","url":"http://h/y","sent":-1}]})",
      R"({"state":"query","file":[{"name":"a"},{"name":"b"},{"name":"c"},{"name":"d"}]})",
      R"({"state":"query","file":[{"name":"a"},{"name":"b2"},{"name":"c"}]})",
      R"({"state":"query","file":[{"name":"a"}]})",
      R"({"state":"query","file":[]})",
      R"({"state":"query","file":{"name":"a"}})",
      R"({"state":"query","file":"[{}]"})",
      R"({"state":"query","file":[{"name":"x"}],"file":[{"name":"y","url":"{SERVER_IP}"}]})",
      R"({"state":"query","file":[{"name":"x"}],"file":null})",
      R"({"state":"query","fi\u006ce":[{"name":"\u00e9"}]})",
      R"({"state":"query","x":{"file":[{"name":"x"}]}})",
      R"([{"state":"query","file":[{"name":"x"}]}])",
      R"({"state":"complete","file":[1,"a",[2],null,{"name":7,"size":"9","time":1.9e1}]})",
      R"({"state":"query","file":[{"name":"x"}],"passive":})",  // refused after the list
      R"({"state":"query","file":[{"name":"x"},]} tail)",
      R"({"state":"query","file":[{"name":"x" /* ]} */}]} // note)",
      R"({"state":"query","file":[{"name":"x"}] /*)",
      R"({"state":"fail","no_retry":true,"peer_device_id":"p","parallel_number":2,)"
      R"("parallel_transfer":false,"file":[{"name":"q","url":"{SERVER_IP}"}]})",
      "",
  };
  for (const char* text : lists) {
    SCOPED_TRACE(text);
    expectSameTake(modeReply(text));
    // Not 200: the list is never taken.
    expectSameTake(Reply::json(201, text));
    expectSameTake(Reply::json(404, text));
  }
  ReplyMaker maker(7);
  for (int i = 0; i < 800; ++i) {
    std::string text = maker.reply();
    if (maker.chance(3)) text = maker.mutate(text);
    SCOPED_TRACE(text);
    expectSameTake(modeReply(text));
  }
}

// A reply's list is never a tree whole in the channel: the elements go into
// the step's own list as they are read.
TEST_F(ChannelTest, AModeStepHoldsNoTreeOfItsList) {
  ListWatchChannel watched;
  std::string text = R"({"state":"query","file":[)";
  for (int i = 0; i < 50; ++i) text += (i ? "," : "") + std::string(R"({"name":"f)") +
                                       std::to_string(i) + R"(","url":"http://{SERVER_IP}/f"})";
  text += "]}";
  server.reply("/relay/send", modeReply(text));
  EXPECT_EQ(watched.requestMode(url, L"k", "query", {}), "query");
  EXPECT_EQ(watched.listInTree, std::vector<Json::ArrayIndex>{0});
  ASSERT_EQ(watched.files.size(), 50u);
  EXPECT_EQ(watched.files[49].name, L"f49");
  EXPECT_TRUE(watched.viaServer);
}

TEST_F(ChannelTest, AReplyRefusedAfterItsListLeavesTheChannelAsItWas) {
  giveHistory(channel);
  server.reply("/relay/send", modeReply(R"({"state":"transfer","passive":true,)"
                                        R"("file":[{"name":"x","url":"{SERVER_IP}"}],"peer":})"));
  EXPECT_EQ(step("cancel"), "fail");
  ASSERT_EQ(channel.files.size(), 3u);
  EXPECT_EQ(channel.files[0].name, L"a");
  EXPECT_TRUE(channel.files[1].done);
  EXPECT_FALSE(channel.passive);
  EXPECT_FALSE(channel.viaServer);
  EXPECT_EQ(channel.transport, nullptr);
}

TEST(ChannelUrls, ResolveServerIpAndBlackListHosts) {
  struct Case {
    const char* requestUrl;
    const char* fileUrl;
    const char* resolved;
    const char* listed;  // what the black list holds for requestUrl; null: nothing
  };
  const Case cases[] = {
      {"http://relay.example:8443/api/send", "http://{SERVER_IP}/f", "http://relay.example:8443/f",
       "relay.example:8443"},
      {"https://relay.example/api/send", "https://{SERVER_IP}/a/{SERVER_IP}",
       "https://relay.example/a/relay.example", "relay.example"},
      {"http://127.0.0.1:8080/x", "http://10.0.0.2/f", "http://10.0.0.2/f", "127.0.0.1:8080"},
      {"http://[::1]:81/x", "http://{SERVER_IP}/f", "http://[::1]:81/f", "[::1]:81"},
      {"not a url", "http://{SERVER_IP}/f", "http://{SERVER_IP}/f", nullptr},
      {"", "{SERVER_IP}", "{SERVER_IP}", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requestUrl);
    EXPECT_EQ(TransferInfo::resolveServerIp(c.requestUrl, c.fileUrl), c.resolved);
    TransferInfo channel(false);
    channel.addToBlackList(c.requestUrl);
    if (c.listed == nullptr) {
      EXPECT_TRUE(channel.blackList.empty());
    } else {
      EXPECT_EQ(channel.blackList, std::set<std::string>{c.listed});
    }
  }
}

TEST_F(ChannelTest, TransportFollowsPassiveAndParallelFlags) {
  struct Case {
    bool passive;
    bool parallel;
    bool (*is)(Transfer*);
  };
  const Case cases[] = {
      {true, true, [](Transfer* t) { return dynamic_cast<PassiveMultiHttp*>(t) != nullptr; }},
      {true, false, [](Transfer* t) { return dynamic_cast<PassiveHttp*>(t) != nullptr; }},
      {false, true, [](Transfer* t) { return dynamic_cast<ActiveMultiHttp*>(t) != nullptr; }},
      {false, false, [](Transfer* t) { return dynamic_cast<ActiveHttp*>(t) != nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.passive) + std::to_string(c.parallel));
    TransferInfo ch(false);
    ch.useProxy = true;
    ch.proxyUser = "pu";
    ch.proxyPassword = "pp";
    ch.setSpeedLimit(777);
    server.reply("/relay/send",
                 modeReply(std::string(R"({"state":"transfer","parallel_transfer":)") +
                           (c.parallel ? "true" : "false") + R"(,"passive":)" +
                           (c.passive ? "true" : "false") +
                           R"(,"file":[{"name":"a","url":"http://{SERVER_IP}/a"}]})"));
    EXPECT_EQ(ch.requestMode(url, L"k", "transfer", {}), "transfer");
    ASSERT_NE(ch.transport, nullptr);
    EXPECT_TRUE(c.is(ch.transport));
    EXPECT_EQ(ch.transport->speedLimit.load(), 777u);
    EXPECT_TRUE(ch.transport->useProxy);
    EXPECT_EQ(ch.transport->proxyUser, "pu");
    EXPECT_EQ(ch.transport->proxyPassword, "pp");
    EXPECT_TRUE(ch.transport->viaServer);
  }
}

// A limit set while a "transfer" reply makes the new transport reaches it.
// Here the step waits for the lock that publishes the transport while the
// limit is set under it, as setSpeedLimit() does when it finds no transport
// yet: a step that read the limit before the lock made its transport with
// the old one.
TEST(ChannelSpeedLimit, ALimitSetWhileTheTransportIsMadeReachesIt) {
  struct Probe : TransferInfo {
    Probe() : TransferInfo(false) {}
    using TransferInfo::replaceTransport;
    using TransferInfo::transportMutex;
  } channel;
  std::unique_lock<std::mutex> held(channel.transportMutex);
  std::thread stepping([&channel] { channel.replaceTransport(); });
  // Time for the step to come to the lock (and to read an early limit).
  std::this_thread::sleep_for(200ms);
  channel.speedLimit = 5000;
  held.unlock();
  stepping.join();
  ASSERT_NE(channel.transport, nullptr);
  EXPECT_EQ(channel.transport->speedLimit.load(), 5000u);
}

TEST_F(ChannelTest, TransferReplacesTransportAndKeepsTheStartTime) {
  server.always("/relay/send", modeReply(R"({"state":"transfer"})"));
  step("transfer");
  Transfer* first = channel.transport;
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(first->useProxy);
  EXPECT_FALSE(first->viaServer);
  std::this_thread::sleep_for(300ms);
  step("transfer");
  EXPECT_NE(channel.transport, nullptr);
  channel.setSpeedLimit(4242);
  EXPECT_EQ(channel.transport->speedLimit.load(), 4242u);

  server.always("/relay/send", modeReply(R"({"state":"complete"})"));
  step("complete");
  // From the first "transfer", not the second.
  EXPECT_GE(channel.elapsedMs, 300);
  EXPECT_LT(channel.elapsedMs, 10000);
  EXPECT_NE(channel.transport, nullptr);  // "complete" keeps it
}

TEST_F(ChannelTest, CompleteWithoutTransferLeavesElapsedZero) {
  server.always("/relay/send", modeReply(R"({"state":"complete"})"));
  step("complete");
  EXPECT_EQ(channel.elapsedMs, 0);
}

TEST_F(ChannelTest, CancelAndFailRepliesGiveUpTheTransport) {
  for (const char* word : {"cancel", "fail"}) {
    SCOPED_TRACE(word);
    server.reply("/relay/send", modeReply(R"({"state":"transfer"})"));
    step("transfer");
    ASSERT_TRUE(channel.hasTransport());
    server.reply("/relay/send", modeReply(std::string(R"({"state":")") + word + "\"}"));
    EXPECT_EQ(step("complete"), word);
    EXPECT_FALSE(channel.hasTransport());
    EXPECT_EQ(channel.transport, nullptr);
  }
}

TEST_F(ChannelTest, FailedByPeerOnlyForAFailToAnotherStep) {
  struct Case {
    const char* step;
    const char* replyState;
    bool failedByPeer;
  };
  const Case cases[] = {
      {"transfer", "fail", true},
      {"fail", "fail", false},
      {"complete", "fail", true},
      {"transfer", "transfer", false},  // a later 200 with another word clears it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.step) + "/" + c.replyState);
    server.reply("/relay/send", modeReply(std::string(R"({"state":")") + c.replyState + "\"}"));
    step(c.step);
    EXPECT_EQ(channel.failedByPeer, c.failedByPeer);
  }
}

TEST_F(ChannelTest, NonOkReplyFailsAtOnceAndChangesNothing) {
  server.reply("/relay/send", modeReply(R"({"state":"transfer","passive":true,"no_retry":true,
      "parallel_transfer":true,"parallel_number":2,"peer_device_id":"p",
      "file":[{"name":"a","url":"http://{SERVER_IP}/a","size":5}]})"));
  step("transfer");
  Transfer* transport = channel.transport;
  ASSERT_NE(transport, nullptr);

  struct Case {
    Reply reply;
    const char* name;
  };
  const Case cases[] = {
      {Reply::json(404, R"({"state":"cancel"})"), "404"},
      {Reply::json(200, "not json"), "unreadable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clearRequests();
    server.reply("/relay/send", c.reply);
    const auto began = Clock::now();
    EXPECT_EQ(step("transfer"), "fail");
    if (std::string(c.name) == "404") {
      EXPECT_EQ(server.count("/relay/send"), 1u);
      EXPECT_LT(secondsBetween(began, Clock::now()), 0.9);
    }
    EXPECT_EQ(channel.transport, transport);
    ASSERT_EQ(channel.files.size(), 1u);
    EXPECT_EQ(channel.files[0].name, L"a");
    EXPECT_TRUE(channel.passive);
    EXPECT_TRUE(channel.viaServer);
    EXPECT_FALSE(channel.retryAllowed);
    EXPECT_TRUE(channel.parallelTransfer);
    EXPECT_EQ(channel.parallelNumber, 2);
    EXPECT_EQ(channel.peerDeviceId, "p");
    EXPECT_FALSE(channel.failedByPeer);
  }
}

TEST_F(ChannelTest, ServiceUnavailableIsTriedThreeTimesWithGrowingPauses) {
  server.always("/relay/send", Reply::json(503, "{}"));
  const auto began = Clock::now();
  EXPECT_EQ(step("transfer"), "fail");
  const auto ended = Clock::now();
  const double total = secondsBetween(began, ended);
  const auto all = server.requests("/relay/send");
  ASSERT_EQ(all.size(), 3u);
  const double gap1 = secondsBetween(all[0].received, all[1].received);
  const double gap2 = secondsBetween(all[1].received, all[2].received);
  EXPECT_GE(gap1, 0.95);
  EXPECT_LT(gap1, 1.8);
  EXPECT_GE(gap2, 1.95);
  EXPECT_LT(gap2, 2.8);
  // The third pause comes before the channel gives up.
  EXPECT_GE(total, 5.9);
  EXPECT_GE(secondsBetween(all[2].received, ended), 2.9);
}

TEST_F(ChannelTest, BodyOfAFailedTryIsNoPartOfTheAnswer) {
  server.reply("/relay/send", Reply::json(503, R"({"state":"transfer","peer_device_id":"p",
      "file":[{"name":"a","url":"http://{SERVER_IP}/a","size":5}]})"));
  server.reply("/relay/send", Reply::json(200, ""));
  EXPECT_EQ(step("query"), "");
  EXPECT_EQ(server.count("/relay/send"), 2u);
  EXPECT_TRUE(channel.files.empty());
  EXPECT_EQ(channel.peerDeviceId, "");
  EXPECT_EQ(channel.transport, nullptr);
}

TEST_F(ChannelTest, EveryTryOfAStepSendsTheSameBody) {
  server.reply("/relay/send", Reply::json(503, "{}"));
  server.always("/relay/send", modeReply(R"({"state":"query"})"));
  channel.taskTime = 1234567890123;
  const std::vector<ModeFileEntry> list = {{L"a", 5, 7}, {L"b/\u00e4", 0, 0}};
  EXPECT_EQ(step("query", list), "query");
  const auto all = server.requests("/relay/send");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].body, all[0].body);
  const Json::Value body = all[1].json();
  EXPECT_EQ(body["task_time"].asUInt64(), 1234567890123ULL);
  ASSERT_EQ(body["file"].size(), 2u);
  EXPECT_EQ(body["file"][1]["name"].asString(), "b/\xc3\xa4");
}

// The list is written entry by entry, never as a tree: the body must still be
// exactly the text that jsoncpp writes for the whole body, members in order.
TEST_F(ChannelTest, TheBodyWithAListIsTheTextOfItsWholeTree) {
  server.always("/relay/send", modeReply(R"({"state":"query"})"));
  struct Case {
    const char* what;
    std::vector<ModeFileEntry> list;
    bool direct;
    bool blackListed;
    int64_t taskTime;
  };
  const std::vector<Case> cases = {
      {"one entry, nothing else", {{L"a", 1, 2}}, false, false, 0},
      {"names to escape", {{L"q\"uo\\te/\u00e4\U0001F600", 0, 0}, {L"tab\tnl\n\x01", 7, 9}}, false,
       false, 0},
      {"large numbers", {{L"big", 18446744073709551615ULL, 4294967295u}}, false, false, 0},
      {"black list sorts before the list", {{L"x", 3, 4}, {L"y", 5, 6}}, false, true, 0},
      {"direct, task time, black list", {{L"x", 3, 4}}, true, true, 1234567890123},
      {"an empty name", {{L"", 0, 0}}, true, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server.clearRequests();
    TransferInfo ch(c.direct);
    ch.taskTime = c.taskTime;
    if (c.blackListed) ch.addToBlackList("http://10.2.2.2:9/z");
    ASSERT_EQ(ch.requestMode(url, L"k\u00e9y", "query", c.list), "query");
    const auto all = server.requests("/relay/send");
    ASSERT_EQ(all.size(), 1u);
    const Json::Value body = all[0].json();
    EXPECT_EQ(all[0].body, jsonToBodyText(body));
    ASSERT_EQ(body["file"].size(), c.list.size());
    for (Json::ArrayIndex i = 0; i < body["file"].size(); ++i) {
      const Json::Value& entry = body["file"][i];
      EXPECT_EQ(entry.getMemberNames(), (std::vector<std::string>{"name", "size", "time"}));
      EXPECT_EQ(entry["name"].asString(), toUtf8(c.list[i].name));
      EXPECT_EQ(entry["size"].asUInt64(), c.list[i].size);
      EXPECT_EQ(entry["time"].asUInt(), c.list[i].time);
    }
    EXPECT_EQ(body.isMember("black_list"), c.blackListed);
    EXPECT_EQ(body.isMember("mode"), c.direct);
    EXPECT_EQ(body.isMember("task_time"), c.taskTime != 0);
  }
}

TEST_F(ChannelTest, NetworkFailureIsRetriedAfterFiveAndOneSeconds) {
  server.reply("/relay/send", Reply::dropped());
  server.always("/relay/send", modeReply(R"({"state":"transfer"})"));
  EXPECT_EQ(step("transfer"), "transfer");
  const auto all = server.requests("/relay/send");
  ASSERT_EQ(all.size(), 2u);
  const double gap = secondsBetween(all[0].received, all[1].received);
  EXPECT_GE(gap, 5.9);
  EXPECT_LT(gap, 8.0);
}

TEST_F(ChannelTest, CancelEndsRetriesOfANetworkFailureQuickly) {
  server.always("/relay/send", Reply::dropped());
  auto result = std::async(std::launch::async, [this] { return step("transfer"); });
  ASSERT_TRUE(server.waitForRequests(1, 5s));
  std::this_thread::sleep_for(200ms);
  const auto canceled = Clock::now();
  channel.cancel();
  ASSERT_EQ(result.wait_for(1500ms), std::future_status::ready);
  EXPECT_EQ(result.get(), "fail");
  EXPECT_LT(secondsBetween(canceled, Clock::now()), 1.5);
  EXPECT_EQ(server.count("/relay/send"), 1u);
  EXPECT_TRUE(channel.isCanceled());
}

TEST_F(ChannelTest, CancelStepIsSentOnceEvenOnACancelledChannel) {
  server.always("/relay/send", Reply::dropped());
  channel.cancel();
  EXPECT_EQ(step("cancel"), "fail");
  EXPECT_EQ(server.count("/relay/send"), 1u);

  server.always("/relay/send", modeReply(R"({"state":"cancel"})"));
  EXPECT_EQ(step("cancel"), "cancel");
  EXPECT_EQ(server.count("/relay/send"), 2u);
  EXPECT_EQ(server.requests("/relay/send").back().json()["state"].asString(), "cancel");
  // Other steps of a cancelled channel are not sent at all.
  EXPECT_EQ(step("transfer"), "fail");
  EXPECT_EQ(server.count("/relay/send"), 2u);
}

TEST_F(ChannelTest, CancelReachesTheTransportAndAStepOnItsWay) {
  server.reply("/relay/send", modeReply(R"({"state":"transfer"})"));
  step("transfer");
  Transfer* transport = channel.transport;
  ASSERT_NE(transport, nullptr);
  EXPECT_FALSE(transport->canceled.load());

  Reply slow = modeReply(R"({"state":"transfer"})");
  slow.delayMs = 5000;
  server.reply("/relay/send", slow);
  auto result = std::async(std::launch::async, [this] { return step("transfer"); });
  ASSERT_TRUE(server.waitForRequests(2, 5s));
  std::this_thread::sleep_for(200ms);
  const auto canceled = Clock::now();
  channel.cancel();
  EXPECT_TRUE(transport->canceled.load());
  ASSERT_EQ(result.wait_for(1500ms), std::future_status::ready);
  EXPECT_EQ(result.get(), "fail");
  EXPECT_LT(secondsBetween(canceled, Clock::now()), 1.5);
  EXPECT_EQ(channel.transport, transport);  // no reply, no change
}

TEST(ChannelSleep, SleepEndsEarlyAtCancel) {
  TransferInfo channel(false);
  auto began = Clock::now();
  channel.sleepSeconds(1);
  EXPECT_GE(secondsBetween(began, Clock::now()), 0.95);

  std::thread canceler([&] {
    std::this_thread::sleep_for(300ms);
    channel.cancel();
  });
  began = Clock::now();
  channel.sleepSeconds(30);
  canceler.join();
  EXPECT_LT(secondsBetween(began, Clock::now()), 1.5);
}

}  // namespace
