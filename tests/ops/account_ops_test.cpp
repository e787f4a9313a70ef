// Registration, login, the change of password or name, and logout.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "OpsTestUtil.h"
#include "ScriptedServer.h"
#include "ops/ChangeUserTask.h"
#include "task/DeviceInfo.h"
#include "ops/GetDeviceListTask.h"
#include "ops/LoginUserTask.h"
#include "ops/LogoutUserTask.h"
#include "ops/PushListenerTask.h"
#include "ops/RegisterUserTask.h"
#include "ops/UpdateDeviceTask.h"

using namespace Quorlen;
using namespace QuorlenTest;
using namespace std::chrono_literals;

namespace {

constexpr int kDeviceId = AuthBaseTask::PREPARING_UPDATED_DEVICE_ID;
constexpr int kAuthToken = AuthBaseTask::PREPARING_UPDATED_AUTH_TOKEN;

// A snapshot of a record's credentials, taken before a task so that a comparison afterwards shows
// whether any of them changed.
struct RecordCopy {
  std::string deviceId, devicePassword, userId, userPassword, userToken, accessToken;
  int provider;
  // A field added to the struct has to be compared here too, or a change to it goes unnoticed.
  bool operator==(const RecordCopy& o) const {
    return deviceId == o.deviceId && devicePassword == o.devicePassword && userId == o.userId &&
           userPassword == o.userPassword && userToken == o.userToken &&
           accessToken == o.accessToken && provider == o.provider;
  }
};

RecordCopy copyOf(const AuthToken& t) {
  // The values are matched to the fields by position. Six of them are strings, so a swapped pair
  // would compile without complaint.
  return {t.getDeviceId(),  t.getDevicePassword(), t.getUserId(),  t.getUserPassword(),
          t.getUserToken(), t.getAccessToken(),    t.getProvider()};
}

// Keeps the order and the repeats of the recorded requests, so a comparison also catches an extra
// or misplaced call.
std::vector<std::string> pathsOf(const Json::Value& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r["path"].asString());
  return out;
}

class StandinAccount : public StandinOpsTest {
 protected:
  // Hides the base class's run and calls it with an empty profile name and push id, which these
  // tests don't vary.
  int run(BaseTask& task, AuthToken& token, TaskEvents* events = nullptr) {
    return StandinOpsTest::run(task, token, L"", "", events);
  }

  void signIn(AuthToken& token) {
    // Any task that needs authentication would sign the record in; this one is run for that side
    // effect. A failed ASSERT leaves only this helper, not the calling test.
    UpdateDeviceTask task;
    ASSERT_EQ(run(task, token), BaseTask::FINISHED_SUCCESS);
  }
};

TEST_F(StandinAccount, RegisterThenLogInOnAFreshRecord) {
  AuthToken token;
  RegisterUserTask registration("ann@example.org", "secret");
  ASSERT_EQ(run(registration, token), BaseTask::FINISHED_SUCCESS);
  // Registration signs nobody in.
  EXPECT_TRUE(token.getUserId().empty());
  EXPECT_TRUE(token.getUserPassword().empty());
  const Json::Value body =
      parseJson(standin.requests("/api/v1/user/register")[0]["body"].asString());
  EXPECT_EQ(body["user_id"].asString(), "ann@example.org");
  EXPECT_EQ(body["password"].asString(), "secret");
  // Registration with a password must not send the member that the social variant uses.
  EXPECT_FALSE(body.isMember("user_token"));

  // A second record means a second device, which is why the expected paths below contain the
  // create, sign-in and update calls twice.
  AuthToken fresh;
  LoginUserTask login("ann@example.org", "secret");
  TaskEvents events;
  ASSERT_EQ(run(login, fresh, &events), BaseTask::FINISHED_SUCCESS);
  // The token is reported twice: first the device's own from its sign-in, then the user's from the
  // login.
  EXPECT_EQ(events.details(),
            (std::vector<int>{kDeviceId, kAuthToken, kAuthToken, BaseTask::FINISHED_SUCCESS}));
  EXPECT_EQ(fresh.getUserId(), "ann@example.org");
  EXPECT_EQ(fresh.getUserPassword(), "secret");
  // One login after the device's sign-in, and no device report after it.
  EXPECT_EQ(pathsOf(standin.requests("/api/v1/")),
            (std::vector<std::string>{"/api/v1/device/create", "/api/v1/auth/device",
                                      "/api/v1/device/update", "/api/v1/user/register",
                                      "/api/v1/device/create", "/api/v1/auth/device",
                                      "/api/v1/device/update", "/api/v1/auth/user/login"}));

  // The new token acts for the user.
  GetDeviceListTask list(false);
  ASSERT_EQ(run(list, fresh), BaseTask::FINISHED_SUCCESS);
  // Only the fresh record is logged in as this user, so the list has one device. The any_cast
  // throws if the task holds another type.
  ASSERT_EQ(std::any_cast<std::vector<DeviceInfo>>(list.getValue(256)).size(), 1u);
}

