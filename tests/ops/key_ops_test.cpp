// The key operations: the user's key list, the key query with the relay
// server's file list, the renewal and the deletion.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "OpsTestUtil.h"
#include "ScriptedServer.h"
#include "TempDir.h"
#include "ops/DeleteKeyTask.h"
#include "ops/GetMyKeyListTask.h"
#include "ops/QueryKeyInfoTask.h"
#include "ops/RenewKeyTask.h"
#include "ops/UpdateDeviceTask.h"
#include "task/KeyInfo.h"
#include "util/Base64.h"

using namespace Quorlen;
using namespace QuorlenTest;
using namespace std::chrono_literals;

namespace {

constexpr int kNoKey = 522;
constexpr int kRequiredLogin = AuthBaseTask::ERROR_REQUIRED_LOGIN;
constexpr int kDeviceId = AuthBaseTask::PREPARING_UPDATED_DEVICE_ID;
constexpr int kAuthToken = AuthBaseTask::PREPARING_UPDATED_AUTH_TOKEN;

using Details = std::vector<int>;

KeyInfo keyInfoOf(QueryKeyInfoTask& task) { return std::any_cast<KeyInfo>(task.getValue(256)); }

std::vector<KeyInfo> keysOf(GetMyKeyListTask& task) {
  return std::any_cast<std::vector<KeyInfo>>(task.getValue(256));
}

struct Renewal {
  int expires, updated, remaining;
};

Renewal renewalOf(RenewKeyTask& task) {
  return {std::any_cast<int>(task.getValue(256)), std::any_cast<int>(task.getValue(257)),
          std::any_cast<int>(task.getValue(258))};
}

TEST(KeyTasks, CodesNamesAndValues) {
  QueryKeyInfoTask query(L"k");
  RenewKeyTask renew(L"k");
  DeleteKeyTask remove(nullptr);
  GetMyKeyListTask list;
  EXPECT_STREQ(query.getTaskName(), "task_query_keyinfo");
  EXPECT_STREQ(renew.getTaskName(), "task_renew_key");
  EXPECT_STREQ(remove.getTaskName(), "task_delete_key");
  EXPECT_STREQ(list.getTaskName(), "task_get_mykey_list");
  for (BaseTask* task : std::vector<BaseTask*>{&query, &renew, &remove}) {
    EXPECT_STREQ(task->getDetailedStateName(kNoKey), "ERROR_NO_EXIST_KEY");
    EXPECT_STREQ(task->getDetailedStateName(kRequiredLogin), "ERROR_REQUIRED_LOGIN");
    EXPECT_STREQ(task->getDetailedStateName(523), "UNKNOWN");
    EXPECT_FALSE(task->requiresUser());
    EXPECT_FALSE(task->getValue(259).has_value());
    EXPECT_EQ(task->getValuePointer(259), nullptr);
  }
  EXPECT_STREQ(list.getDetailedStateName(kNoKey), "UNKNOWN");
  EXPECT_TRUE(list.requiresUser());
  EXPECT_FALSE(remove.getValue(256).has_value());
  EXPECT_EQ(remove.getValuePointer(256), nullptr);
  EXPECT_FALSE(list.getValue(257).has_value());
  EXPECT_TRUE(keysOf(list).empty());
}

// Replies shaped one at a time, on a record that is signed in already.
class ScriptedKeys : public ScriptedOpsTest {
 protected:
  // The API server's reply to the key query, naming this server's "/relay/" as the relay.
  void keyReply(const std::string& members = R"("file_number":7,"file_size":999)") {
    server.reply("/api/v1/key/relay/query/k",
                 Reply::json(200, R"({"key":"k","expires_time":1700000600,"mode":"upload",)"
                                  R"("server":")" +
                                      server.url("/relay/") + "\"," + members + "}"));
  }
};

