// The value channels of taskGetValue over tasks that ran against the stand-in
// service (transfers are in transfer_values_test.cpp), and the key view's
// file count against replies that disagree with their file lists.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "FlatTestUtil.h"
#include "ScriptedServer.h"
#include "Standin.h"
#include "flat/FlatInterface.h"
#include "flat/ResultViews.h"
#include "util/Json.h"

using namespace QuorlenTest;

namespace {

Json::Value parse(const std::string& text) {
  Json::Value v;
  EXPECT_TRUE(Quorlen::jsonParse(text, v)) << text;
  return v;
}

// Every channel that no task answers, and those that the task's class does not.
void expectUnanswered(TaskHandle* task, const std::set<int>& answered) {
  // The range covers the channels read in these tests, which run from 4 to 19, and goes past them
  // on both sides, below zero included.
  for (int channel = -1; channel <= 21; ++channel) {
    if (answered.count(channel)) continue;
    // The pointer starts out holding its own address, a value no answer would have. Starting from
    // null would not show whether a refused call had written null.
    void* out = &out;
    EXPECT_FALSE(taskGetValue(task, channel, &out)) << "channel " << channel;
    EXPECT_EQ(out, &out) << "channel " << channel;
  }
}

class StandinValues : public testing::Test {
 protected:
  void SetUp() override {
    // The key and the user have to be in place before a test calls device(), which logs in as ann.
    engineSetApiKey(Standin::apiKey());
    standin.control("POST", "users", parse(R"({"user_id":"ann","password":"pw"})"));
  }
  void TearDown() override {
    // Tasks go first because run() handed them the options and records, which are thus still alive
    // while the tasks are destroyed.
    for (TaskHandle* t : tasks) taskDestroy(t);
    for (OptionValue* o : options) optionDestroy(o);
    for (AuthToken* r : records) authTokenDestroy(r);
  }

  // A device of ann's, signed in under its profile name.
  AuthToken* device(const std::wstring& profile) {
    AuthToken* record = authTokenCreate();
    // Stored at once, so TearDown destroys the record even if a later step fails.
    records.push_back(record);
    OptionValue* option = standinOption(standin);
    optionSetValue(option, OPTION_PROFILE_NAME, profile.c_str());
    options.push_back(option);
    // run() finds the option through this map, so the entry must exist before the login below.
    optionOf[record] = option;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and can't be
    // used in a function that returns one.
    EXPECT_EQ(run(taskCreateLoginUser("ann", "pw"), record),
              QUORLEN_DETAILED_STATE_FINISHED_SUCCESS);
    return record;
  }

  // Runs the task on the record; the handle stays for the test's reads.
  int run(TaskHandle* task, AuthToken* record) {
    // From here TearDown destroys the task, so a test must not destroy it as well. The record must
    // come from device(), since at() throws for one that has no option.
    tasks.push_back(task);
    taskSetOption(task, optionOf.at(record));
    taskSetAuth(task, record);
    TaskEvents events;
    return runFlat(task, events);
  }

  // The arguments are pasted into JSON text unescaped: key and mode must need no escaping, and
  // files must be a complete JSON array, such as [] for a key without files.
  void addKey(const std::string& key, const std::string& mode, AuthToken* owner,
              const std::string& files) {
    standin.control(
        "POST", "keys",
        parse(R"({"key":")" + key + R"(","mode":")" + mode + R"(","user_id":"ann","device_id":")" +
              authTokenGetDeviceId(owner) + R"(","files":)" + files + "}"));
  }

  Standin standin;
  std::vector<TaskHandle*> tasks;
  std::vector<OptionValue*> options;
  std::vector<AuthToken*> records;
  std::map<AuthToken*, OptionValue*> optionOf;
};

// Keyed by device id so that the order of the list doesn't matter. Entries with the same id would
// merge, so a test that cares about duplicates has to check count as well.
std::map<std::string, std::string> profilesById(const DeviceInfoListView* list) {
  std::map<std::string, std::string> out;
  for (uint32_t i = 0; i < list->count; ++i)
    out[list->entries[i].deviceId] = utf8(list->entries[i].profileName);
  return out;
}