TEST_F(StandinAccount, RegistrationRefusals) {
  // The account has both an id and an email, so the first two rows collide with the same user in
  // different ways and get different codes.
  standin.control("POST", "users",
                  parseJson(R"({"user_id":"bob","password":"pw","email":"bob@example.org"})"));
  AuthToken token;
  // Signing in beforehand keeps the device and token details out of the rows' events, and gives
  // the snapshot a settled record to compare with.
  signIn(token);
  const RecordCopy before = copyOf(token);
  struct Row {
    const char* userId;
    const char* password;
    int code;
  } rows[] = {
      {"bob@example.org", "secret", RegisterUserTask::ERROR_EXIST_USER_EMAIL},
      {"bob", "secret", RegisterUserTask::ERROR_EXIST_USER_ID},
      {"has blank", "secret", RegisterUserTask::ERROR_INVALID_USER_ID},
      {"carol", "ab", RegisterUserTask::ERROR_INVALID_USER_PASSWORD},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.userId);
    RegisterUserTask registration(row.userId, row.password);
    TaskEvents events;
    EXPECT_EQ(run(registration, token, &events), BaseTask::FINISHED_ERROR);
    EXPECT_EQ(events.details(), (std::vector<int>{row.code, BaseTask::FINISHED_ERROR}));
    EXPECT_TRUE(copyOf(token) == before);
  }
  RegisterUserTask names("x", "y");
  // The codes are written as plain numbers, so renumbering the constants fails here even though
  // the rows above would still pass.
  EXPECT_STREQ(names.getDetailedStateName(523), "ERROR_EXIST_USER_EMAIL");
  EXPECT_STREQ(names.getDetailedStateName(525), "ERROR_INVALID_USER_PASSWORD");
}

TEST_F(StandinAccount, AWrongPasswordEmptiesTheUserFields) {
  standin.control("POST", "users", parseJson(R"({"user_id":"ann","password":"secret"})"));
  AuthToken token;
  LoginUserTask good("ann", "secret");
  // A good login comes first, so that the failed one has user fields to empty.
  ASSERT_EQ(run(good, token), BaseTask::FINISHED_SUCCESS);
  ASSERT_EQ(token.getUserId(), "ann");

  LoginUserTask wrong("ann", "nope");
  TaskEvents events;
  EXPECT_EQ(run(wrong, token, &events), BaseTask::FINISHED_ERROR);
  EXPECT_EQ(events.details(), (std::vector<int>{LoginUserTask::ERROR_INVALID_USER_PASSWORD,
                                                BaseTask::FINISHED_ERROR}));
  EXPECT_TRUE(token.getUserId().empty());
  EXPECT_TRUE(token.getUserPassword().empty());
  EXPECT_TRUE(token.getUserToken().empty());
  // The user part goes back to its defaults while the device's identity stays, so the record can
  // still sign in as a device.
  EXPECT_EQ(token.getProvider(), AuthToken::PROVIDER_OWN);
  EXPECT_FALSE(token.getDeviceId().empty());
}

