// Two engines in two processes, each a host written in C that reaches the
// engine through the flat interface's header alone: one uploads a folder, the
// other downloads its key, directly and through the relay.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "DriverProcess.h"
#include "FileTree.h"
#include "Standin.h"
#include "TempDir.h"

using namespace QuorlenTest;
using namespace std::chrono_literals;

namespace {

constexpr int kPreparing = 3, kTransferring = 4, kFinished = 1;
// kSuccess has the same value as kFinished, but it is compared with an event's detail while
// kFinished is compared with its state.
constexpr int kKey = 12, kFileList = 15, kSuccess = 1;

// What a host's listener received, checked against the files that were sent.
void expectEventsOfATransfer(const DriverProcess& driver,
                             const std::map<std::string, uint64_t>& sizes) {
  SCOPED_TRACE(driver.diagnostics());
  const std::vector<DriverEvent> events = driver.events();
  // front() and back() below are undefined on an empty vector, so the helper returns here when
  // nothing was received.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().state, kPreparing);
  EXPECT_EQ(events.back().state, kFinished);
  EXPECT_EQ(events.back().detail, kSuccess);
  bool keySeen = false, listSeen = false;
  int finished = 0;
  std::map<std::string, uint64_t> completed;
  for (const DriverEvent& e : events) {
    if (e.state == kFinished) ++finished;
    if (e.detail == kKey) {
      keySeen = true;
      EXPECT_FALSE(e.param["key"].asString().empty());
    }
    if (e.detail == kFileList) {
      EXPECT_TRUE(keySeen) << "the file list came before the key";
      listSeen = true;
      std::map<std::string, uint64_t> listed;
      for (const Json::Value& f : e.param["files"])
        listed[f["name"].asString()] = f["size"].asUInt64();
      EXPECT_EQ(listed, sizes);
    }
    if (e.state == kTransferring) {
      EXPECT_TRUE(listSeen) << "progress came before the file list";
      const std::string name = e.param["name"].asString();
      ASSERT_TRUE(sizes.count(name)) << name;
      EXPECT_EQ(e.param["size"].asUInt64(), sizes.at(name));
      EXPECT_LE(e.param["sent"].asUInt64(), sizes.at(name));
      EXPECT_FALSE(e.param["excluded"].asBool());
      // Keeps the highest value seen, starting from the 0 that operator[] inserts, so repeated
      // events do no harm. A file without any progress event stays absent and fails the comparison
      // with sizes.
      completed[name] = std::max(completed[name], e.param["sent"].asUInt64());
    }
  }
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(completed, sizes) << "each file's progress reaches its size";
}

class TwoProcesses : public testing::TestWithParam<int> {
 protected:
  std::unique_ptr<DriverProcess> start(const std::string& what, std::vector<std::string> args) {
    // The inserted words go before the caller's, giving for example: upload --api URL --log --mode
    // 0 --path FOLDER.
    args.insert(args.begin(), {what, "--api", standin.apiUrl(), "--log"});
    return std::make_unique<DriverProcess>(QUORLEN_FLAT_DRIVER, args,
                                           (dir / (what + ".log")).string());
  }

  Standin standin;
  TempDir dir;
};

TEST_P(TwoProcesses, FolderUploadedAndDownloaded) {
  writeSeededFile(dir / "send/album/a.bin", 3000000, 1);
  writeSeededFile(dir / "send/album/sub/b \xc3\xa9.txt", 10, 2);
  writeSeededFile(dir / "send/album/c.bin", 70001, 3);
  // The expected names begin with the uploaded folder's own name, album, although the path given
  // to the upload already ends in it.
  const std::map<std::string, uint64_t> sizes = {
      {"album/a.bin", 3000000}, {"album/c.bin", 70001}, {"album/sub/b \xc3\xa9.txt", 10}};

  auto upload = start(
      "upload", {"--mode", std::to_string(GetParam()), "--path", (dir / "send/album").string()});
  std::string key;
  // The predicate also stores the key as it matches, so key is filled only when this wait
  // succeeds.
  ASSERT_TRUE(upload->waitForEvent(
      [&](const DriverEvent& e) {
        if (e.detail != kKey) return false;
        key = e.param["key"].asString();
        return true;
      },
      30s))
      << upload->diagnostics();
  auto download = start("download", {"--key", key, "--folder", (dir / "received").string()});

  EXPECT_EQ(download->wait(180s), 0) << download->diagnostics();
  EXPECT_EQ(upload->wait(180s), 0) << upload->diagnostics();
  for (DriverProcess* side : {upload.get(), download.get()}) {
    EXPECT_EQ(side->resultName(), "QUORLEN_DETAILED_STATE_FINISHED_SUCCESS");
    EXPECT_EQ(side->result()["key"].asString(), key);
    EXPECT_EQ(side->result()["files"].size(), 3u);
    expectEventsOfATransfer(*side, sizes);
  }
  EXPECT_EQ(upload->result()["link"].asString(), standin.baseUrl() + "l/" + key);
  EXPECT_EQ(hashTree(dir / "received/album"), hashTree(dir / "send/album"));
  // Counts the whole target folder, so a stray file beside album is noticed too.
  EXPECT_EQ(hashTree(dir / "received").size(), 3u);
}

// Mode 0 is direct, mode 1 through the relay.
INSTANTIATE_TEST_SUITE_P(Modes, TwoProcesses, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int>& info) {
                           return info.param == 0 ? std::string("direct") : std::string("relay");
                         });

}  // namespace