TEST_F(ScriptedKeys, RenewalValues) {
  struct Row {
    const char* name;
    Reply reply;
    Details details;
    Renewal values;
  } rows[] = {
      {"updated after expiry",
       Reply::json(200, R"({"key":"k","expires_time":100,"updated_time":160})"),
       {BaseTask::FINISHED_SUCCESS},
       {100, 160, 0}},
      {"expiry after update",
       Reply::json(200, R"({"key":"k","expires_time":160,"updated_time":100})"),
       {BaseTask::FINISHED_SUCCESS},
       {160, 100, 60}},
      {"no update time",
       Reply::json(200, R"({"key":"k","expires_time":160})"),
       {BaseTask::FINISHED_SUCCESS},
       {160, 0, 160}},
      // The difference wraps in 32 bits, as the service computes it.
      {"wrapping difference",
       Reply::json(200, R"({"key":"k","expires_time":2147483647,"updated_time":-10})"),
       {BaseTask::FINISHED_SUCCESS},
       {2147483647, -10, 0}},
      {"no key",
       Reply::json(200, R"({"expires_time":160,"updated_time":100})"),
       {kNoKey, BaseTask::FINISHED_ERROR},
       {0, 0, 0}},
      {"empty key",
       Reply::json(200, R"({"key":"","expires_time":160,"updated_time":100})"),
       {kNoKey, BaseTask::FINISHED_ERROR},
       {0, 0, 0}},
      {"unknown key",
       Reply::json(404, R"({"error":"no_exist_key"})"),
       {kNoKey, BaseTask::FINISHED_ERROR},
       {0, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server.reply("/api/v1/key/renew/k", row.reply);
    RenewKeyTask renew(L"k");
    TaskEvents events;
    run(renew, &events);
    EXPECT_EQ(events.details(), row.details);
    const Renewal got = renewalOf(renew);
    EXPECT_EQ(got.expires, row.values.expires);
    EXPECT_EQ(got.updated, row.values.updated);
    EXPECT_EQ(got.remaining, row.values.remaining);
    for (int key : {256, 257, 258})
      EXPECT_EQ(*static_cast<const int*>(renew.getValuePointer(key)),
                std::any_cast<int>(renew.getValue(key)));
  }
  EXPECT_EQ(server.count("/api/v1/key/renew/k"), 7u);
}

TEST_F(ScriptedKeys, DeleteAnswers) {
  struct Row {
    int status;
    Details details;
  } rows[] = {
      {200, {BaseTask::FINISHED_SUCCESS}},
      {404, {kNoKey, BaseTask::FINISHED_ERROR}},
      {409, {BaseTask::FINISHED_ERROR}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    server.reply("/api/v1/key/delete/k", Reply::json(row.status, "{}"));
    DeleteKeyTask remove(L"k");
    TaskEvents events;
    run(remove, &events);
    EXPECT_EQ(events.details(), row.details);
  }
  // A 4xx is final: one request per run.
  EXPECT_EQ(server.count("/api/v1/key/delete/k"), 3u);
}

// Every key in a path is form-encoded: a space as "+", "*" as it is.
TEST_F(ScriptedKeys, KeysInPathsAreEncoded) {
  server.setDefault(Reply::json(404, R"({"error":"no_exist_key"})"));
  const wchar_t* key = L"my key*1";
  QueryKeyInfoTask query(key);
  RenewKeyTask renew(key);
  DeleteKeyTask remove(key);
  for (BaseTask* task : std::vector<BaseTask*>{&query, &renew, &remove}) {
    TaskEvents events;
    run(*task, &events);
    EXPECT_EQ(events.details(), (Details{kNoKey, BaseTask::FINISHED_ERROR}));
  }
  EXPECT_EQ(server.paths(), (std::vector<std::string>{"/api/v1/key/relay/query/my+key*1",
                                                      "/api/v1/key/renew/my+key*1",
                                                      "/api/v1/key/delete/my+key*1"}));
}

TEST_F(ScriptedKeys, RelayFilesReplaceTheServersCounts) {
  keyReply(R"("file_number":7,"file_size":999,"device_id":"dev-a","created_time":1700000000,)"
           R"("thumbnail_url":"http://thumb","uploaded":false)");
  server.reply(
      "/relay/query",
      Reply::json(200, R"({"state":"query","file":[{"name":"a \u00e9.txt","size":10,)"
                       R"("time":1700000001,"url":"http://x/a"},{"name":"b","size":20}]})"));
  QueryKeyInfoTask query(L"k");
  TaskEvents events;
  ASSERT_EQ(run(query, &events), BaseTask::FINISHED_SUCCESS);
  EXPECT_EQ(events.details(), Details{BaseTask::FINISHED_SUCCESS});
  const KeyInfo info = keyInfoOf(query);
  EXPECT_EQ(info.key, L"k");
  EXPECT_EQ(info.mode, 2);
  EXPECT_EQ(info.created_time, 1700000000);
  EXPECT_EQ(info.expires_time, 1700000600);
  EXPECT_EQ(info.device_id, "dev-a");
  EXPECT_EQ(info.thumbnail_url, "http://thumb");
  EXPECT_FALSE(info.uploaded);
  EXPECT_EQ(info.file_number, 2);
  EXPECT_EQ(info.file_size, 30u);
  ASSERT_EQ(info.files.size(), 2u);
  EXPECT_EQ(info.files[0].name, L"a \u00e9.txt");
  EXPECT_EQ(info.files[0].size, 10u);
  EXPECT_EQ(info.files[0].time, 1700000001u);
  EXPECT_EQ(info.files[1].name, L"b");
  EXPECT_EQ(info.files[1].time, 0u);
  EXPECT_EQ(static_cast<const KeyInfo*>(query.getValuePointer(256))->file_number, 2);

  // The relay hears one "query" step for the key, with the device's credentials
  // only and without a file list.
  const auto relay = server.requests("/relay/query");
  ASSERT_EQ(relay.size(), 1u);
  EXPECT_EQ(relay[0].header("Authorization"), "Basic " + base64Encode(std::string("dev-1:pw-1")));
  const Json::Value body = relay[0].json();
  EXPECT_EQ(body["key"].asString(), "k");
  EXPECT_EQ(body["state"].asString(), "query");
  EXPECT_FALSE(body.isMember("file"));
  EXPECT_FALSE(body.isMember("mode"));
  EXPECT_EQ(server.requests("/api/v1/key/relay/query/k").at(0).header("Authorization"),
            "Bearer tok");
}

// A relay that lists no files: the key counts as unknown, the key and expiry
// of the API server's reply are kept and nothing else of the record changes.
TEST_F(ScriptedKeys, NoRelayFilesIsAnUnknownKey) {
  keyReply();
  server.reply("/relay/query", Reply::json(200, R"({"state":"query","file":[{"size":10}]})"));
  QueryKeyInfoTask query(L"k");
  ASSERT_EQ(run(query), BaseTask::FINISHED_SUCCESS);
  ASSERT_EQ(keyInfoOf(query).file_number, 1);

  const std::string relayUrl = server.url("/relay/");
  // A file the relay step would read, were it to follow any scheme.
  TempDir dir;
  writeFile(dir / "query", R"({"state":"query","file":[{"name":"local","size":3}]})");
  const std::string fileUrl = "file://" + dir.path().string() + "/";
  struct Row {
    const char* name;
    const std::string* server;  // null: no member
    Reply relay;
    size_t relayRequests;
  } rows[] = {
      {"empty list", &relayUrl, Reply::json(200, R"({"state":"query","file":[]})"), 1},
      {"no list", &relayUrl, Reply::json(200, R"({"state":"query"})"), 1},
      {"wrong key", &relayUrl, Reply::json(200, R"({"state":"wrong_key"})"), 1},
      {"refused", &relayUrl, Reply::json(404, "{}"), 1},
      // A reply that names no relay server on the web leaves nobody to ask.
      {"no server", nullptr, Reply::json(200, "{}"), 0},
      {"local file", &fileUrl, Reply::json(200, "{}"), 0},
  };
  int expires = 1700000601;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server.clearRequests();
    std::string members =
        "\"key\":\"k2\",\"expires_time\":" + std::to_string(expires) + ",\"file_number\":9";
    if (row.server) members += ",\"server\":\"" + *row.server + "\"";
    server.reply("/api/v1/key/relay/query/k", Reply::json(200, "{" + members + "}"));
    server.reply("/relay/query", row.relay);
    TaskEvents events;
    EXPECT_EQ(runTask(query, events, 20s), BaseTask::FINISHED_ERROR);
    EXPECT_EQ(events.details(), (Details{kNoKey, BaseTask::FINISHED_ERROR}));
    EXPECT_EQ(server.count("/relay/query"), row.relayRequests);
    const KeyInfo info = keyInfoOf(query);
    EXPECT_EQ(info.key, L"k2");
    EXPECT_EQ(info.expires_time, expires);
    EXPECT_EQ(info.file_number, 1);
    EXPECT_EQ(info.file_size, 10u);
    EXPECT_EQ(info.mode, 2);
    ++expires;
  }
}

TEST_F(ScriptedKeys, QueryOfAnUnknownKeyAsksNoRelay) {
  server.reply("/api/v1/key/relay/query/k", Reply::json(404, R"({"error":"no_exist_key"})"));
  QueryKeyInfoTask query(L"k");
  TaskEvents events;
  EXPECT_EQ(run(query, &events), BaseTask::FINISHED_ERROR);
  EXPECT_EQ(events.details(), (Details{kNoKey, BaseTask::FINISHED_ERROR}));
  EXPECT_EQ(server.paths(), std::vector<std::string>{"/api/v1/key/relay/query/k"});
  EXPECT_TRUE(keyInfoOf(query).key.empty());
}

// The relay channel tries a relay that it cannot reach again and again; the
// task's cancel and its destruction end that at once.
TEST_F(ScriptedKeys, CancelStopsAnUnreachableRelay) {
  ScriptedServer relay;
  relay.setDefault(Reply::dropped());
  const std::string keyText =
      R"({"key":"k","expires_time":1,"server":")" + relay.url("/r/") + "\"}";
  server.always("/api/v1/key/relay/query/k", Reply::json(200, keyText));
  OpsOption option(server.url("/api/v1/"));

  QueryKeyInfoTask query(L"k");
  query.setOption(option);
  query.setAuthToken(&token);
  TaskEvents events;
  events.attach(query);
  query.start();
  ASSERT_TRUE(relay.waitForRequests(1, 10s));
  auto started = std::chrono::steady_clock::now();
  query.cancel();
  ASSERT_TRUE(events.waitForFinished(5s));
  query.wait();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // A cancel is no error: the empty list after it is not reported.
  EXPECT_EQ(events.details(), Details{BaseTask::FINISHED_CANCEL});
  EXPECT_EQ(relay.paths().at(0), "/r/query");

  // Destroyed while it still tries the relay: the destructor stops it.
  relay.clearRequests();
  auto dropped = std::make_unique<QueryKeyInfoTask>(L"k");
  dropped->setOption(option);
  dropped->setAuthToken(&token);
  dropped->start();
  ASSERT_TRUE(relay.waitForRequests(1, 10s));
  started = std::chrono::steady_clock::now();
  dropped.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

class ScriptedUserKeys : public ScriptedOpsTest {
 protected:
  ScriptedUserKeys() : ScriptedOpsTest("ann") {}
};

TEST_F(ScriptedUserKeys, ListReadsEachKeyAndKeepsTheLastListWithoutKeys) {
  server.reply("/api/v1/user/key/list",
               Reply::json(200, R"({"keys":[{"key":"k 1","mode":"hybrid","file_number":3,)"
                                R"("file_size":5000000000,"expires_time":900},)"
                                R"({"key":"k2","mode":"Direct","uploaded":false}]})"));
  GetMyKeyListTask list;
  ASSERT_EQ(run(list), BaseTask::FINISHED_SUCCESS);
  std::vector<KeyInfo> keys = keysOf(list);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].key, L"k 1");
  EXPECT_EQ(keys[0].mode, 3);
  EXPECT_EQ(keys[0].file_number, 3);
  EXPECT_EQ(keys[0].file_size, 5000000000u);
  EXPECT_EQ(keys[0].expires_time, 900);
  EXPECT_TRUE(keys[0].uploaded);
  EXPECT_TRUE(keys[0].files.empty());
  EXPECT_EQ(keys[1].key, L"k2");
  EXPECT_EQ(keys[1].mode, 0);
  EXPECT_FALSE(keys[1].uploaded);
  EXPECT_EQ(static_cast<const std::vector<KeyInfo>*>(list.getValuePointer(256))->size(), 2u);

  server.reply("/api/v1/user/key/list", Reply::json(200, R"({"error":"none"})"));
  ASSERT_EQ(run(list), BaseTask::FINISHED_SUCCESS);
  EXPECT_EQ(keysOf(list).size(), 2u);

  server.reply("/api/v1/user/key/list", Reply::json(200, R"({"keys":[{"key":"k3"}]})"));
  ASSERT_EQ(run(list), BaseTask::FINISHED_SUCCESS);
  keys = keysOf(list);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].key, L"k3");
  EXPECT_EQ(keys[0].mode, 0);  // a fresh record, not the last run's first one

  server.reply("/api/v1/user/key/list", Reply::json(200, R"({"keys":{"key":"k4"}})"));
  ASSERT_EQ(run(list), BaseTask::FINISHED_SUCCESS);
  EXPECT_TRUE(keysOf(list).empty());
}

// The stand-in service: one account's keys, queried, renewed and deleted.
class StandinKeys : public StandinOpsTest {
 protected:
  void SetUp() override {
    StandinOpsTest::SetUp();
    standin.control("POST", "users", parseJson(R"({"user_id":"ann","password":"pw"})"));
    standin.control("POST", "users", parseJson(R"({"user_id":"bob","password":"pw"})"));
    standin.control("POST", "config", parseJson(R"({"keyLifetime":900})"));
    giveUser(ann, "ann", "pw");
    UpdateDeviceTask signIn;
    ASSERT_EQ(run(signIn, ann), BaseTask::FINISHED_SUCCESS);
  }

  void addKey(const std::string& key, const std::string& user, const std::string& files,
              const std::string& mode = "upload") {
    standin.control(
        "POST", "keys",
        parseJson(R"({"key":")" + key + R"(","mode":")" + mode + R"(","user_id":")" + user +
                  R"(","device_id":")" + ann.getDeviceId() + R"(","files":)" + files + "}"));
  }

  AuthToken ann;
};