TEST_F(StandinAccount, PasswordChangeNeedsAUserAndSticks) {
  AuthToken token;
  ChangeUserTask anonymous("newsecret", L"");
  TaskEvents events;
  EXPECT_EQ(run(anonymous, token, &events), BaseTask::FINISHED_ERROR);
  // The record starts empty, so the device is created and signed in before the task finds that no
  // user is there. The update request is then never sent.
  EXPECT_EQ(events.details(),
            (std::vector<int>{kDeviceId, kAuthToken, AuthBaseTask::ERROR_REQUIRED_LOGIN,
                              BaseTask::FINISHED_ERROR}));
  EXPECT_EQ(standinCount(standin, "/api/v1/user/update"), 0u);

  standin.control("POST", "users", parseJson(R"({"user_id":"ann","password":"secret"})"));
  LoginUserTask login("ann", "secret");
  ASSERT_EQ(run(login, token), BaseTask::FINISHED_SUCCESS);
  // Changes password and name in one request. The wide name must arrive at the server as UTF-8.
  ChangeUserTask change("newsecret", L"\u00c4nne Smith");
  ASSERT_EQ(run(change, token), BaseTask::FINISHED_SUCCESS);
  EXPECT_EQ(token.getUserPassword(), "newsecret");
  const Json::Value users = standin.control("GET", "state")["users"];
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0]["password"].asString(), "newsecret");
  EXPECT_EQ(users[0]["user_name"].asString(), "\u00c4nne Smith");

  // A refused change keeps the old password in the record.
  ChangeUserTask tooShort("ab", L"");
  EXPECT_EQ(run(tooShort, token), BaseTask::FINISHED_ERROR);
  EXPECT_EQ(token.getUserPassword(), "newsecret");

  // The next sign-in of the record logs in with the new password.
  token.clearAccessToken();
  // With the access token gone, this task has to sign in first, and that sends the user's login
  // with the password from the record.
  GetDeviceListTask list(false);
  ASSERT_EQ(run(list, token), BaseTask::FINISHED_SUCCESS);
  const Json::Value logins = standin.requests("/api/v1/auth/user/login");
  // The last login is the one to look at, because the first was made with the old password.
  EXPECT_EQ(parseJson(logins[logins.size() - 1]["body"].asString())["password"].asString(),
            "newsecret");
}

TEST_F(StandinAccount, LogoutSignsTheDeviceInAloneAndTellsTheOtherDevices) {
  standin.control("POST", "users", parseJson(R"({"user_id":"ann","password":"secret"})"));
  AuthToken a, b;
  // b first, so that a's sign-in waits for b's listener as a message.
  for (AuthToken* t : {&b, &a}) {
    LoginUserTask login("ann", "secret");
    ASSERT_EQ(run(login, *t), BaseTask::FINISHED_SUCCESS);
  }
  PushListenerTask listener(true);
  OpsOption option(standin.apiUrl(), standin.pushUrl());
  listener.setOption(option);
  listener.setAuthToken(&b);
  TaskEvents heard;
  // Attached before start(), so that no early event is missed.
  heard.attach(listener);
  listener.start();
  // a's sign-in came after b's: a message is waiting.
  ASSERT_TRUE(heard.waitForDetail(PushListenerTask::NOTIFICATION_MYDEVICE_STATE_CHANGED, 10s));

  // Taken after both logins, so it holds a's device credentials and the user's token for the
  // checks below.
  const RecordCopy before = copyOf(a);
  // Forgets the requests of the logins, so the path check below begins with the logout.
  standin.control("DELETE", "requests");
  LogoutUserTask logout;
  TaskEvents events;
  ASSERT_EQ(run(logout, a, &events), BaseTask::FINISHED_SUCCESS);
  // Only a new token is reported, with no device id: the logout keeps the device and signs it in
  // again without the user.
  EXPECT_EQ(events.details(), (std::vector<int>{kAuthToken, BaseTask::FINISHED_SUCCESS}));
  EXPECT_EQ(pathsOf(standin.requests("/api/v1/")),
            (std::vector<std::string>{"/api/v1/auth/logout", "/api/v1/auth/device",
                                      "/api/v1/device/update"}));
  EXPECT_EQ(a.getDeviceId(), before.deviceId);
  EXPECT_EQ(a.getDevicePassword(), before.devicePassword);
  EXPECT_TRUE(a.getUserId().empty());
  EXPECT_TRUE(a.getUserPassword().empty());
  EXPECT_FALSE(a.getAccessToken().empty());
  EXPECT_NE(a.getAccessToken(), before.accessToken);

  // The user's other device hears of it and no longer lists it.
  ASSERT_TRUE(heard.waitForDetail(PushListenerTask::NOTIFICATION_MYDEVICE_STATE_CHANGED, 10s, 2));
  GetDeviceListTask list(false);
  ASSERT_EQ(run(list, b), BaseTask::FINISHED_SUCCESS);
  const auto devices = std::any_cast<std::vector<DeviceInfo>>(list.getValue(256));
  // Only b is left among ann's devices after a has signed out.
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].device_id, b.getDeviceId());
  // The listener uses b and reports to heard, both locals of this test, so it must have ended
  // before they go out of scope.
  listener.cancel();
  listener.wait();
}