TEST_F(StandinValues, DeviceLists) {
  AuthToken* a = device(L"Ann's laptop");
  AuthToken* b = device(L"Ann's phone");
  AuthToken* c = device(L"Ann's desk");
  const std::string idA = authTokenGetDeviceId(a), idB = authTokenGetDeviceId(b),
                    idC = authTokenGetDeviceId(c);

  TaskHandle* list = taskCreateGetDeviceList(0);
  // Run on b's record, and the expected list of three includes b itself.
  ASSERT_EQ(run(list, b), QUORLEN_DETAILED_STATE_FINISHED_SUCCESS);
  void* first = nullptr;
  ASSERT_TRUE(taskGetValue(list, 10, &first));
  const auto* devices = static_cast<const DeviceInfoListView*>(first);
  ASSERT_EQ(devices->count, 3u);
  const std::map<std::string, std::string> all = {
      {idA, "Ann's laptop"}, {idB, "Ann's phone"}, {idC, "Ann's desk"}};
  EXPECT_EQ(profilesById(devices), all);
  for (uint32_t i = 0; i < devices->count; ++i) {
    // No picture was set for these devices, and that shows as a null pointer together with a zero
    // length.
    EXPECT_EQ(devices->entries[i].picture, nullptr);
    EXPECT_EQ(devices->entries[i].pictureLength, 0u);
    EXPECT_NE(devices->entries[i].osType, nullptr);
  }
  // A second read is a new view with the same content.
  void* second = nullptr;
  ASSERT_TRUE(taskGetValue(list, 10, &second));
  EXPECT_NE(second, first);
  EXPECT_EQ(profilesById(static_cast<const DeviceInfoListView*>(second)), all);
  expectUnanswered(list, {10});

  // The array borrows the strings' buffers, so idA and idC must outlive it. It carries no length
  // of its own, hence the 2 in the call.
  const char* ids[] = {idA.c_str(), idC.c_str()};
  TaskHandle* friends = taskCreateQueryFriend(ids, 2, false);
  ASSERT_EQ(run(friends, b), QUORLEN_DETAILED_STATE_FINISHED_SUCCESS);
  void* out = nullptr;
  ASSERT_TRUE(taskGetValue(friends, 7, &out));
  EXPECT_EQ(profilesById(static_cast<const DeviceInfoListView*>(out)),
            (std::map<std::string, std::string>{{idA, "Ann's laptop"}, {idC, "Ann's desk"}}));
  expectUnanswered(friends, {7});

  // Both devices publish before b searches. b never publishes, so the search below is expected to
  // give a and c alone.
  for (AuthToken* published : {a, c}) {
    TaskHandle* publish = taskCreatePublishNearby();
    ASSERT_EQ(run(publish, published), QUORLEN_DETAILED_STATE_FINISHED_SUCCESS);
    ASSERT_TRUE(taskGetValue(publish, 18, &out));
    EXPECT_EQ(numberOf(out), 300);
    expectUnanswered(publish, {18});
  }
  TaskHandle* search = taskCreateSearchNearby(0);
  ASSERT_EQ(run(search, b), QUORLEN_DETAILED_STATE_FINISHED_SUCCESS);
  ASSERT_TRUE(taskGetValue(search, 6, &out));
  EXPECT_EQ(profilesById(static_cast<const DeviceInfoListView*>(out)),
            (std::map<std::string, std::string>{{idA, "Ann's laptop"}, {idC, "Ann's desk"}}));
  expectUnanswered(search, {6});
}

TEST_F(StandinValues, PushResultAndPushedKey) {
  AuthToken* a = device(L"Ann's laptop");
  AuthToken* b = device(L"Ann's phone");
  addKey("424242", "upload", a, R"([{"name":"a.txt","size":10},{"name":"b.txt","size":20}])");

  // This task is never run, so it is added to the list by hand; run() does that for the others.
  // Channel 8 answers all the same: 2 before a run, 0 after the successful push below and 1 after
  // the failed one.
  TaskHandle* undecided = taskCreatePushKey(L"424242", "x", L"", nullptr, 0);
  tasks.push_back(undecided);
  void* out = nullptr;
  ASSERT_TRUE(taskGetValue(undecided, 8, &out));
  EXPECT_EQ(numberOf(out), 2);

  // The explicit length keeps the zero byte and what follows it: three bytes and the four of
  // "tiny" make 7. Without it the string would end after two bytes.
  const std::string thumbnail("\xff\xd8\x00tiny", 7);
  TaskHandle* push = taskCreatePushKey(L"424242", authTokenGetDeviceId(b), L"the photos \u00e9",
                                       thumbnail.data(), static_cast<int>(thumbnail.size()));
  ASSERT_EQ(run(push, a), QUORLEN_DETAILED_STATE_FINISHED_SUCCESS);
  ASSERT_TRUE(taskGetValue(push, 8, &out));
  EXPECT_EQ(numberOf(out), 0);
  expectUnanswered(push, {8});

  TaskHandle* astray = taskCreatePushKey(L"424242", "no-such-device", L"", nullptr, 0);
  // The run is meant to fail, and channel 8 must still answer afterwards.
  EXPECT_EQ(run(astray, a), QUORLEN_DETAILED_STATE_FINISHED_ERROR);
  ASSERT_TRUE(taskGetValue(astray, 8, &out));
  EXPECT_EQ(numberOf(out), 1);

  // Asked on b's record, the target of the push, while the device id and profile name expected in
  // the answer are those of the sender, a.
  TaskHandle* query = taskCreateQueryPushKey(L"424242");
  ASSERT_EQ(run(query, b), QUORLEN_DETAILED_STATE_FINISHED_SUCCESS);
  ASSERT_TRUE(taskGetValue(query, 9, &out));
  const auto* pushed = static_cast<const PushKeyInfoView*>(out);
  EXPECT_EQ(utf8(pushed->key), "424242");
  EXPECT_EQ(utf8(pushed->comment), "the photos \xc3\xa9");
  // The length is settled first because the next check builds a string from pointer and length,
  // which also compares the bytes after the embedded zero.
  ASSERT_EQ(pushed->thumbnailLength, thumbnail.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(pushed->thumbnail), pushed->thumbnailLength),
            thumbnail);
  EXPECT_STREQ(pushed->deviceId, authTokenGetDeviceId(a));
  EXPECT_EQ(utf8(pushed->profileName), "Ann's laptop");
  EXPECT_EQ(pushed->fileNumber, 2);
  // The sum of the two planted files, 10 + 20.
  EXPECT_EQ(pushed->fileSize, 30u);
  EXPECT_GT(pushed->expiresTime, 0);
  expectUnanswered(query, {9});
}

