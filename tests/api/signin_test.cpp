// The sign-in rounds of AuthBaseTask against the scripted server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "LogCapture.h"
#include "ScriptedServer.h"
#include "SignedTask.h"
#include "env/LocalDeviceInfo.h"
#include "util/Base64.h"

using namespace Quorlen;
using namespace QuorlenTest;
using namespace std::chrono_literals;

namespace {

constexpr int kDeviceId = AuthBaseTask::PREPARING_UPDATED_DEVICE_ID;
constexpr int kToken = AuthBaseTask::PREPARING_UPDATED_AUTH_TOKEN;
constexpr int kSuccess = BaseTask::FINISHED_SUCCESS;
constexpr int kFailed = BaseTask::FINISHED_ERROR;

// SetUp installs standing replies for one complete sign-in, so a test scripts only what differs. A
// reply queued with reply() is used up by one request, after which the standing one applies again;
// always() replaces the standing one for the rest of the test.
class SignInTest : public testing::Test {
 protected:
  void SetUp() override {
    BaseTask::setApiKey("sign-in-key");
    server.always("/api/v1/device/create", 200,
                  R"({"device_id":"dev-new","password":"devpw-new"})");
    server.always("/api/v1/auth/device", 200, R"({"access_token":"tok-device"})");
    server.always("/api/v1/device/update", 200, R"({"result":"updated"})");
    server.always("/api/v1/key/search", 200, R"({"keys":[]})");
  }
  // The key is set through a static call and would otherwise carry over into tests that run later
  // in the same process.
  void TearDown() override { BaseTask::setApiKey(""); }

  // Returns only after the task has ended, so the callers can read its log and the record without
  // locking. The task works on the caller's own record, which must therefore outlive it.
  void run(SignedTask& task, AuthToken* record = nullptr) {
    task.setBaseUrl(server.url("/api/v1/"));
    if (record) task.setAuthToken(record);
    task.start();
    task.wait();
  }
  // Gives the requests in order without the common prefix. Each recorded path must be at least as
  // long as the prefix, or substr throws.
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const std::string& p : server.paths())
      out.push_back(p.substr(std::string("/api/v1/").size()));
    return out;
  }
  std::vector<std::string> authorizations(const std::string& path) {
    std::vector<std::string> out;
    for (const RecordedRequest& r : server.requests("/api/v1/" + path))
      out.push_back(r.header("Authorization"));
    return out;
  }

  // googletest builds a new fixture for each test, so neither scripts nor recorded requests pass
  // from one test to another.
  ScriptedServer server;
};

class ProfileOptions : public AuthBaseTaskOption {
 public:
  std::string getApiUrl() override { return ""; }
  std::string getPushId() override { return "push-7"; }
  // The letter outside ASCII shows whether the wide name reaches the request body as UTF-8.
  std::wstring getProfileName() override { return L"Zo\u00eb's PC"; }
};

