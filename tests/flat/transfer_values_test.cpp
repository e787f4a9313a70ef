// The value channels of transfers that ran against the stand-in service, and
// the option object as an upload and a download take it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "FileTree.h"
#include "FlatTransferTest.h"
#include "util/Json.h"
#include "util/Text.h"

using namespace QuorlenTest;
namespace fs = std::filesystem;

namespace {

Json::Value keyRecord(Standin& standin, const std::string& key) {
  const Json::Value state = standin.control("GET", "state");
  for (const Json::Value& record : state["keys"])
    if (record["key"].asString() == key) return record;
  return Json::Value();
}

std::vector<std::string> namesOf(const FileStateListView* list) {
  std::vector<std::string> names;
  for (uint32_t i = 0; list && i < list->count; ++i) names.push_back(utf8(list->entries[i].name));
  return names;
}

class TransferValues : public FlatTransferTest {};

TEST_F(TransferValues, UploadAndDownloadChannels) {
  writeSeededFile(dir / "send/photos/a.jpg", 70000, 1);
  writeSeededFile(dir / "send/photos/b.jpg", 5000, 2);
  OptionValue* up = option();
  const int timeout = 1234;
  optionSetValue(up, OPTION_TIMEOUT, &timeout);
  const std::wstring folder = dir.wide("send/photos");
  const wchar_t* paths[] = {folder.c_str()};
  TaskHandle* upload = taskCreateUpload(paths, 1, nullptr, 0, 1, nullptr, 0, nullptr);
  const Transfer done = transfer(upload, up, receivingOption("received"));
  ASSERT_EQ(done.downloadFinished, QUORLEN_DETAILED_STATE_FINISHED_SUCCESS);
  ASSERT_EQ(done.uploadFinished, QUORLEN_DETAILED_STATE_FINISHED_SUCCESS);
  const std::wstring& key = done.key;
  TaskHandle* download = done.download;

  const Json::Value record = keyRecord(standin, Quorlen::toUtf8(key));
  ASSERT_TRUE(record.isObject());
  void* out = nullptr;
  ASSERT_TRUE(taskGetValue(upload, 0, &out));
  EXPECT_EQ(static_cast<const wchar_t*>(out), key);
  ASSERT_TRUE(taskGetValue(upload, 3, &out));
  const std::string link = static_cast<const char*>(out);
  EXPECT_EQ(link, standin.baseUrl() + "l/" + Quorlen::toUtf8(key));
  ASSERT_TRUE(taskGetValue(upload, 13, &out));
  EXPECT_EQ(static_cast<const char*>(out), link);
  ASSERT_TRUE(taskGetValue(upload, 4, &out));
  EXPECT_EQ(numberOf(out), record["expires_time"].asInt());
  ASSERT_TRUE(taskGetValue(upload, 15, &out));
  EXPECT_EQ(numberOf(out), record["created_time"].asInt());
  ASSERT_TRUE(taskGetValue(upload, 17, &out));
  EXPECT_EQ(numberOf(out), 1234);
  ASSERT_TRUE(taskGetValue(upload, 1, &out));
  EXPECT_EQ(namesOf(static_cast<const FileStateListView*>(out)),
            (std::vector<std::string>{"photos/a.jpg", "photos/b.jpg"}));
  const auto* sent = static_cast<const FileStateListView*>(out);
  EXPECT_EQ(sent->entries[0].size, 70000u);
  EXPECT_EQ(sent->entries[1].size, 5000u);
  // Taken when the file-list event was delivered: bytes may have moved by then
  // (the events reach the listener on a thread of their own), never more than
  // the file holds.
  EXPECT_LE(sent->entries[0].sent, 70000u);

  ASSERT_TRUE(taskGetValue(download, 0, &out));
  EXPECT_EQ(static_cast<const wchar_t*>(out), key);
  ASSERT_TRUE(taskGetValue(download, 1, &out));
  EXPECT_EQ(namesOf(static_cast<const FileStateListView*>(out)),
            (std::vector<std::string>{"photos/a.jpg", "photos/b.jpg"}));
  ASSERT_TRUE(taskGetValue(download, 2, &out));
  EXPECT_STREQ(static_cast<const char*>(out), authTokenGetDeviceId(uploader));
  out = &out;
  ASSERT_TRUE(taskGetValue(download, 13, &out));
  EXPECT_STREQ(static_cast<const char*>(out), "");
  for (int channel : {3, 4, 15, 17}) {
    out = &out;
    EXPECT_FALSE(taskGetValue(download, channel, &out)) << channel;
    EXPECT_EQ(out, &out);
  }
  EXPECT_EQ(sha256OfFile(dir / "received/photos/a.jpg"), sha256OfFile(dir / "send/photos/a.jpg"));
}

// A download whose key does not exist: ERROR 30, and channel 2 leaves the
// host's value as it was.
TEST_F(TransferValues, UnknownKeyLeavesThePeerAsItWas) {
  TaskHandle* download = taskCreateDownload(L"999999", L"");
  TaskEvents events(describeFlatEvent);
  EXPECT_EQ(runDownload(download, receivingOption("received"), events),
            QUORLEN_DETAILED_STATE_FINISHED_ERROR);
  EXPECT_EQ(events.withDetail(QUORLEN_DETAILED_STATE_ERROR_NO_EXIST_KEY).size(), 1u);
  for (void* before : {static_cast<void*>(nullptr), static_cast<void*>(&events)}) {
    void* out = before;
    EXPECT_TRUE(taskGetValue(download, 2, &out));
    EXPECT_EQ(out, before);
  }
  void* list = &list;
  EXPECT_TRUE(taskGetValue(download, 1, &list));
  EXPECT_EQ(list, nullptr);
}

// A fresh option: a download receives into "/tmp", renames on a conflict and
// keeps the sender's file time; an upload proposes no parallel transfer until
// key 7 says so.
TEST_F(TransferValues, FreshOptionOfUploadAndDownload) {
  const std::string name = "quorlen-flat-" + std::to_string(getpid()) + ".txt";
  writeFile(dir / name, "sent bytes");
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / name).c_str(), times, 0), 0);
  const fs::path existing = fs::path("/tmp") / name;
  const fs::path renamed =
      fs::path("/tmp") / ("quorlen-flat-" + std::to_string(getpid()) + "(1).txt");
  writeFile(existing, "already here");
  fs::remove(renamed);

  for (bool parallel : {false, true}) {
    SCOPED_TRACE(parallel);
    standin.control("DELETE", "requests");
    OptionValue* up = option();
    if (parallel) optionSetValue(up, OPTION_PARALLEL_TRANSFER, &parallel);
    const std::wstring path = dir.wide(name);
    const wchar_t* paths[] = {path.c_str()};
    TaskHandle* upload = taskCreateUpload(paths, 1, nullptr, 0, 1, nullptr, 0, nullptr);
    const Transfer done = transfer(upload, up, option());
    EXPECT_EQ(done.downloadFinished, QUORLEN_DETAILED_STATE_FINISHED_SUCCESS);
    EXPECT_EQ(done.uploadFinished, QUORLEN_DETAILED_STATE_FINISHED_SUCCESS);

    const Json::Value steps = standin.requests("/relay/send");
    ASSERT_FALSE(steps.empty());
    for (const Json::Value& step : steps) {
      Json::Value body;
      ASSERT_TRUE(Quorlen::jsonParse(step["body"].asString(), body));
      EXPECT_EQ(body["parallel_transfer"].asBool(), parallel) << body;
    }
    if (!parallel) {
      EXPECT_EQ(readFile(existing), "already here");
      EXPECT_EQ(readFile(renamed), "sent bytes");
      struct stat st;
      ASSERT_EQ(stat(renamed.c_str(), &st), 0);
      EXPECT_EQ(st.st_mtime, 1600000000);
      fs::remove(renamed);
    }
  }
  fs::remove(existing);
  fs::remove(fs::path("/tmp") / ("quorlen-flat-" + std::to_string(getpid()) + "(2).txt"));
  fs::remove(renamed);
}

}  // namespace