TEST_F(StandinAccount, ARefusedLogoutKeepsNoneOfTheUsersCredentials) {
  standin.control("POST", "users", parseJson(R"({"user_id":"ann","password":"secret"})"));
  AuthToken token;
  LoginUserTask login("ann", "secret");
  ASSERT_EQ(run(login, token), BaseTask::FINISHED_SUCCESS);
  // Saved now, because the logout removes it from the record and the checks at the end still need
  // it.
  const std::string userToken = token.getAccessToken();
  // The fault applies to one request only, the logout itself, so the device's new sign-in is
  // answered normally.
  standin.control("POST", "faults",
                  parseJson(R"({"path":"/api/v1/auth/logout","status":400,"times":1})"));
  LogoutUserTask logout;
  // The task counts as successful even though the server refused the request, since clearing the
  // record doesn't depend on the reply.
  ASSERT_EQ(run(logout, token), BaseTask::FINISHED_SUCCESS);
  EXPECT_TRUE(token.getUserId().empty());
  ASSERT_NE(token.getAccessToken(), userToken);
  // The device signed in anew: the token in the record is its own, while the
  // user's, which the server still honours, is gone from it.
  EXPECT_EQ(standinCount(standin, "/api/v1/auth/device"), 2u);
  const std::string key = std::string("Quorlen-Key: ") + Standin::apiKey();
  // Sends a plain request with the given token, past the tasks and the record, so the status shows
  // what the server itself makes of that token.
  auto asUser = [&](const std::string& accessToken) {
    return httpRequest("POST", standin.apiUrl() + "user/device/list", "{}",
                       {key, "Authorization: Bearer " + accessToken})
        .status;
  };
  EXPECT_EQ(asUser(userToken), 200);
  EXPECT_EQ(asUser(token.getAccessToken()), 403);
}

struct LoginRow {
  const char* name;
  Reply reply;
  // The expected details in order, including the final FINISHED_ERROR.
  std::vector<int> details;
  size_t logins;  // replies that are tried three times: not JSON, no answer, a 407
};

class ScriptedAccount : public ScriptedOpsTest {
 protected:
  void checkLogins(const std::vector<LoginRow>& rows);
};