TEST_F(SignInTest, FreshRecordRegistersAuthorisesAndUpdatesTheDevice) {
  SignedTask task;
  ProfileOptions options;
  task.setOption(options);
  AuthToken record;
  run(task, &record);

  // A record without device or token needs the whole chain: register, get a token with the new
  // credentials, update the device, and only then the task's own request.
  EXPECT_EQ(paths(), (std::vector<std::string>{"device/create", "auth/device", "device/update",
                                               "key/search"}));
  const auto events = task.log.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].detail, kDeviceId);
  // The event hands over the caller's record itself, not a copy.
  EXPECT_EQ(events[0].param, &record);
  EXPECT_EQ(events[0].text, "dev-new");
  EXPECT_EQ(events[1].detail, kToken);
  EXPECT_EQ(events[1].text, "tok-device");
  EXPECT_EQ(events[2].detail, kSuccess);

  EXPECT_EQ(record.getDeviceId(), "dev-new");
  EXPECT_EQ(record.getDevicePassword(), "devpw-new");
  EXPECT_EQ(record.getAccessToken(), "tok-device");

  const std::string uid = LocalDeviceInfo().device_uid;
  const Json::Value create = server.requests("/api/v1/device/create").at(0).json();
  // At this point there is neither a token nor a device password that could be sent.
  EXPECT_FALSE(server.requests("/api/v1/device/create").at(0).hasHeader("Authorization"));
  EXPECT_EQ(create["profile_name"].asString(), "Zo\xc3\xab's PC");
  EXPECT_EQ(create["push_id"].asString(), "push-7");
  EXPECT_EQ(create["device_uid"].asString(), uid);
  EXPECT_EQ(create["os_type"].asString(), "windows");
  EXPECT_EQ(create["manufacturer"].asString(), "Microsoft");
  EXPECT_TRUE(create["task_time"].isUInt64());

  const RecordedRequest authorize = server.requests("/api/v1/auth/device").at(0);
  // The credentials come straight from the reply to device/create, which shows that they were
  // stored before the next request was built.
  EXPECT_EQ(authorize.header("Authorization"),
            "Basic " + base64Encode(std::string("dev-new:devpw-new")));
  EXPECT_EQ(authorize.json()["device_uid"].asString(), uid);
  EXPECT_FALSE(authorize.json().isMember("os_type")) << "only the device uid";

  const Json::Value update = server.requests("/api/v1/device/update").at(0).json();
  EXPECT_EQ(update["push_id"].asString(), "push-7");
  EXPECT_EQ(update["app_name"].asString(), "Tundrel");
  // ASSERT ends the test here, before the next line dereferences a null pointer.
  ASSERT_NE(task.lastUpdateReply(), nullptr);
  EXPECT_EQ((*task.lastUpdateReply())["result"].asString(), "updated");
  EXPECT_EQ(authorizations("key/search"), (std::vector<std::string>{"Bearer tok-device"}));
}

TEST_F(SignInTest, ValidTokenMakesNoSignInRequest) {
  AuthToken record("dev-1", "pw-1");
  // A stored token is tried as it is. Nothing checks it beforehand; only a rejection would start a
  // sign-in.
  record.setAccessToken("tok-valid");
  SignedTask task;
  run(task, &record);
  EXPECT_EQ(paths(), (std::vector<std::string>{"key/search"}));
  EXPECT_EQ(authorizations("key/search"), (std::vector<std::string>{"Bearer tok-valid"}));
  EXPECT_EQ(task.log.details(), (std::vector<int>{kSuccess}));
}

TEST_F(SignInTest, RejectedTokenIsRenewedOnce) {
  AuthToken record("dev-1", "pw-1");
  record.setAccessToken("tok-old");
  // Queued once, so the retry with the new token meets the standing 200 of the fixture.
  server.reply("/api/v1/key/search", 401, R"({"error":"expired"})");
  SignedTask task;
  run(task, &record);
  EXPECT_EQ(paths(),
            (std::vector<std::string>{"key/search", "auth/device", "device/update", "key/search"}));
  EXPECT_EQ(authorizations("key/search"),
            (std::vector<std::string>{"Bearer tok-old", "Bearer tok-device"}));
  EXPECT_EQ(authorizations("auth/device"),
            (std::vector<std::string>{"Basic " + base64Encode(std::string("dev-1:pw-1"))}));
  // The 401 itself leaves no error event, because the renewal made up for it. No device event
  // appears either: the device credentials were still good.
  EXPECT_EQ(task.log.details(), (std::vector<int>{kToken, kSuccess}));
}