TEST_F(StandinKeys, ListQueryRenewAndDelete) {
  addKey("my key*1", "ann",
         R"([{"name":"a.txt","size":10,"time":1700000001},)"
         R"({"name":"dir/b.bin","size":20}])");
  addKey("222222", "ann", R"([{"name":"c","size":5}])", "direct");
  addKey("333333", "bob", R"([{"name":"d","size":7}])");

  GetMyKeyListTask list;
  ASSERT_EQ(run(list, ann), BaseTask::FINISHED_SUCCESS);
  const std::vector<KeyInfo> keys = keysOf(list);
  ASSERT_EQ(keys.size(), 2u);
  const KeyInfo& mine = keys[0].key == L"my key*1" ? keys[0] : keys[1];
  const KeyInfo& other = keys[0].key == L"my key*1" ? keys[1] : keys[0];
  EXPECT_EQ(mine.mode, 2);
  EXPECT_EQ(mine.file_number, 2);
  EXPECT_EQ(mine.file_size, 30u);
  EXPECT_EQ(mine.device_id, ann.getDeviceId());
  EXPECT_EQ(other.key, L"222222");
  EXPECT_EQ(other.mode, 1);

  // Any device may query a key: a second one, without a user.
  AuthToken other_device;
  QueryKeyInfoTask query(L"my key*1");
  ASSERT_EQ(run(query, other_device), BaseTask::FINISHED_SUCCESS);
  KeyInfo info = keyInfoOf(query);
  EXPECT_EQ(info.key, L"my key*1");
  EXPECT_EQ(info.mode, 2);
  EXPECT_EQ(info.file_number, 2);
  EXPECT_EQ(info.file_size, 30u);
  ASSERT_EQ(info.files.size(), 2u);
  EXPECT_EQ(info.files[0].name, L"a.txt");
  EXPECT_EQ(info.files[0].time, 1700000001u);
  EXPECT_EQ(info.files[1].name, L"dir/b.bin");
  EXPECT_EQ(standinCount(standin, "/relay/query"), 1u);
  const Json::Value asked = standin.requests("/api/v1/key/relay/query/");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["path"].asString(), "/api/v1/key/relay/query/my+key*1");

  RenewKeyTask renew(L"my key*1");
  ASSERT_EQ(run(renew, ann), BaseTask::FINISHED_SUCCESS);
  const Renewal renewed = renewalOf(renew);
  EXPECT_EQ(renewed.remaining, 900);
  EXPECT_EQ(renewed.expires, renewed.updated + 900);
  bool stored = false;
  const Json::Value state = standin.control("GET", "state");
  for (const auto& k : state["keys"])
    if (k["key"].asString() == "my key*1") stored = k["expires_time"].asInt() == renewed.expires;
  EXPECT_TRUE(stored);

  // Only the owner may renew or delete; a refusal is no success.
  DeleteKeyTask notOwner(L"my key*1");
  EXPECT_EQ(run(notOwner, other_device), BaseTask::FINISHED_ERROR);

  DeleteKeyTask remove(L"my key*1");
  TaskEvents removed;
  ASSERT_EQ(run(remove, ann, L"", "", &removed), BaseTask::FINISHED_SUCCESS);
  EXPECT_EQ(removed.details(), Details{BaseTask::FINISHED_SUCCESS});

  // Gone: each operation hears 404 and tells of an unknown key.
  DeleteKeyTask again(L"my key*1");
  RenewKeyTask renewGone(L"my key*1");
  QueryKeyInfoTask queryGone(L"my key*1");
  for (BaseTask* task : std::vector<BaseTask*>{&again, &renewGone, &queryGone}) {
    TaskEvents events;
    EXPECT_EQ(run(*task, ann, L"", "", &events), BaseTask::FINISHED_ERROR);
    EXPECT_EQ(events.details(), (Details{kNoKey, BaseTask::FINISHED_ERROR}));
  }
  GetMyKeyListTask after;
  ASSERT_EQ(run(after, ann), BaseTask::FINISHED_SUCCESS);
  ASSERT_EQ(keysOf(after).size(), 1u);
  EXPECT_EQ(keysOf(after)[0].key, L"222222");
}

TEST_F(StandinKeys, KeyWithoutFilesOnTheRelayIsUnknown) {
  addKey("444444", "ann", "[]");
  QueryKeyInfoTask query(L"444444");
  TaskEvents events;
  EXPECT_EQ(run(query, ann, L"", "", &events), BaseTask::FINISHED_ERROR);
  EXPECT_EQ(events.details(), (Details{kNoKey, BaseTask::FINISHED_ERROR}));
  EXPECT_EQ(keyInfoOf(query).key, L"444444");
  EXPECT_EQ(standinCount(standin, "/relay/query"), 1u);
}

TEST_F(StandinKeys, ListWithoutUserAsksNothing) {
  AuthToken token;
  GetMyKeyListTask list;
  TaskEvents events;
  EXPECT_EQ(run(list, token, L"", "", &events), BaseTask::FINISHED_ERROR);
  EXPECT_EQ(events.details(),
            (Details{kDeviceId, kAuthToken, kRequiredLogin, BaseTask::FINISHED_ERROR}));
  EXPECT_EQ(standinCount(standin, "/api/v1/user/key/list"), 0u);
}

}  // namespace
