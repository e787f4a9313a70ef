// The translation of internal events into public states, detailed states and
// views: every rule of the table, for the task classes it names, fed straight
// into the listener of real task handles.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "FlatTestUtil.h"
#include "flat/FlatInterface.h"
#include "flat/TaskHandle.h"
#include "ops/PushListenerTask.h"
#include "task/AuthToken.h"
#include "transfer/TransferTask.h"

using namespace QuorlenTest;
using FileState = Quorlen::TransferTask::FileState;

namespace {

enum Kind {
  UPLOAD,
  DOWNLOAD,
  LINK_SHARING,
  DELETE_KEY,
  QUERY_PUSH_KEY,
  RENEW_KEY,
  QUERY_KEY_INFO,
  UPDATE_DEVICE,
  PUSH_KEY,
  REGISTER_USER,
  LOGIN_USER,
  PUSH_LISTENER,
  DEVICE_LIST,  // an AuthBaseTask that no rule names
};

const char* kindName(Kind kind) {
  static const char* names[] = {"upload",         "download",      "link sharing", "delete key",
                                "query push key", "renew key",     "query key",    "update device",
                                "push key",       "register user", "login user",   "push listener",
                                "device list"};
  return names[kind];
}

TaskHandle* create(Kind kind) {
  switch (kind) {
    case UPLOAD: return taskCreateUpload(nullptr, 0, nullptr, 0, 0, nullptr, 0, nullptr);
    case DOWNLOAD: return taskCreateDownload(L"k", L"");
    case LINK_SHARING: return taskCreateDownloadLinkSharing(L"k", L"/tmp");
    case DELETE_KEY: return taskCreateDeleteKey(L"k");
    case QUERY_PUSH_KEY: return taskCreateQueryPushKey(L"k");
    case RENEW_KEY: return taskCreateRenewKey(L"k");
    case QUERY_KEY_INFO: return taskCreateQueryKeyInfo(L"k");
    case UPDATE_DEVICE: return taskCreateUpdateDevice();
    case PUSH_KEY: return taskCreatePushKey(L"k", "dev", L"", nullptr, 0);
    case REGISTER_USER: return taskCreateRegisterUser("u", "p");
    case LOGIN_USER: return taskCreateLoginUser("u", "p");
    case PUSH_LISTENER: return taskCreatePushListener(1);
    case DEVICE_LIST: return taskCreateGetDeviceList(0);
  }
  return nullptr;
}

struct Received {
  int state = -1;
  int detail = -1;
  const void* param = nullptr;
  int calls = 0;
};

void receive(int state, int detail, const void* param, void* user) {
  auto* r = static_cast<Received*>(user);
  r->state = state;
  r->detail = detail;
  r->param = param;
  ++r->calls;
}

// One handle of each kind, each with a listener that keeps the last event.
class Translation : public testing::Test {
 protected:
  Translation() {
    for (int k = UPLOAD; k <= DEVICE_LIST; ++k) {
      handles[k] = create(static_cast<Kind>(k));
      taskSetListener(handles[k], receive, &received[k]);
    }
  }
  ~Translation() override {
    for (auto& [kind, handle] : handles) taskDestroy(handle);
  }

  Received post(Kind kind, int state, int code, const void* param = nullptr) {
    internalTask(handles[kind]).listener()->onEvent(state, code, param);
    return received[kind];
  }