TEST_F(SignInTest, NewTokenRejectedRightAwayEndsAfterTheSecondAttempt) {
  AuthToken record("dev-1", "pw-1");
  record.setAccessToken("tok-old");
  // This reply stands, so the fresh token is rejected as well. The requests are the same four as
  // after a single rejection: a second 401 leads to no further renewal but to the authentication
  // error.
  server.always("/api/v1/key/search", 401, "{}");
  SignedTask task;
  run(task, &record);
  EXPECT_EQ(paths(),
            (std::vector<std::string>{"key/search", "auth/device", "device/update", "key/search"}));
  EXPECT_EQ(task.log.details(),
            (std::vector<int>{kToken, AuthBaseTask::ERROR_SERVER_AUTHENTICATION, kFailed}));
}

TEST_F(SignInTest, RejectedDeviceCredentialsRegisterTheDeviceAnew) {
  // The record has a device but no token, so the rounds begin at auth/device. Its one queued 401
  // leads to a new registration, and the second attempt carries the credentials of the new device.
  AuthToken record("dev-gone", "pw-gone");
  server.reply("/api/v1/auth/device", 401, R"({"error":"unknown device"})");
  SignedTask task;
  run(task, &record);
  EXPECT_EQ(paths(), (std::vector<std::string>{"auth/device", "device/create", "auth/device",
                                               "device/update", "key/search"}));
  EXPECT_EQ(authorizations("auth/device"),
            (std::vector<std::string>{"Basic " + base64Encode(std::string("dev-gone:pw-gone")),
                                      "Basic " + base64Encode(std::string("dev-new:devpw-new"))}));
  EXPECT_EQ(record.getDeviceId(), "dev-new");
  EXPECT_EQ(task.log.details(), (std::vector<int>{kDeviceId, kToken, kSuccess}));
}

TEST_F(SignInTest, UserLoginByProvider) {
  // ownAuthorization is what the task's own request must carry in the end. Two token events mean
  // that the device's token was followed by the user's; one means that the login brought none.
  struct Case {
    int provider;
    const char* path;
    Reply reply;
    const char* ownAuthorization;
    std::vector<int> events;
    bool userKept;
  };
  // Provider 7 has no path of its own and goes to auth/user/login. Among the failures only the 401
  // wipes the user's data from the record: a 400, an error beside a 200 and an unusable token all
  // leave it in place. In the last row the raw string holds JSON escapes, so the line break
  // appears only after parsing.
  const Case cases[] = {
      {AuthToken::PROVIDER_OWN,
       "auth/user/login",
       Reply::json(200, R"({"access_token":"tok-user"})"),
       "Bearer tok-user",
       {kToken, kToken, kSuccess},
       true},
      {AuthToken::PROVIDER_GOOGLE,
       "auth/user/google",
       Reply::json(200, R"({"access_token":"tok-user"})"),
       "Bearer tok-user",
       {kToken, kToken, kSuccess},
       true},
      {AuthToken::PROVIDER_FACEBOOK,
       "auth/user/facebook",
       Reply::json(200, R"({"access_token":"tok-user"})"),
       "Bearer tok-user",
       {kToken, kToken, kSuccess},
       true},
      {7,
       "auth/user/login",
       Reply::json(200, R"({"access_token":"tok-user"})"),
       "Bearer tok-user",
       {kToken, kToken, kSuccess},
       true},
      // A login that fails leaves the task with the device's token.
      {AuthToken::PROVIDER_OWN,
       "auth/user/login",
       Reply::json(200, R"({"access_token":"tok-user","error":"suspended"})"),
       "Bearer tok-device",
       {kToken, kSuccess},
       true},
      {AuthToken::PROVIDER_OWN,
       "auth/user/login",
       Reply::json(401, R"({"error":"wrong"})"),
       "Bearer tok-device",
       {kToken, kSuccess},
       false},
      {AuthToken::PROVIDER_OWN,
       "auth/user/login",
       Reply::json(400, "{}"),
       "Bearer tok-device",
       {kToken, kSuccess},
       true},
      // A token that no header can carry is not taken either.
      {AuthToken::PROVIDER_OWN,
       "auth/user/login",
       Reply::json(200, R"({"access_token":"tok-user\r\nX-Injected: 1"})"),
       "Bearer tok-device",
       {kToken, kSuccess},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.reply.status));
    // The server is shared by all rows and paths() compares the whole history, so the requests of
    // the previous row have to go. The queued reply needs no such care: each row uses up its own.
    server.clearRequests();
    server.reply("/api/v1/" + std::string(c.path), c.reply);
    AuthToken record("dev-1", "pw-1");
    record.setUser("ann", "user-pw", c.provider, "social-token");
    SignedTask task;
    run(task, &record);
    EXPECT_EQ(paths(),
              (std::vector<std::string>{"auth/device", c.path, "device/update", "key/search"}));
    const RecordedRequest login = server.requests("/api/v1/" + std::string(c.path)).at(0);
    // The login is sent in the name of the device, so its token has to be there first, whatever
    // the outcome.
    EXPECT_EQ(login.header("Authorization"), "Bearer tok-device");
    EXPECT_EQ(login.json()["user_id"].asString(), "ann");
    EXPECT_EQ(login.json()["password"].asString(), "user-pw");
    EXPECT_EQ(login.json()["user_token"].asString(), "social-token");
    // A failed login does not fail the task: its own request still goes out, with the device's
    // token.
    EXPECT_EQ(authorizations("key/search"), (std::vector<std::string>{c.ownAuthorization}));
    EXPECT_EQ(task.log.details(), c.events);
    EXPECT_EQ(record.getUserId(), c.userKept ? "ann" : "");
    EXPECT_EQ(record.getUserPassword(), c.userKept ? "user-pw" : "");
    EXPECT_EQ(record.getUserToken(), c.userKept ? "social-token" : "");
    EXPECT_EQ(record.getProvider(), c.userKept ? c.provider : int(AuthToken::PROVIDER_OWN));
  }
}

