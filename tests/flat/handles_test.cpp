// Handles of the flat interface: creation and its argument rules, handles that
// are not registered, listeners, credentials, and the end of a running task.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "FlatTestUtil.h"
#include "ScriptedServer.h"
#include "Standin.h"
#include "flat/AuthTokenHandle.h"
#include "flat/FlatInterface.h"
#include "flat/FlatRegistries.h"
#include "flat/TaskHandle.h"
#include "transfer/TransferTask.h"

using namespace QuorlenTest;
using namespace std::chrono_literals;

namespace {

Quorlen::AuthToken& recordOf(AuthToken* token) {
  Quorlen::AuthTokenHandle* found = Quorlen::authTokenRegistry().find(token);
  if (!found) throw std::runtime_error("not a registered credential record");
  return found->record();
}

TEST(Handles, RequiredTextsRefuseNull) {
  const wchar_t* path = L"/tmp/x";
  const wchar_t* nullPath[] = {nullptr};
  const wchar_t* name = L"a";
  const wchar_t* nullName[] = {nullptr};
  const char* nullId[] = {nullptr};
  const UploadStreamInfo unnamed = {nullptr, L"p", 1, 0, nullptr, nullptr};
  const UploadStreamInfo pathless = {L"n", nullptr, 1, 0, nullptr, nullptr};
  struct Row {
    const char* what;
    std::function<TaskHandle*()> create;
  } refused[] = {
      {"upload, a null path",
       [&] { return taskCreateUpload(nullPath, 1, nullptr, 0, 0, nullptr, 0, nullptr); }},
      {"upload, a nameless stream",
       [&] { return taskCreateUpload(&path, 1, &unnamed, 1, 0, nullptr, 0, nullptr); }},
      {"upload, a stream without path",
       [&] { return taskCreateUpload(nullptr, 0, &pathless, 1, 0, nullptr, 0, nullptr); }},
      {"download, null key", [] { return taskCreateDownload(nullptr, L""); }},
      {"download, null pattern", [] { return taskCreateDownload(L"k", nullptr); }},
      {"file list, null key", [&] { return taskCreateDownloadFileList(nullptr, &name, 1); }},
      {"file list, null names", [] { return taskCreateDownloadFileList(L"k", nullptr, 1); }},
      {"file list, a null name", [&] { return taskCreateDownloadFileList(L"k", nullName, 1); }},
      {"file list, negative count", [&] { return taskCreateDownloadFileList(L"k", &name, -1); }},
      {"link sharing, null key", [] { return taskCreateDownloadLinkSharing(nullptr, L"/tmp"); }},
      {"link sharing, null folder", [] { return taskCreateDownloadLinkSharing(L"k", nullptr); }},
      {"delete key", [] { return taskCreateDeleteKey(nullptr); }},
      {"query key", [] { return taskCreateQueryKeyInfo(nullptr); }},
      {"renew key", [] { return taskCreateRenewKey(nullptr); }},
      {"push key, null key", [] { return taskCreatePushKey(nullptr, "d", L"", nullptr, 0); }},
      {"push key, null device", [] { return taskCreatePushKey(L"k", nullptr, L"", nullptr, 0); }},
      {"push key, null comment", [] { return taskCreatePushKey(L"k", "d", nullptr, nullptr, 0); }},
      {"query push key", [] { return taskCreateQueryPushKey(nullptr); }},
      {"reply push key", [] { return taskCreateReplyPushKey(nullptr, 1); }},
      {"friends, null ids", [] { return taskCreateQueryFriend(nullptr, 2, false); }},
      {"friends, a null id", [&] { return taskCreateQueryFriend(nullId, 1, false); }},
      {"register, null user", [] { return taskCreateRegisterUser(nullptr, "p"); }},
      {"register, null password", [] { return taskCreateRegisterUser("u", nullptr); }},
      {"register social, null user",
       [] { return taskCreateRegisterUserWithSocial(nullptr, 1, "t"); }},
      {"register social, null token",
       [] { return taskCreateRegisterUserWithSocial("u", 1, nullptr); }},
      {"login, null user", [] { return taskCreateLoginUser(nullptr, "p"); }},
      {"login, null password", [] { return taskCreateLoginUser("u", nullptr); }},
      {"login social, null user", [] { return taskCreateLoginUserWithSocial(nullptr, 1, "t"); }},
      {"login social, null token", [] { return taskCreateLoginUserWithSocial("u", 1, nullptr); }},
      {"login social password, null password",
       [] { return taskCreateLoginUserWithSocialPassword("u", 1, "t", nullptr); }},
      {"login social password, null token",
       [] { return taskCreateLoginUserWithSocialPassword("u", 1, nullptr, "p"); }},
      {"change user", [] { return taskCreateChangeUser(nullptr); }},
  };
  for (const Row& row : refused) EXPECT_EQ(row.create(), nullptr) << row.what;
  EXPECT_EQ(authTokenCreateWithDevice(nullptr, "pw"), nullptr);
  EXPECT_EQ(authTokenCreateWithDevice("dev", nullptr), nullptr);

  // Where the arguments may be null.
  Row accepted[] = {
      {"upload, all null",
       [] { return taskCreateUpload(nullptr, 5, nullptr, 5, 0, nullptr, 9, nullptr); }},
      {"picture, null bytes", [] { return taskCreateUpdateDevicePicture(nullptr, 10); }},
      {"picture, negative length", [] { return taskCreateUpdateDevicePicture("x", -1); }},
      {"push key, null thumbnail", [] { return taskCreatePushKey(L"k", "d", L"", nullptr, 5); }},
      {"file list, no names", [] { return taskCreateDownloadFileList(L"k", nullptr, 0); }},
      {"link sharing, empty texts", [] { return taskCreateDownloadLinkSharing(L"", L""); }},
      {"friends, no ids", [] { return taskCreateQueryFriend(nullptr, 0, true); }},
      {"empty texts", [] { return taskCreateLoginUserWithSocialPassword("", 0, "", ""); }},
  };
  for (const Row& row : accepted) {
    TaskHandle* task = row.create();
    EXPECT_NE(task, nullptr) << row.what;
    taskDestroy(task);
  }
}

TEST(Handles, UploadModes) {
  const struct {
    int given;
    int mode;
  } rows[] = {{0, Quorlen::TransferTask::MODE_DIRECT},
              {3, Quorlen::TransferTask::MODE_DIRECT},
              {-1, Quorlen::TransferTask::MODE_DIRECT},
              {1, Quorlen::TransferTask::MODE_UPLOAD},
              {2, Quorlen::TransferTask::MODE_HYBRID}};
  for (const auto& row : rows) {
    TaskHandle* task = taskCreateUpload(nullptr, 0, nullptr, 0, row.given, nullptr, 0, nullptr);
    ASSERT_NE(task, nullptr);
    const std::any mode = internalTask(task).task().getValue(Quorlen::TransferTask::VALUE_MODE);
    EXPECT_EQ(std::any_cast<Quorlen::TransferTask::Mode>(mode), row.mode) << row.given;
    taskDestroy(task);
  }
}

// Every call with a handle that is not registered does nothing: a destroyed
// one, one that never was, and null.
TEST(Handles, UnregisteredHandlesAreIgnored) {
  engineSetApiKey("");
  TaskHandle* destroyed = taskCreateUpdateDevice();
  taskDestroy(destroyed);
  taskDestroy(destroyed);
  OptionValue* option = optionCreate();
  optionDestroy(option);
  optionDestroy(option);
  AuthToken* token = authTokenCreateWithDevice("dev", "pw");
  authTokenDestroy(token);
  authTokenDestroy(token);

  long stranger[16] = {};
  for (TaskHandle* handle :
       {destroyed, reinterpret_cast<TaskHandle*>(stranger), static_cast<TaskHandle*>(nullptr)}) {
    TaskEvents events;
    taskSetListener(handle, recordFlatEvent, &events);
    taskSetOption(handle, option);
    taskSetAuth(handle, token);
    taskStart(handle);
    taskCancel(handle);
    taskWait(handle);
    EXPECT_FALSE(taskIsRunning(handle));
    void* out = &events;
    for (int channel = 0; channel < 21; ++channel)
      EXPECT_FALSE(taskGetValue(handle, channel, &out));
    EXPECT_EQ(out, &events);
    taskDestroy(handle);
    EXPECT_TRUE(events.events().empty());
  }
  for (OptionValue* o : {option, reinterpret_cast<OptionValue*>(stranger)})
    optionSetValue(o, OPTION_API_URL, "http://127.0.0.1:1/");
  for (AuthToken* t :
       {token, reinterpret_cast<AuthToken*>(stranger), static_cast<AuthToken*>(nullptr)}) {
    EXPECT_EQ(authTokenGetDeviceId(t), nullptr);
    EXPECT_EQ(authTokenGetDevicePassword(t), nullptr);
    EXPECT_EQ(authTokenGetUserId(t), nullptr);
    EXPECT_EQ(authTokenGetToken(t), nullptr);
  }
  for (long word : stranger) EXPECT_EQ(word, 0);
}

// With no API key a run ends at once: ERROR 4, then FINISHED 3.
TEST(Handles, SecondListenerReplacesTheFirst) {
  engineSetApiKey("");
  TaskHandle* task = taskCreateGetMyKeyList();
  TaskEvents first, second;
  taskSetListener(task, recordFlatEvent, &first);
  taskSetListener(task, recordFlatEvent, &second);
  taskStart(task);
  taskWait(task);
  EXPECT_TRUE(first.events().empty());
  EXPECT_EQ(second.details(), (std::vector<int>{QUORLEN_DETAILED_STATE_ERROR_WRONG_API_KEY,
                                                QUORLEN_DETAILED_STATE_FINISHED_ERROR}));
  EXPECT_EQ(second.events()[0].state, QUORLEN_STATE_ERROR);
  EXPECT_EQ(second.events()[1].state, QUORLEN_STATE_FINISHED);
  taskDestroy(task);
}

class StandinHandles : public testing::Test {
 protected:
  void SetUp() override {
    engineSetApiKey(Standin::apiKey());
    option = standinOption(standin);
  }
  void TearDown() override { optionDestroy(option); }