  std::map<int, TaskHandle*> handles;
  std::map<int, Received> received;
};

struct Row {
  std::vector<Kind> kinds;
  int state;  // internal
  int code;   // internal
  int publicState;
  int publicDetail;
};

const std::vector<Kind> kTransfers = {UPLOAD, DOWNLOAD, LINK_SHARING};
const std::vector<Kind> kKeyLookups = {DELETE_KEY, QUERY_PUSH_KEY, RENEW_KEY, QUERY_KEY_INFO};
const std::vector<Kind> kSome = {UPLOAD,     DOWNLOAD,      RENEW_KEY,
                                 LOGIN_USER, PUSH_LISTENER, DEVICE_LIST};

TEST_F(Translation, EveryRuleForTheClassesItNames) {
  const Row rows[] = {
      // Codes of every task.
      {kSome, 0, 0, 0, 0},
      {kSome, 1, 257, 1, 1},
      {kSome, 1, 258, 1, 2},
      {kSome, 1, 259, 1, 3},
      {kSome, 2, 513, 2, 4},
      {kSome, 2, 514, 2, 5},
      {kSome, 2, 515, 2, 6},
      {kSome, 2, 516, 2, 43},
      // Sign-in.
      {kSome, 2, 517, 2, 7},
      {kSome, 2, 518, 2, 8},
      {kSome, 10, 2562, 3, 10},
      // Preparation of a transfer.
      {kTransfers, 10, 2570, 3, 11},
      {kTransfers, 10, 2572, 3, 13},
      {kTransfers, 10, 2573, 3, 14},
      {kTransfers, 10, 2575, 3, 16},
      {{DEVICE_LIST, RENEW_KEY}, 10, 2570, 3, 0},
      // Transfer progress: every code of the range.
      {kTransfers, 100, 25601, 4, 17},
      {kTransfers, 100, 25602, 4, 18},
      {kTransfers, 100, 25603, 4, 19},
      {kTransfers, 100, 25604, 4, 20},
      {kTransfers, 100, 25605, 4, 21},
      {kTransfers, 100, 25606, 4, 22},
      {kTransfers, 100, 25607, 4, 23},
      {kTransfers, 100, 25608, 4, 0},
      // 522, 523 and 524 across the classes.
      {kTransfers, 2, 522, 2, 24},
      {kTransfers, 2, 523, 2, 25},
      {kTransfers, 2, 524, 2, 49},
      {kKeyLookups, 2, 522, 2, 30},
      {{UPDATE_DEVICE}, 2, 522, 2, 35},
      {{PUSH_KEY}, 2, 522, 2, 36},
      {{REGISTER_USER}, 2, 522, 2, 31},
      {{REGISTER_USER}, 2, 523, 2, 32},
      {{REGISTER_USER}, 2, 524, 2, 33},
      {{REGISTER_USER}, 2, 525, 2, 34},
      {{LOGIN_USER}, 2, 522, 2, 33},
      {{LOGIN_USER}, 2, 523, 2, 34},
      {{LOGIN_USER}, 2, 524, 2, 45},
      {{LOGIN_USER}, 2, 525, 2, 46},
      {{DEVICE_LIST, PUSH_LISTENER}, 2, 522, 2, 0},
      {kKeyLookups, 2, 523, 2, 0},
      {{UPDATE_DEVICE, PUSH_KEY}, 2, 524, 2, 0},
      // 532 to 536: the upload's and the download's own.
      {{UPLOAD}, 2, 532, 2, 26},
      {{UPLOAD}, 2, 533, 2, 27},
      {{UPLOAD}, 2, 534, 2, 0},
      {{DOWNLOAD, LINK_SHARING}, 2, 533, 2, 28},
      {{DOWNLOAD, LINK_SHARING}, 2, 534, 2, 29},
      {{DOWNLOAD, LINK_SHARING}, 2, 532, 2, 30},
      {{DOWNLOAD, LINK_SHARING}, 2, 536, 2, 44},
      {{UPLOAD, RENEW_KEY}, 2, 536, 2, 0},
      // Notifications.
      {{PUSH_LISTENER}, 100, 25610, 5, 38},
      {{PUSH_LISTENER}, 100, 25613, 5, 41},
      {{PUSH_LISTENER}, 100, 25611, 5, 39},
      {{PUSH_LISTENER}, 100, 25612, 5, 40},
      {{PUSH_LISTENER}, 100, 25614, 5, 42},
      {{PUSH_LISTENER}, 100, 25615, 5, 47},
      {{PUSH_LISTENER}, 100, 25601, 5, 0},
      {kTransfers, 100, 25615, 4, 0},
      // State 100 from a task that neither transfers nor listens; unknown states.
      {{DEVICE_LIST, QUERY_KEY_INFO, LOGIN_USER}, 100, 25601, 0, 0},
      {{DEVICE_LIST, QUERY_KEY_INFO}, 100, 25610, 0, 0},
      {kSome, 7, 1793, 0, 0},
      {kSome, 3, 257, 0, 1},
      // An unmatched code keeps its translated state.
      {kSome, 2, 526, 2, 0},
      {kSome, 1, 260, 1, 0},
  };
  for (const Row& row : rows) {
    for (Kind kind : row.kinds) {
      SCOPED_TRACE(std::string(kindName(kind)) + " " + std::to_string(row.state) + "/" +
                   std::to_string(row.code));
      // A file for the transferring events, which always carry one.
      FileState file;
      const Received r = post(kind, row.state, row.code, row.state == 100 ? &file : nullptr);
      EXPECT_EQ(r.state, row.publicState);
      EXPECT_EQ(r.detail, row.publicDetail);
    }
  }
}

// The parameters that the rules hand on, each as its view or text.
TEST_F(Translation, ParametersHandedOn) {
  Quorlen::AuthToken token("dev-42", "pw");
  Received r = post(LOGIN_USER, 10, 2561, &token);
  EXPECT_EQ(r.detail, 9);
  ASSERT_NE(r.param, nullptr);
  EXPECT_STREQ(static_cast<const char*>(r.param), "dev-42");

  // The new access token is not handed on.
  const std::string accessToken = "secret";
  r = post(LOGIN_USER, 10, 2562, &accessToken);
  EXPECT_EQ(r.detail, 10);
  EXPECT_EQ(r.param, nullptr);

  const std::wstring key = L"k\u00e9y";
  for (Kind kind : kTransfers) {
    r = post(kind, 10, 2571, &key);
    EXPECT_EQ(r.detail, 12);
    EXPECT_EQ(static_cast<const wchar_t*>(r.param), key.c_str());
  }
  // The same code from a task that does not transfer hands nothing on.
  r = post(DEVICE_LIST, 10, 2571, &key);
  EXPECT_EQ(r.detail, 0);
  EXPECT_EQ(r.param, nullptr);

  for (int code : {25610, 25611, 25612, 25613}) {
    r = post(PUSH_LISTENER, 100, code, &key);
    EXPECT_EQ(static_cast<const wchar_t*>(r.param), key.c_str()) << code;
  }
  const Quorlen::PushListenerTask::PeerReceiveInfo peer{L"peer-key", "dev-9"};
  r = post(PUSH_LISTENER, 100, 25614, &peer);
  EXPECT_EQ(r.detail, 42);
  EXPECT_EQ(static_cast<const wchar_t*>(r.param), peer.key.c_str());
  r = post(PUSH_LISTENER, 100, 25610, nullptr);
  EXPECT_EQ(r.detail, 38);
  EXPECT_EQ(r.param, nullptr);
  r = post(PUSH_LISTENER, 100, 25615, &key);
  EXPECT_EQ(r.detail, 47);
  EXPECT_EQ(r.param, nullptr);

  Quorlen::PushListenerTask::MyKeyUpdate update;
  update.key = L"mine";
  update.created_time = 100;
  update.expires_time = 700;
  update.mode = "upload";
  update.status = "expired";
  update.device_id = "dev-1";
  update.profile_name = L"Ann";
  r = post(PUSH_LISTENER, 100, 25616, &update);
  EXPECT_EQ(r.state, 5);
  EXPECT_EQ(r.detail, 48);
  const auto* view = static_cast<const MyKeyUpdateView*>(r.param);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(utf8(view->key), "mine");
  EXPECT_EQ(view->createdTime, 100);
  EXPECT_EQ(view->expiresTime, 700);
  EXPECT_STREQ(view->mode, "upload");
  EXPECT_STREQ(view->status, "expired");
  EXPECT_STREQ(view->deviceId, "dev-1");
  EXPECT_EQ(utf8(view->profileName), "Ann");
}

TEST_F(Translation, ProgressViewCarriesSizesAndTheExcludedFlag) {
  FileState file;
  file.name = L"dir/a.txt";
  file.fullPath = L"/data/dir/a.txt";
  file.size = 5000000000ull;
  file.sent = 1234;
  file.excluded = true;
  for (Kind kind : kTransfers) {
    for (int code : {25601, 25604, 25605, 25608}) {
      const Received r = post(kind, 100, code, &file);
      const auto* view = static_cast<const FileStateView*>(r.param);
      ASSERT_NE(view, nullptr) << code;
      EXPECT_EQ(view->name, file.name.c_str());
      EXPECT_EQ(view->fullPath, file.fullPath.c_str());
      EXPECT_EQ(view->size, 5000000000ull);
      EXPECT_EQ(view->sent, 1234u);
      EXPECT_EQ(view->isExcluded, 1);
    }
  }
  // The view follows the file: a later event shows the later count.
  file.sent = 4999999999ull;
  file.excluded = false;
  const auto* view = static_cast<const FileStateView*>(post(UPLOAD, 100, 25601, &file).param);
  EXPECT_EQ(view->sent, 4999999999ull);
  EXPECT_EQ(view->isExcluded, 0);
}

TEST_F(Translation, FileListViewIsRebuiltAtEachEvent) {
  FileState a, b, c;
  a.name = L"a";
  a.size = 1;
  b.name = L"b";
  b.size = 2;
  b.excluded = true;
  c.name = L"c";
  c.size = 3;
  std::vector<FileState*> first = {&a};
  std::vector<FileState*> second = {&a, &b, &c};
  for (Kind kind : kTransfers) {
    Received r = post(kind, 10, 2574, &first);
    EXPECT_EQ(r.detail, 15);
    const auto* view = static_cast<const FileStateListView*>(r.param);
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(view->count, 1u);
    EXPECT_EQ(utf8(view->entries[0].name), "a");

    r = post(kind, 10, 2574, &second);
    view = static_cast<const FileStateListView*>(r.param);
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(view->count, 3u);
    const char* names[] = {"a", "b", "c"};
    for (uint32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(utf8(view->entries[i].name), names[i]);
      EXPECT_EQ(view->entries[i].size, i + 1u);
      EXPECT_EQ(view->entries[i].isExcluded, i == 1 ? 1 : 0);
    }
    // The value channel answers a copy of the list of the last event, its
    // own, which a later event does not replace.
    void* out = nullptr;
    ASSERT_TRUE(taskGetValue(handles[kind], 1, &out));
    const auto* copy = static_cast<const FileStateListView*>(out);
    ASSERT_NE(copy, nullptr);
    post(kind, 10, 2574, &first);
    ASSERT_EQ(copy->count, 3u);
    for (uint32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(utf8(copy->entries[i].name), names[i]);
      EXPECT_EQ(copy->entries[i].size, i + 1u);
    }
  }
}

TEST_F(Translation, NullFunctionDropsTheEvent) {
  taskSetListener(handles[UPLOAD], nullptr, nullptr);
  FileState file;
  std::vector<FileState*> files = {&file};
  post(UPLOAD, 10, 2574, &files);
  post(UPLOAD, 100, 25601, &file);
  EXPECT_EQ(received[UPLOAD].calls, 0);
  // The view was still built.
  void* out = nullptr;
  ASSERT_TRUE(taskGetValue(handles[UPLOAD], 1, &out));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(static_cast<const FileStateListView*>(out)->count, 1u);
}

TEST(StateNames, NamesOfEveryValue) {
  const std::map<unsigned, const char*> spelled = {
      {0, "QUORLEN_DETAILED_STATE_UNKNOWN"},
      {9, "QUORLEN_DETAILED_STATE_PREPARING_UPDATED_DEVICE_ID"},
      {24, "QUORLEN_DETAILED_STATE_ERROR_FILE_NETWORK"},
      {37, "QUORLEN_DETAILED_STATE_ERROR_WRONG_FILE_LIST"},
      {40, "QUORLEN_DETAILED_STATE_NOTIFICATION_REQUESTD_DOWNLOAD"},
      {42, "QUORLEN_DETAILED_STATE_NOTIFICATION_PEER_RECEIVE_COMPLETEED"},
      {49, "QUORLEN_DETAILED_STATE_ERROR_FILE_BY_PEER"},
  };
  for (const auto& [value, name] : spelled) EXPECT_STREQ(engineDetailedStateName(value), name);
  std::set<std::string> distinct;
  for (unsigned d = 0; d < 50; ++d) {
    const char* name = engineDetailedStateName(d);
    ASSERT_NE(name, nullptr) << d;
    EXPECT_EQ(std::string(name).rfind("QUORLEN_DETAILED_STATE_", 0), 0u) << name;
    distinct.insert(name);
  }
  EXPECT_EQ(distinct.size(), 50u);
  EXPECT_EQ(engineDetailedStateName(50), nullptr);
  EXPECT_EQ(engineDetailedStateName(-1u), nullptr);

  const char* states[] = {"QUORLEN_STATE_UNKNOWN",      "QUORLEN_STATE_FINISHED",
                          "QUORLEN_STATE_ERROR",        "QUORLEN_STATE_PREPARING",
                          "QUORLEN_STATE_TRANSFERRING", "QUORLEN_STATE_NOTIFICATION"};
  for (unsigned s = 0; s < 6; ++s) EXPECT_STREQ(engineStateName(s), states[s]);
  EXPECT_EQ(engineStateName(6), nullptr);
  EXPECT_EQ(engineStateName(100), nullptr);
}

}  // namespace