// A device token that would break its header line is a reply that breaks
// the protocol: it is not stored, not announced, and nothing carries it.
TEST_F(SignInTest, DeviceTokenThatNoHeaderCanCarryIsAProtocolError) {
  // The first two values put real control characters into the reply. The third contains a JSON
  // escape that becomes a NUL only when the reply is parsed, so the check must look at the decoded
  // token and not at the raw text.
  for (const char* token : {"tok\r\nX-Injected: 1", "tok\nX", "tok\\u0000X"}) {
    // PrintToString escapes the control characters, which keeps the trace readable on one line.
    SCOPED_TRACE(testing::PrintToString(std::string(token)));
    server.clearRequests();
    server.reply("/api/v1/auth/device",
                 Reply::json(200, std::string(R"({"access_token":")") + token + "\"}"));
    AuthToken record("dev-1", "pw-1");
    SignedTask task;
    run(task, &record);
    // The sign-in stops at once: no retry, no device update, and no request of the task's own.
    EXPECT_EQ(paths(), (std::vector<std::string>{"auth/device"}));
    EXPECT_EQ(task.log.details(),
              (std::vector<int>{BaseTask::ERROR_SERVER_WRONG_PROTOCOL, kFailed}));
    EXPECT_EQ(record.getAccessToken(), "");
    EXPECT_EQ(record.getDeviceId(), "dev-1");
  }
}

TEST_F(SignInTest, TokenEventKeepsTheTokenItAnnounced) {
  server.always("/api/v1/auth/user/login", 200, R"({"access_token":"tok-user"})");
  AuthToken record("dev-1", "pw-1");
  record.setUser("ann", "user-pw", AuthToken::PROVIDER_OWN, "");
  SignedTask task;
  // A slow listener: by the time it reads the first token event, the login has
  // stored the user's token in the record.
  const auto describe = task.log.describe;
  // The original function is captured by value. Reading task.log.describe inside the new one would
  // make it call itself without end.
  task.log.describe = [describe](int detail, const void* param) {
    if (detail == kToken) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return describe(detail, param);
  };
  run(task, &record);
  const auto events = task.log.events();
  ASSERT_EQ(events.size(), 3u);
  // An event that read the record only when its listener got round to it would show tok-user here,
  // 200 ms late.
  EXPECT_EQ(events[0].text, "tok-device");
  EXPECT_EQ(events[1].text, "tok-user");
  EXPECT_EQ(record.getAccessToken(), "tok-user");
}

