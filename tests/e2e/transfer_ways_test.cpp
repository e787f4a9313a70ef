// A folder tree goes from one engine to another by each of the three ways
// that data can move, with the single and the parallel transports, and
// arrives byte for byte.
#include <set>
#include <sstream>
#include <string>
#include <tuple>

#include "EndToEnd.h"
#include "util/Json.h"

namespace QuorlenTest {
namespace {

namespace fs = std::filesystem;

struct Way {
  const char* name;
  const char* mode;          // of the upload's key
  const char* directWay;     // how the stand-in arranges a direct key
  // The way each side's finished transfer reports in its analytics.
  const char* uploaderWay;
  const char* receiverWay;
};

const Way kWays[] = {
    {"relay", "upload", "uploader_passive", "transfer_mode_server", "transfer_mode_server"},
    {"uploader_passive", "direct", "uploader_passive", "transfer_mode_passive",
     "transfer_mode_active"},
    {"receiver_passive", "direct", "receiver_passive", "transfer_mode_active",
     "transfer_mode_passive"},
};

// The keys of the "transfer_success" analytics lines of a driver.
std::set<std::string> successKeys(const DriverProcess& driver) {
  std::set<std::string> keys;
  for (const std::string& line : driver.lines()) {
    std::istringstream words(line);
    std::string kind, task, event, key;
    if (words >> kind >> task >> event >> key && kind == "analytics" &&
        event == "transfer_success")
      keys.insert(key);
  }
  return keys;
}

// Keeps the names of the cases stable for CTest.
void PrintTo(const Way& way, std::ostream* out) { *out << way.name; }

class TransferWays : public EndToEnd, public testing::WithParamInterface<std::tuple<Way, bool>> {
 protected:
  // Two folders named Photos, an empty folder given on its own, a plain file;
  // nested folders, spaces, non-ASCII letters, a zero-byte and a large file.
  std::vector<fs::path> makeTree() {
    writeSeededFile(dir / "src/Photos/a.jpg", 70000, 1);
    writeSeededFile(dir / "src/Photos/2017/summer trip.jpg", 123457, 2);
    writeSeededFile(dir / "src/Photos/2017/Grüße – ß.txt", 333, 3);
    writeSeededFile(dir / "src/Photos/deep/er/est/zero.bin", 0, 4);
    writeSeededFile(dir / "src/Photos/big.bin", largeFileBytes(), 5);
    writeSeededFile(dir / "other/Photos/a.jpg", 80000, 6);
    writeSeededFile(dir / "other/Photos/b.jpg", 1, 7);
    fs::create_directories(dir / "src/Empty");
    writeSeededFile(dir / "src/loose file.txt", 4096, 8);
    return {dir / "src/Photos", dir / "other/Photos", dir / "src/Empty", dir / "src/loose file.txt"};
  }
};

TEST_P(TransferWays, TreeArrivesIdentical) {
  const auto& [way, parallel] = GetParam();
  configure(std::string(R"({"directWay":")") + way.directWay + R"("})");
  const std::vector<std::string> options = {"--parallel", parallel ? "1" : "0"};

  std::vector<std::string> uploadOptions = options;
  uploadOptions.insert(uploadOptions.end(), {"--mode", way.mode});
  auto upload = startUpload(makeTree(), uploadOptions);
  const std::string key = keyOf(*upload);
  ASSERT_FALSE(key.empty());
  auto download = startDownload(key, dir / "dst", options);
  expectFinished(*download, "FINISHED_SUCCESS");
  expectFinished(*upload, "FINISHED_SUCCESS");

  std::set<std::string> names;
  const Json::Value sent = upload->result();
  for (const Json::Value& f : sent["files"]) names.insert(f["name"].asString());
  const std::set<std::string> expected = {
      "Photos/2017/Grüße – ß.txt", "Photos/2017/summer trip.jpg", "Photos/a.jpg",
      "Photos/big.bin",            "Photos/deep/er/est/zero.bin", "Photos/a-1.jpg",
      "Photos/b.jpg",              "Empty/.empty",                "loose file.txt"};
  EXPECT_EQ(names, expected);
  expectReceivedAsSent(*upload, dir / "dst");
  EXPECT_TRUE(fs::is_regular_file(dir / "dst/Photos/deep/er/est/zero.bin"));

  // The data went the way the test asked for, and by no other.
  const std::set<std::string> kWayKeys = {"transfer_mode_server", "transfer_mode_passive",
                                          "transfer_mode_active"};
  for (const auto& [driver, expectedWay] :
       {std::pair<DriverProcess*, const char*>{upload.get(), way.uploaderWay},
        {download.get(), way.receiverWay}}) {
    std::set<std::string> ways;
    for (const std::string& key : successKeys(*driver))
      if (kWayKeys.count(key)) ways.insert(key);
    EXPECT_EQ(ways, std::set<std::string>{expectedWay}) << driver->diagnostics();
  }
  // Each side proposed the transport it was told to.
  for (const char* side : {"/relay/send", "/relay/recv"}) {
    const Json::Value requests = standin.requests(side);
    for (const Json::Value& r : requests) {
      Json::Value body;
      ASSERT_TRUE(Quorlen::jsonParse(r["body"].asString(), body));
      EXPECT_EQ(body["parallel_transfer"].asBool(), parallel) << side;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    AllWays, TransferWays, testing::Combine(testing::ValuesIn(kWays), testing::Bool()),
    [](const testing::TestParamInfo<TransferWays::ParamType>& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "_parallel" : "_single");
    });

}  // namespace
}  // namespace QuorlenTest