TEST_F(StandinValues, MyKeysRenewalAndKeyQuery) {
  AuthToken* a = device(L"Ann's laptop");
  addKey("111111", "upload", a,
         R"([{"name":"a.txt","size":10,"time":1700000001},)"
         R"({"name":"dir/b \u00e9.bin","size":20}])");
  addKey("222222", "direct", a, R"([{"name":"c","size":5}])");
  addKey("333333", "hybrid", a, "[]");

  TaskHandle* mine = taskCreateGetMyKeyList();
  ASSERT_EQ(run(mine, a), QUORLEN_DETAILED_STATE_FINISHED_SUCCESS);
  void* out = nullptr;
  ASSERT_TRUE(taskGetValue(mine, 19, &out));
  const auto* keys = static_cast<const KeyInfoListView*>(out);
  ASSERT_EQ(keys->count, 3u);
  std::map<std::string, const KeyInfoView*> byKey;
  // The map holds pointers into the view's own array, so they are good only as long as the view
  // is.
  for (uint32_t i = 0; i < keys->count; ++i) byKey[utf8(keys->entries[i].key)] = &keys->entries[i];
  // The modes planted as text come back as numbers: direct is 0, upload 1 and hybrid 2. Key 111111
  // has two files of 10 and 20 bytes, hence 2 and 30.
  const struct {
    const char* key;
    int32_t mode;
    uint32_t files;
    uint64_t size;
  } listed[] = {{"111111", 1, 2, 30}, {"222222", 0, 1, 5}, {"333333", 2, 0, 0}};
  for (const auto& row : listed) {
    SCOPED_TRACE(row.key);
    ASSERT_TRUE(byKey.count(row.key));
    const KeyInfoView& key = *byKey[row.key];
    EXPECT_EQ(key.mode, row.mode);
    // An entry of the list has counts and sizes but no file array, even where fileCount is 2. A
    // reader has to test files before walking the count.
    EXPECT_EQ(key.files, nullptr);
    EXPECT_EQ(key.fileCount, row.files);
    EXPECT_EQ(key.totalSize, row.size);
    EXPECT_STREQ(key.deviceId, authTokenGetDeviceId(a));
    EXPECT_GT(key.expiresTime, key.createdTime);
  }
  expectUnanswered(mine, {19});

  TaskHandle* query = taskCreateQueryKeyInfo(L"111111");
  ASSERT_EQ(run(query, a), QUORLEN_DETAILED_STATE_FINISHED_SUCCESS);
  ASSERT_TRUE(taskGetValue(query, 14, &out));
  const auto* info = static_cast<const KeyInfoView*>(out);
  EXPECT_EQ(utf8(info->key), "111111");
  EXPECT_EQ(info->mode, 1);
  ASSERT_EQ(info->fileCount, 2u);
  // Unlike the list above, the query for a single key does fill the file array.
  ASSERT_NE(info->files, nullptr);
  EXPECT_EQ(utf8(info->files[0].path), "a.txt");
  EXPECT_EQ(info->files[0].size, 10u);
  EXPECT_EQ(info->files[0].time, 1700000001u);
  EXPECT_EQ(utf8(info->files[1].path), "dir/b \xc3\xa9.bin");
  EXPECT_EQ(info->files[1].size, 20u);
  EXPECT_EQ(info->totalSize, 30u);
  expectUnanswered(query, {14});

  TaskHandle* renew = taskCreateRenewKey(L"111111");
  ASSERT_EQ(run(renew, a), QUORLEN_DETAILED_STATE_FINISHED_SUCCESS);
  void* expires = nullptr;
  void* updated = nullptr;
  void* remaining = nullptr;
  ASSERT_TRUE(taskGetValue(renew, 4, &expires));
  ASSERT_TRUE(taskGetValue(renew, 16, &updated));
  ASSERT_TRUE(taskGetValue(renew, 17, &remaining));
  EXPECT_GT(numberOf(updated), 1600000000);
  // The three channels must agree with each other: if updated is 1700000000, expires is 1700000600
  // and remaining is 600.
  EXPECT_EQ(numberOf(expires), numberOf(updated) + 600);
  EXPECT_EQ(numberOf(remaining), 600);
  expectUnanswered(renew, {4, 16, 17});
}