TEST_F(SignInTest, NoLoginWithoutUserPassword) {
  AuthToken record("dev-1", "pw-1");
  record.setUser("ann", "", AuthToken::PROVIDER_GOOGLE, "social-token");
  SignedTask task;
  run(task, &record);
  EXPECT_EQ(paths(), (std::vector<std::string>{"auth/device", "device/update", "key/search"}));
}

TEST_F(SignInTest, ForbiddenRepliesReportTheirErrorAndAreNotRetried) {
  struct Case {
    const char* path;  // the request that is answered 403
    const char* error;
    std::vector<int> events;
  };
  // Two error words have an event of their own; any other ends in the plain failure alone. The
  // last two rows show that the same words count during the sign-in, not only in the task's own
  // request.
  const Case cases[] = {
      {"key/search", "invalid_api_key", {BaseTask::ERROR_WRONG_API_KEY, kFailed}},
      {"key/search", "invalid_auth_type", {AuthBaseTask::ERROR_REQUIRED_LOGIN, kFailed}},
      {"key/search", "something_else", {kFailed}},
      {"device/create", "invalid_api_key", {BaseTask::ERROR_WRONG_API_KEY, kFailed}},
      {"auth/device", "invalid_auth_type", {AuthBaseTask::ERROR_REQUIRED_LOGIN, kFailed}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.error);
    server.clearRequests();
    server.reply("/api/v1/" + std::string(c.path),
                 Reply::json(403, std::string(R"({"error":")") + c.error + "\"}"));
    // What the record holds decides which request comes first and so meets the 403: an empty
    // record starts at device/create, device credentials at auth/device, a token at key/search.
    AuthToken record;
    if (std::string(c.path) == "key/search") record.setAccessToken("tok-valid");
    if (std::string(c.path) == "auth/device") record.setDevice("dev-1", "pw-1");
    SignedTask task;
    run(task, &record);
    EXPECT_EQ(server.count("/api/v1/" + std::string(c.path)), 1u);
    EXPECT_EQ(paths().back(), c.path) << "nothing after the 403";
    EXPECT_EQ(task.log.details(), c.events);
  }
}

TEST_F(SignInTest, TaskThatNeedsAUserStopsAfterSigningInTheDevice) {
  SignedTask task;
  // The device is still signed in and updated completely. The missing user is noticed only before
  // the task's own request, which is never sent.
  task.needsUser = true;
  AuthToken record;
  run(task, &record);
  EXPECT_EQ(paths(), (std::vector<std::string>{"device/create", "auth/device", "device/update"}));
  EXPECT_EQ(task.log.details(),
            (std::vector<int>{kDeviceId, kToken, AuthBaseTask::ERROR_REQUIRED_LOGIN, kFailed}));
}

TEST_F(SignInTest, FailedAcquisitionEndsTheRounds) {
  struct Case {
    Reply reply;  // of auth/device
    std::vector<int> events;
    size_t authorizeRequests;
  };
  // Only the server error is tried again, three requests in all. A 200 without a token and a 404
  // are final after one request, and neither has an error event of its own.
  const Case cases[] = {
      {Reply::json(500, "{}"), {BaseTask::ERROR_SERVER_NETWORK, kFailed}, 3},
      {Reply::json(200, R"({"no_token":1})"), {kFailed}, 1},
      {Reply::json(404, "{}"), {kFailed}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.status);
    server.clearRequests();
    // The reply has to stand: a queued one would answer just the first of the three attempts, and
    // the next would get the fixture's good token.
    server.always("/api/v1/auth/device", c.reply);
    AuthToken record("dev-1", "pw-1");
    SignedTask task;
    run(task, &record);
    EXPECT_EQ(server.count("/api/v1/auth/device"), c.authorizeRequests);
    // Without a token the task's own request must not go out at all.
    EXPECT_EQ(server.count("/api/v1/key/search"), 0u);
    EXPECT_EQ(task.log.details(), c.events);
  }
}

