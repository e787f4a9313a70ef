// A folder of a few thousand tiny files, some of them empty, in nested
// folders, goes from one engine to another by each way that data can move:
// every file arrives identical, and both sides report each file's start and
// end once before the task finishes.
#include <map>
#include <string>

#include "EndToEnd.h"

namespace QuorlenTest {
namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 3000;

struct Way {
  const char* name;
  const char* mode;       // of the upload's key
  const char* directWay;  // how the stand-in arranges a direct key
};
void PrintTo(const Way& way, std::ostream* out) { *out << way.name; }

const Way kWays[] = {
    {"relay", "upload", "uploader_passive"},
    {"uploader_passive", "direct", "uploader_passive"},
    {"receiver_passive", "direct", "receiver_passive"},
};

class ManyFiles : public EndToEnd, public testing::WithParamInterface<Way> {
 protected:
  // kFiles files of 0-64 bytes (every 65th empty) spread over three levels of
  // folders; returns the folder to upload.
  fs::path makeTree() {
    const fs::path root = dir / "src/Tree";
    for (int i = 0; i < kFiles; ++i) {
      const fs::path folder = root / ("d" + std::to_string(i % 7)) /
                              ("e" + std::to_string(i % 11)) / ("f" + std::to_string(i % 3));
      writeSeededFile(folder / ("file " + std::to_string(i) + ".txt"), i % 65,
                      static_cast<uint32_t>(i + 1));
    }
    return root;
  }

  // Each sent file starts once and ends once, its end after its start, and
  // the task's last event is FINISHED_SUCCESS.
  void expectEveryFileReported(const DriverProcess& driver, const Json::Value& sent) {
    std::map<std::string, int> starts, ends;
    std::map<std::string, size_t> startAt;
    const std::vector<DriverEvent> events = driver.events();
    for (size_t i = 0; i < events.size(); ++i) {
      const std::string name = events[i].param["name"].asString();
      if (events[i].name == "TRANSFERRING_START_NEW_FILE") {
        ++starts[name];
        startAt[name] = i;
      } else if (events[i].name == "TRANSFERRING_END_FILE") {
        ++ends[name];
        EXPECT_TRUE(startAt.count(name)) << name << " ended before it started";
      }
    }
    for (const Json::Value& f : sent) {
      const std::string name = f["name"].asString();
      EXPECT_EQ(starts[name], 1) << name << " started " << starts[name] << " times";
      EXPECT_EQ(ends[name], 1) << name << " ended " << ends[name] << " times";
    }
    EXPECT_EQ(starts.size(), sent.size());
    EXPECT_EQ(ends.size(), sent.size());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().name, "FINISHED_SUCCESS");
  }
};

TEST_P(ManyFiles, EveryFileArrivesAndIsReported) {
  const Way& way = GetParam();
  configure(std::string(R"({"directWay":")") + way.directWay + R"("})");
  const std::vector<std::string> options = {"--parallel", "1"};
  std::vector<std::string> uploadOptions = options;
  uploadOptions.insert(uploadOptions.end(), {"--mode", way.mode});

  auto upload = startUpload({makeTree()}, uploadOptions);
  const std::string key = keyOf(*upload);
  ASSERT_FALSE(key.empty());
  auto download = startDownload(key, dir / "dst", options);
  expectFinished(*download, "FINISHED_SUCCESS");
  expectFinished(*upload, "FINISHED_SUCCESS");

  const Json::Value sent = upload->result()["files"];
  ASSERT_EQ(sent.size(), static_cast<unsigned>(kFiles)) << upload->diagnostics();
  expectReceivedAsSent(*upload, dir / "dst");
  EXPECT_EQ(hashTree(dir / "dst").size(), static_cast<size_t>(kFiles));
  EXPECT_TRUE(fs::is_regular_file(dir / "dst/Tree/d0/e0/f0/file 0.txt"));
  EXPECT_EQ(fs::file_size(dir / "dst/Tree/d0/e0/f0/file 0.txt"), 0u);

  for (const DriverProcess* driver : {upload.get(), download.get()}) {
    SCOPED_TRACE(driver == upload.get() ? "uploader" : "receiver");
    expectEveryFileReported(*driver, sent);
  }
}

INSTANTIATE_TEST_SUITE_P(AllWays, ManyFiles, testing::ValuesIn(kWays),
                         [](const testing::TestParamInfo<Way>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace QuorlenTest