// A logout whose reply comes at the moment a password change's does, or a
// sign-in's login: whichever ends first, the record is left signed out, with
// the device's own token, and nothing signs the user in again.
TEST_F(ScriptedAccount, LogoutRacingAPasswordChangeOrASignInLeavesTheUserOut) {
  // The first two of these replies in each run go out together, once both
  // requests are in; later ones (a sign-in tried again) at once.
  std::mutex mutex;
  std::condition_variable arrived;
  // Requests held in the current run: the first raises it to 1 and waits, the second reaches 2 and
  // resets it.
  int waiting = 0;
  int paired = 0;  // runs whose two replies have gone
  int runs = 0;    // runs started
  // The returned handler copies accessToken, since the reference ends with this call, and refers
  // to the counters above, which outlive it.
  const auto together = [&](const std::string& accessToken) {
    return [&, accessToken](const RecordedRequest&) {
      std::unique_lock<std::mutex> lock(mutex);
      // In the fifth run, runs is 5 and paired is 4 until both requests are in. The second one
      // sets paired to 5 and wakes the first. From then on paired equals runs, and further
      // requests in that run skip both branches.
      if (paired < runs && ++waiting == 2) {
        waiting = 0;
        ++paired;
        arrived.notify_all();
      } else if (paired < runs) {
        // Waiting releases the mutex, so the other handler can come in. The limit lets a reply go
        // out alone if no partner arrives within two seconds.
        arrived.wait_for(lock, 2s, [&] { return paired == runs; });
      }
      return Reply::json(200, R"({"access_token":")" + accessToken + "\"}");
    };
  };
  server.handle("/api/v1/auth/logout", together(""));
  server.handle("/api/v1/user/update", together(""));
  // The login's token differs from the device's, so the token left in the record tells whose
  // sign-in came out on top.
  server.handle("/api/v1/auth/user/login", together("user-tok"));
  server.always("/api/v1/auth/device", Reply::json(200, R"({"access_token":"device-tok"})"));
  server.always("/api/v1/device/update", Reply::json(200, "{}"));
  OpsOption option(server.url("/api/v1/"));

  struct Row {
    const char* name;
    const char* accessToken;  // the record's before the race; none makes the other task sign in
    // A factory rather than a task, because every run gets a new task object.
    std::function<std::unique_ptr<BaseTask>()> other;
  } rows[] = {
      {"password change", "tok", [] { return std::make_unique<ChangeUserTask>("new-pw", L""); }},
      {"sign-in", "", [] { return std::make_unique<UpdateDeviceTask>(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Which task handles its reply first is left to thread scheduling, so the race is repeated
    // many times to meet different orders.
    for (int run = 0; run < 2000; ++run) {
      // The previous run left the record signed out, so user and token are put back each time.
      presetToken(token, row.accessToken, "ann");
      const std::unique_ptr<BaseTask> other = row.other();
      LogoutUserTask logout;
      TaskEvents otherEvents, logoutEvents;
      // The cast gives both elements of the braced list the same type, which the loop needs.
      for (BaseTask* task : {other.get(), static_cast<BaseTask*>(&logout)}) {
        task->setOption(option);
        task->setAuthToken(&token);
      }
      otherEvents.attach(*other);
      logoutEvents.attach(logout);
      {
        std::lock_guard<std::mutex> lock(mutex);
        // Raised under the lock the handlers use, and before either task starts. If it came later,
        // a request could find paired equal to runs and be answered without waiting for its
        // partner.
        ++runs;
      }
      other->start();
      logout.start();
      // Both tasks have to end before the record is read, since either may still be writing to it.
      other->wait();
      logout.wait();
      // Losing the race is not an error: both tasks must report success, whichever finishes first.
      ASSERT_EQ(otherEvents.finished(), BaseTask::FINISHED_SUCCESS) << "run " << run;
      ASSERT_EQ(logoutEvents.finished(), BaseTask::FINISHED_SUCCESS) << "run " << run;
      ASSERT_EQ(token.getUserId(), "") << "run " << run;
      ASSERT_EQ(token.getUserPassword(), "") << "run " << run;
      ASSERT_EQ(token.getAccessToken(), "device-tok") << "run " << run;
    }
  }
}

TEST_F(ScriptedAccount, SocialRegistrationPaths) {
  struct Row {
    int provider;
    const char* path;
  } rows[] = {{AuthToken::PROVIDER_GOOGLE, "/api/v1/user/register/google"},
              {AuthToken::PROVIDER_FACEBOOK, "/api/v1/user/register/facebook"},
              {7, "/api/v1/user/register"}};
  // The last row shows that provider 7 uses the plain path, yet still sends the provider's token
  // instead of a password.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    server.clearRequests();
    server.reply(row.path, Reply::json(200, "{}"));
    RegisterUserTask registration("ann@example.org", row.provider, "social-token");
    ASSERT_EQ(run(registration), BaseTask::FINISHED_SUCCESS);
    ASSERT_EQ(server.paths(), std::vector<std::string>{row.path});
    Json::Value body = server.requests()[0].json();
    // Leaves this member out of the comparison. The rest must match exactly, so an unexpected
    // password would fail the test.
    body.removeMember("task_time");
    EXPECT_EQ(body, parseJson(R"({"user_id":"ann@example.org","user_token":"social-token"})"));
  }
}

void ScriptedAccount::checkLogins(const std::vector<LoginRow>& rows) {
  for (const LoginRow& row : rows) {
    SCOPED_TRACE(row.name);
    server.clearRequests();
    // Each row begins with another user signed in, so the empty fields checked below are the work
    // of the failed login.
    presetToken(token, "tok", "earlier-user");
    // Set for every request to the path, because some rows expect three attempts.
    server.always("/api/v1/auth/user/login", row.reply);
    LoginUserTask login("ann", "pw");
    TaskEvents events;
    EXPECT_EQ(run(login, &events), BaseTask::FINISHED_ERROR);
    EXPECT_EQ(events.details(), row.details);
    EXPECT_TRUE(token.getUserId().empty());
    EXPECT_TRUE(token.getUserPassword().empty());
    // The record had a token: the login and nothing else.
    EXPECT_EQ(server.paths(), std::vector<std::string>(row.logins, "/api/v1/auth/user/login"));
  }
}

// Replies that give a clear answer, so a single attempt is made. The refusal may come with status
// 200 or an error status. A 200 without an access token has no code of its own and ends in
// FINISHED_ERROR alone.
TEST_F(ScriptedAccount, LoginFailures) {
  checkLogins({
      {"unknown user",
       Reply::json(200, R"({"error":"invalid_user_id"})"),
       {LoginUserTask::ERROR_INVALID_USER_ID, BaseTask::FINISHED_ERROR},
       1},
      {"wrong provider",
       Reply::json(200, R"({"error":"invalid_provider"})"),
       {LoginUserTask::ERROR_INVALID_PROVIDER, BaseTask::FINISHED_ERROR},
       1},
      {"bad token",
       Reply::json(400, R"({"error":"invalid_user_token"})"),
       {LoginUserTask::ERROR_INVALID_USER_TOKEN, BaseTask::FINISHED_ERROR},
       1},
      {"no token", Reply::json(200, R"({"user_id":"ann"})"), {BaseTask::FINISHED_ERROR}, 1},
      {"rejected",
       Reply::json(401, R"({"error":"invalid_token"})"),
       {AuthBaseTask::ERROR_SERVER_AUTHENTICATION, BaseTask::FINISHED_ERROR},
       1},
      {"wrong API key",
       Reply::json(403, R"({"error":"invalid_api_key"})"),
       {BaseTask::ERROR_WRONG_API_KEY, BaseTask::FINISHED_ERROR},
       1},
  });
}

// Failures of the exchange itself are tried three times, yet the detail is reported once, after
// the attempts are used up.
TEST_F(ScriptedAccount, LoginFailuresOfTheExchange) {
  checkLogins({
      {"not JSON",
       Reply::json(200, "<html>"),
       {BaseTask::ERROR_SERVER_WRONG_PROTOCOL, BaseTask::FINISHED_ERROR},
       3},
      {"no answer",
       Reply::dropped(),
       {BaseTask::ERROR_SERVER_NETWORK, BaseTask::FINISHED_ERROR},
       3},
      {"proxy asks for credentials",
       Reply::json(407, ""),
       {BaseTask::ERROR_PROXY_AUTHENTICATION, BaseTask::FINISHED_ERROR},
       3},
  });
}

TEST_F(ScriptedAccount, SocialLogin) {
  // A provider's login goes to its own path with the provider's token.
  server.reply("/api/v1/auth/user/facebook", Reply::json(200, R"({"access_token":"user-tok"})"));
  // The password is empty and must be missing from the body altogether, as the last check shows.
  LoginUserTask social("ann@example.org", "", AuthToken::PROVIDER_FACEBOOK, "fb-token");
  ASSERT_EQ(run(social), BaseTask::FINISHED_SUCCESS);
  EXPECT_EQ(token.getAccessToken(), "user-tok");
  EXPECT_EQ(token.getProvider(), AuthToken::PROVIDER_FACEBOOK);
  EXPECT_EQ(token.getUserToken(), "fb-token");
  const Json::Value body = server.requests("/api/v1/auth/user/facebook").at(0).json();
  EXPECT_EQ(body["user_token"].asString(), "fb-token");
  EXPECT_FALSE(body.isMember("password"));
}

}  // namespace