TEST_F(SignInTest, TwoTasksSharingOneRecordSignInOnce) {
  Reply slow = Reply::json(200, R"({"device_id":"dev-new","password":"devpw-new"})");
  // The delay keeps the first registration open while the other task starts. Both then want to
  // sign in with the same empty record, and one has to wait for the result of the other.
  slow.delayMs = 300;
  server.always("/api/v1/device/create", slow);
  AuthToken record;
  SignedTask first;
  SignedTask second;
  for (SignedTask* t : {&first, &second}) {
    t->setBaseUrl(server.url("/api/v1/"));
    t->setAuthToken(&record);
  }
  first.start();
  second.start();
  first.wait();
  second.wait();
  EXPECT_EQ(server.count("/api/v1/device/create"), 1u);
  EXPECT_EQ(server.count("/api/v1/auth/device"), 1u);
  EXPECT_EQ(server.count("/api/v1/device/update"), 1u);
  EXPECT_EQ(authorizations("key/search"),
            (std::vector<std::string>{"Bearer tok-device", "Bearer tok-device"}));
  EXPECT_EQ(first.log.details().back(), kSuccess);
  EXPECT_EQ(second.log.details().back(), kSuccess);
  // Which of the two signs in is up to timing, so only the sum is fixed: one device event, one
  // token event and two successes make 4.
  EXPECT_EQ(first.log.details().size() + second.log.details().size(), 4u)
      << "2561 and 2562 come from the one task that signed in";
}

TEST_F(SignInTest, RequestsReadTheRecordWhileAnotherTaskStoresATokenWithoutARace) {
  AuthToken record("dev-1", "pw-1");
  record.setAccessToken("tok-old");
  // The one task's own request is rejected with the old token, so it renews it
  // while the other task keeps making requests with the shared record.
  server.handle("/api/v1/renewing", [](const RecordedRequest& r) {
    return Reply::json(r.header("Authorization") == "Bearer tok-old" ? 401 : 200, "{}");
  });
  Reply slowAuthorize = Reply::json(200, R"({"access_token":"tok-device"})");
  // Holds the renewal open so that the other task has time to make requests while the new token is
  // on its way.
  slowAuthorize.delayMs = 100;
  server.always("/api/v1/auth/device", slowAuthorize);
  server.always("/api/v1/busy", 200, "{}");

  SignedTask renewing;
  renewing.ownPath = "renewing";
  SignedTask busy;
  std::atomic<bool> renewed{false};
  // Stands in for the task's own request. It ends when the renewal is over, at the first reply
  // other than 200, or after 200 requests, so it cannot run for ever. The last status is returned
  // and decides whether the task succeeds.
  busy.operation = [&](SignedTask& t) {
    Json::Value reply;
    int r = 200;
    for (int i = 0; i < 200 && !renewed && r == 200; ++i)
      r = t.request(t.makeApiUrl("busy"), reply);
    return r;
  };
  for (SignedTask* t : {&renewing, &busy}) {
    t->setBaseUrl(server.url("/api/v1/"));
    t->setAuthToken(&record);
  }
  busy.start();
  renewing.start();
  renewing.wait();
  renewed = true;
  busy.wait();
  EXPECT_EQ(renewing.log.details().back(), kSuccess);
  EXPECT_EQ(busy.log.details().back(), kSuccess);
  // Timing decides which of these a request carries, so each is accepted. A value torn between the
  // old and the new token would match none of them.
  const std::set<std::string> allowed = {"Bearer tok-old", "Bearer tok-device",
                                         "Basic " + base64Encode(std::string("dev-1:pw-1"))};
  for (const std::string& header : authorizations("busy"))
    EXPECT_TRUE(allowed.count(header)) << header;
}