  Standin standin;
  OptionValue* option = nullptr;
};

// A destroyed or foreign option or record handed to a task is not used: the
// task keeps the settings and the record it was given before.
TEST_F(StandinHandles, UnregisteredOptionAndRecordAreNotUsed) {
  OptionValue* astray = optionCreate();
  optionSetValue(astray, OPTION_API_URL, "http://127.0.0.1:1/nowhere/");
  optionDestroy(astray);
  AuthToken* mine = authTokenCreate();
  AuthToken* gone = authTokenCreateWithDevice("no-such-device", "pw");
  authTokenDestroy(gone);
  long stranger[16] = {};

  TaskHandle* task = taskCreateUpdateDevice();
  taskSetOption(task, option);
  taskSetAuth(task, mine);
  taskSetOption(task, astray);
  taskSetOption(task, reinterpret_cast<OptionValue*>(stranger));
  taskSetOption(task, nullptr);
  taskSetAuth(task, gone);
  taskSetAuth(task, reinterpret_cast<AuthToken*>(stranger));
  taskSetAuth(task, nullptr);
  TaskEvents events;
  EXPECT_EQ(runFlat(task, events), QUORLEN_DETAILED_STATE_FINISHED_SUCCESS);
  // The device was registered on the record the task was given.
  ASSERT_NE(authTokenGetDeviceId(mine), nullptr);
  EXPECT_EQ(standin.requests("/api/v1/device/create").size(), 1u);
  EXPECT_EQ(standin.requests("/nowhere").size(), 0u);
  taskDestroy(task);
  authTokenDestroy(mine);
}

TEST_F(StandinHandles, CredentialTextsAreCopiesThatTasksDoNotChange) {
  AuthToken* fresh = authTokenCreate();
  EXPECT_EQ(authTokenGetDeviceId(fresh), nullptr);
  EXPECT_EQ(authTokenGetDevicePassword(fresh), nullptr);
  EXPECT_EQ(authTokenGetUserId(fresh), nullptr);
  EXPECT_EQ(authTokenGetToken(fresh), nullptr);
  AuthToken* given = authTokenCreateWithDevice("dev-a", "pw-a");
  AuthToken* other = authTokenCreateWithDevice("dev-b", "pw-b");
  const char* a = authTokenGetDeviceId(given);
  const char* b = authTokenGetDeviceId(other);
  const char* aPassword = authTokenGetDevicePassword(given);
  EXPECT_STREQ(a, "dev-a");
  EXPECT_STREQ(b, "dev-b");
  EXPECT_STREQ(aPassword, "pw-a");
  EXPECT_STREQ(a, "dev-a");

  // A task signs the fresh record in; the host holds its token text.
  TaskHandle* first = taskCreateUpdateDevice();
  taskSetOption(first, option);
  taskSetAuth(first, fresh);
  TaskEvents firstEvents;
  ASSERT_EQ(runFlat(first, firstEvents), QUORLEN_DETAILED_STATE_FINISHED_SUCCESS);
  const char* held = authTokenGetToken(fresh);
  ASSERT_NE(held, nullptr);
  const std::string firstToken = held;

  // The service forgets the token; the next task renews it on the record.
  standin.control("POST", "tokens/revoke");
  TaskHandle* second = taskCreateUpdateDevice();
  taskSetOption(second, option);
  taskSetAuth(second, fresh);
  TaskEvents secondEvents;
  ASSERT_EQ(runFlat(second, secondEvents), QUORLEN_DETAILED_STATE_FINISHED_SUCCESS);
  EXPECT_NE(recordOf(fresh).getAccessToken(), firstToken);
  // The text the host held is still the one it read.
  EXPECT_EQ(std::string(held), firstToken);
  const char* renewed = authTokenGetToken(fresh);
  ASSERT_NE(renewed, nullptr);
  EXPECT_EQ(std::string(renewed), recordOf(fresh).getAccessToken());
  for (TaskHandle* t : {first, second}) taskDestroy(t);
  for (AuthToken* t : {fresh, given, other}) authTokenDestroy(t);
}

// A running task destroyed without a wait: it is cancelled and its threads end
// before its listener goes; nothing is called after taskDestroy returns.
TEST_F(StandinHandles, RunningTaskDestroyedWithoutWait) {
  AuthToken* token = authTokenCreate();
  TaskHandle* listener = taskCreatePushListener(1);
  taskSetOption(listener, option);
  taskSetAuth(listener, token);
  auto events = std::make_unique<TaskEvents>();
  listenFlat(listener, *events);
  taskStart(listener);
  // The listener holds its long poll once it has synchronised.
  for (int i = 0; i < 400 && standin.requests("/push/v1/sub").empty(); ++i)
    std::this_thread::sleep_for(25ms);
  ASSERT_EQ(standin.requests("/push/v1/sub").size(), 1u);
  ASSERT_TRUE(taskIsRunning(listener));

  const auto before = std::chrono::steady_clock::now();
  taskDestroy(listener);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_EQ(events->finished(), QUORLEN_DETAILED_STATE_FINISHED_CANCEL);
  const size_t count = events->events().size();
  events.reset();
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(taskIsRunning(listener));
  EXPECT_GT(count, 0u);
  authTokenDestroy(token);
}

// The provider numbers of the social functions: 1 and 2 as they are, any other the own account.
TEST(Handles, SocialProviders) {
  engineSetApiKey("test-key");
  ScriptedServer server;
  server.setDefault(Reply::json(200, R"({"access_token":"user-token"})"));
  OptionValue* option = optionCreate();
  optionSetValue(option, OPTION_API_URL, server.url("/api/v1/").c_str());
  const struct {
    int given;
    int provider;
    const char* path;
  } rows[] = {{1, 1, "/api/v1/auth/user/google"},
              {2, 2, "/api/v1/auth/user/facebook"},
              {0, 0, "/api/v1/auth/user/login"},
              {7, 0, "/api/v1/auth/user/login"},
              {-2, 0, "/api/v1/auth/user/login"}};
  for (bool withPassword : {false, true}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.given);
      server.clearRequests();
      AuthToken* token = authTokenCreateWithDevice("dev", "pw");
      recordOf(token).setAccessToken("device-token");
      TaskHandle* login = withPassword
                              ? taskCreateLoginUserWithSocialPassword("ann", row.given, "t", "pw")
                              : taskCreateLoginUserWithSocial("ann", row.given, "t");
      taskSetOption(login, option);
      taskSetAuth(login, token);
      TaskEvents events;
      EXPECT_EQ(runFlat(login, events), QUORLEN_DETAILED_STATE_FINISHED_SUCCESS);
      EXPECT_EQ(recordOf(token).getProvider(), row.provider);
      EXPECT_EQ(recordOf(token).getUserPassword(), withPassword ? "pw" : "");
      EXPECT_EQ(server.paths(), std::vector<std::string>{row.path});
      taskDestroy(login);
      authTokenDestroy(token);
    }
  }
  optionDestroy(option);
}

}  // namespace

// The module waits for a task on a thread of its own while its loop thread
// makes and destroys other tasks: the registry is read and changed at once.
TEST(Handles, WaitOnAnotherThreadWhileTasksComeAndGo) {
  engineSetApiKey("");
  TaskHandle* task = taskCreateLogoutUser();
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    // An unstarted task: each wait looks the task up and returns.
    while (!done) taskWait(task);
  });
  // Enough others that the registry rebalances around the waited task.
  std::vector<TaskHandle*> others;
  for (int made = 0; made < 20000; ++made) {
    others.push_back(taskCreateLogoutUser());
    if (others.size() > 64) {
      const size_t gone = static_cast<size_t>(made) * 7919 % others.size();
      taskDestroy(others[gone]);
      others.erase(others.begin() + static_cast<long>(gone));
    }
  }
  done = true;
  waiter.join();
  for (TaskHandle* other : others) taskDestroy(other);
  EXPECT_FALSE(taskIsRunning(task));
  taskDestroy(task);
}