// The key view's count never leads a reader past its file array.
TEST(KeyInfoView, CountNeverPassesTheArray) {
  // With files present, their number wins over the server's: 5 against two files gives 2, and 0
  // against three gives 3. Without files the array is null and the server's number stands, except
  // that -4 becomes 0.
  const struct {
    int serverCount;
    size_t files;
    bool withArray;
    uint32_t fileCount;
  } rows[] = {{5, 2, true, 2},  {2, 2, true, 2},   {0, 3, true, 3},
              {3, 0, false, 3}, {-4, 0, false, 0}, {0, 0, false, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.serverCount);
    Quorlen::KeyInfo record;
    record.file_number = row.serverCount;
    for (size_t i = 0; i < row.files; ++i)
      record.files.push_back({L"f" + std::to_wstring(i), 10 * (i + 1), 0});
    Quorlen::KeyInfoStore store(record);
    const KeyInfoView* view = store.view();
    EXPECT_EQ(view->files != nullptr, row.withArray);
    EXPECT_EQ(view->fileCount, row.fileCount);
    // What a reader that walks the count sees.
    uint64_t sum = 0;
    if (view->files)
      for (uint32_t i = 0; i < view->fileCount; ++i) sum += view->files[i].size;
    // The files are 10, 20, 30 and so on, so n of them add up to 10 * n * (n + 1) / 2. Three files
    // give 60.
    EXPECT_EQ(sum, row.withArray ? 10 * row.files * (row.files + 1) / 2 : 0);
  }
}

// A key query whose API reply names more files than its relay lists.
TEST(KeyInfoView, ReplyThatDisagreesWithItsFileList) {
  engineSetApiKey("test-key");
  ScriptedServer server;
  // The reply claims 7 files and 999 bytes and points to the relay path on this same server, whose
  // list has two files of 10 and 20 bytes. The view must follow the list: 2 files and 30 bytes.
  server.reply("/api/v1/key/relay/query/k",
               Reply::json(200, R"({"key":"k","mode":"upload","file_number":7,"file_size":999,)"
                                R"("server":")" +
                                    server.url("/relay/") + R"("})"));
  server.reply("/relay/query",
               Reply::json(200, R"({"state":"query","file":[{"name":"a","size":10},)"
                                R"({"name":"b","size":20}]})"));
  AuthToken* record = authTokenCreateWithDevice("dev", "pw");
  OptionValue* option = optionCreate();
  optionSetValue(option, OPTION_API_URL, server.url("/api/v1/").c_str());
  TaskHandle* query = taskCreateQueryKeyInfo(L"k");
  taskSetOption(query, option);
  taskSetAuth(query, record);
  // The record's device signs in first.
  server.reply("/api/v1/auth/device", Reply::json(200, R"({"access_token":"tok"})"));
  server.reply("/api/v1/device/update", Reply::json(200, "{}"));
  TaskEvents events;
  ASSERT_EQ(runFlat(query, events), QUORLEN_DETAILED_STATE_FINISHED_SUCCESS)
      << testing::PrintToString(server.paths());
  void* out = nullptr;
  ASSERT_TRUE(taskGetValue(query, 14, &out));
  const auto* view = static_cast<const KeyInfoView*>(out);
  ASSERT_NE(view->files, nullptr);
  ASSERT_EQ(view->fileCount, 2u);
  EXPECT_EQ(utf8(view->files[1].path), "b");
  EXPECT_EQ(view->totalSize, 30u);
  // The view is not read after this point. The task goes before the option and the record it was
  // given.
  taskDestroy(query);
  optionDestroy(option);
  authTokenDestroy(record);
}

}  // namespace