// Stands for another task that stores a new token in the shared record while
// this task's request is being rejected.
Reply rejectAndReplace(AuthToken& record, const std::string& next) {
  // The lock is needed because tasks may use the record at the same time. It also means that a
  // task must not hold this mutex while it waits for a reply: the handler could then never take
  // it, and both sides would stand still.
  std::lock_guard<std::mutex> lock(record.mutex);
  record.setAccessToken(next);
  return Reply::json(401, R"({"error":"expired"})");
}

TEST_F(SignInTest, TokenReplacedByAnotherTaskIsTriedInTheNextRound) {
  AuthToken record("dev-1", "pw-1");
  record.setAccessToken("tok-0");
  std::atomic<int> calls{0};
  // calls is 0 for the first request, which is rejected while tok-1 is stored. The second request
  // finds calls at 1 and gets its 200.
  server.handle("/api/v1/key/search", [&](const RecordedRequest&) {
    if (calls++ == 0) return rejectAndReplace(record, "tok-1");
    return Reply::json(200, "{}");
  });
  SignedTask task;
  run(task, &record);
  // No auth/device in between: the task sees that the record no longer holds the token it sent,
  // and tries the new one instead of signing in again.
  EXPECT_EQ(paths(), (std::vector<std::string>{"key/search", "key/search"}));
  EXPECT_EQ(authorizations("key/search"),
            (std::vector<std::string>{"Bearer tok-0", "Bearer tok-1"}));
  EXPECT_EQ(record.getAccessToken(), "tok-1") << "the other task's token is kept";
  EXPECT_EQ(task.log.details(), (std::vector<int>{kSuccess}));
}

TEST_F(SignInTest, RoundsEndingOnAReplacedTokenReportAuthenticationFailure) {
  AuthToken record("dev-1", "pw-1");
  record.setAccessToken("tok-0");
  std::atomic<int> calls{0};
  // Each rejection stores the next token: tok-1 during the first request, tok-2 during the second.
  // The third stores tok-3, which is never sent because the rounds end there.
  server.handle("/api/v1/key/search", [&](const RecordedRequest&) {
    return rejectAndReplace(record, "tok-" + std::to_string(++calls));
  });
  SignedTask task;
  run(task, &record);
  EXPECT_EQ(authorizations("key/search"),
            (std::vector<std::string>{"Bearer tok-0", "Bearer tok-1", "Bearer tok-2"}));
  EXPECT_EQ(paths().size(), 3u) << "no sign-in: each round found a token";
  EXPECT_EQ(task.log.details(),
            (std::vector<int>{AuthBaseTask::ERROR_SERVER_AUTHENTICATION, kFailed}))
      << "the task's own request was rejected every time: not a success";
}

TEST_F(SignInTest, CancelDuringTheOwnRequestReportsNoError) {
  Reply slow = Reply::json(200, "{}");
  slow.delayMs = 20000;
  server.always("/api/v1/key/search", slow);
  AuthToken record;
  record.setAccessToken("tok-valid");
  SignedTask task;
  task.setBaseUrl(server.url("/api/v1/"));
  task.setAuthToken(&record);
  task.start();
  // Cancelling earlier could stop the task before it sent anything. The request must be in flight,
  // and its reply is 20 seconds away.
  ASSERT_TRUE(server.waitForRequests(1, 5s));
  task.cancel();
  task.wait();
  // The aborted exchange must not show up as a network error: the cancel event stands alone.
  EXPECT_EQ(task.log.details(), (std::vector<int>{BaseTask::FINISHED_CANCEL}));
}

TEST_F(SignInTest, LogoutClearsTheAccessToken) {
  AuthToken record("dev-1", "pw-1");
  record.setAccessToken("tok-valid");
  server.always("/api/v1/auth/logout", 200, "{}");
  SignedTask task;
  // Replaces the task's own request, so logout runs with the stored token as part of a normal
  // task.
  task.operation = [](SignedTask& t) { return t.logout(); };
  run(task, &record);
  const RecordedRequest logout = server.requests("/api/v1/auth/logout").at(0);
  EXPECT_EQ(logout.header("Authorization"), "Bearer tok-valid");
  EXPECT_EQ(logout.json()["task_time"].isUInt64(), true);
  EXPECT_EQ(record.getAccessToken(), "");
  // Only the token goes. The device credentials stay, so a later task can get a new token without
  // registering again.
  EXPECT_EQ(record.getDeviceId(), "dev-1");
}

TEST_F(SignInTest, NoSecretOfAWholeSignInReachesTheLog) {
  // Each secret in these replies and in the record contains the same marker word, so one search
  // per log line finds them all. The device id has no marker, as it may be logged.
  server.always("/api/v1/device/create", 200,
                R"({"device_id":"dev-9","password":"SECRET-device-password"})");
  server.always("/api/v1/auth/device", 200,
                R"({"access_token":"SECRET-device-token","refresh_token":"SECRET-refresh-1"})");
  // Here the secrets lie deeper, inside an object and an array, so masking only the top level of a
  // reply would let them through.
  server.always("/api/v1/auth/user/login", 200,
                R"({"access_token":"SECRET-user-token","session":{"refresh_token":"SECRET-r2",)"
                R"("keys":[{"auth_key":"SECRET-auth-key","authz_key":"SECRET-authz-key"}]}})");
  server.always("/api/v1/device/update", 200, R"({"device":{"password":"SECRET-echo"}})");
  server.always("/api/v1/key/search", 200, R"({"access_token":"SECRET-in-reply"})");
  AuthToken record;
  record.setUser("ann@example.test", "SECRET-user-password", AuthToken::PROVIDER_OWN,
                 "SECRET-user-given-token");
  LogCapture logs;
  SignedTask task;
  run(task, &record);
  // Without a completed sign-in the search would prove little, since some of the secrets would
  // never have come up.
  ASSERT_EQ(task.log.details().back(), kSuccess);
  EXPECT_EQ(paths(), (std::vector<std::string>{"device/create", "auth/device", "auth/user/login",
                                               "device/update", "key/search"}));

  // Base64 hides the marker word, so the encoded device credentials need a search of their own.
  const std::string basic = base64Encode(std::string("dev-9:SECRET-device-password"));
  const auto lines = logs.lines();
  // An empty capture would pass the loop below without checking anything.
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    EXPECT_EQ(line.find(basic), std::string::npos) << line;
    EXPECT_EQ(line.find("Authorization"), std::string::npos) << line;
  }
  const auto requests = logs.linesStartingWith("[REQ] ");
  ASSERT_EQ(requests.size(), 5u);
  // The brackets show who is asking without giving anything away: nothing for the registration,
  // the device id for Basic credentials, and three stars for each request with a token, which
  // starts at index 2.
  EXPECT_NE(requests[0].find("/device/create [] => "), std::string::npos) << requests[0];
  EXPECT_NE(requests[1].find("/auth/device [dev-9] => "), std::string::npos) << requests[1];
  for (size_t i = 2; i < requests.size(); ++i)
    EXPECT_NE(requests[i].find(" [***] => "), std::string::npos) << requests[i];
  // Index 2 is the user login. The names of its members stay readable and only their values are
  // masked.
  EXPECT_NE(requests[2].find(R"("password":"***")"), std::string::npos) << requests[2];
  EXPECT_NE(requests[2].find(R"("user_token":"***")"), std::string::npos) << requests[2];
  EXPECT_EQ(logs.linesStartingWith("[RES] ").size(), 5u);
  // Yet the secrets did their work on the wire.
  EXPECT_EQ(authorizations("key/search"), (std::vector<std::string>{"Bearer SECRET-user-token"}));
}

}  // namespace
