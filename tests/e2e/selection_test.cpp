// What the receiver takes and where it puts it: a selection of the files by
// names and by pattern, free names next to existing files, names from the
// network that point outside the receiving folder, and the refusals of both
// sides.
#include <set>
#include <string>
#include <vector>

#include "EndToEnd.h"
#include "util/Json.h"

namespace QuorlenTest {
namespace {

namespace fs = std::filesystem;

class Selection : public EndToEnd {
 protected:
  // An upload through the relay, so that several downloads can take the key.
  std::string uploadSet() {
    writeSeededFile(dir / "src/set/a.txt", 1000, 11);
    writeSeededFile(dir / "src/set/b.txt", 2000, 12);
    writeSeededFile(dir / "src/set/c.jpg", 3000, 13);
    writeSeededFile(dir / "src/set/sub/d.jpg", 4000, 14);
    upload = startUpload({dir / "src/set"}, {"--mode", "upload"});
    const std::string key = keyOf(*upload);
    expectFinished(*upload, "FINISHED_SUCCESS");
    return key;
  }

  std::string source(const std::string& name) { return sha256OfFile(dir / "src" / name); }

  std::unique_ptr<DriverProcess> upload;
};

struct SelectionRow {
  const char* what;
  std::vector<std::string> options;
  std::set<std::string> received;
};

TEST_F(Selection, ByNamesByPatternAndBoth) {
  const std::string key = uploadSet();
  const SelectionRow rows[] = {
      {"names", {"--name", "set/a.txt", "--name", "set/sub/d.jpg"}, {"set/a.txt", "set/sub/d.jpg"}},
      {"pattern", {"--pattern", R"(.*\.jpg)"}, {"set/c.jpg", "set/sub/d.jpg"}},
      {"both", {"--name", "set/a.txt", "--pattern", "set/sub/.*"}, {"set/a.txt", "set/sub/d.jpg"}},
      // A pattern matches whole names only.
      {"whole names", {"--pattern", "set/b"}, {}},
  };
  for (const SelectionRow& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path folder = dir / (std::string("dst-") + row.what);
    auto download = startDownload(key, folder, row.options);
    expectFinished(*download, "FINISHED_SUCCESS");
    std::set<std::string> got;
    if (fs::exists(folder))
      for (const auto& [name, hash] : hashTree(folder)) {
        got.insert(name);
        EXPECT_EQ(hash, source(name)) << name;
      }
    EXPECT_EQ(got, row.received);
    // The file list still names every file; the others are excluded.
    const Json::Value result = download->result();
    ASSERT_EQ(result["files"].size(), 4u) << download->diagnostics();
    for (const Json::Value& f : result["files"])
      EXPECT_EQ(f["excluded"].asBool(), !row.received.count(f["name"].asString()))
          << f["name"].asString();
  }
}

TEST_F(Selection, ExistingFilesGetFreeNamesOrAreKept) {
  const std::string key = uploadSet();
  const fs::path folder = dir / "dst";
  writeFile(folder / "set/a.txt", "mine");      // other size: the new one gets a free name
  writeFile(folder / "set/b.txt", "mine too");  // ...and so does this one, past b(1).txt
  writeFile(folder / "set/b(1).txt", "taken");
  writeSeededFile(folder / "set/c.jpg", 3000, 99);  // same size: taken as already received
  const auto before = hashTree(folder);

  auto download = startDownload(key, folder);
  expectFinished(*download, "FINISHED_SUCCESS");
  const auto after = hashTree(folder);
  const std::map<std::string, std::string> expected = {
      {"set/a.txt", before.at("set/a.txt")},     {"set/a(1).txt", source("set/a.txt")},
      {"set/b.txt", before.at("set/b.txt")},     {"set/b(1).txt", before.at("set/b(1).txt")},
      {"set/b(2).txt", source("set/b.txt")},     {"set/c.jpg", before.at("set/c.jpg")},
      {"set/sub/d.jpg", source("set/sub/d.jpg")}};
  EXPECT_EQ(after, expected);

  // Without rename on conflict the received files take the names as sent.
  const fs::path other = dir / "dst-overwrite";
  writeFile(other / "set/a.txt", "mine");
  auto overwrite = startDownload(key, other, {"--rename", "0"});
  expectFinished(*overwrite, "FINISHED_SUCCESS");
  EXPECT_EQ(sha256OfFile(other / "set/a.txt"), source("set/a.txt"));
  EXPECT_FALSE(fs::exists(other / "set/a(1).txt"));
}

// File names that the relay server hands out: none of them may make the
// receiver touch anything outside its folder; the harmless ones arrive, and
// the run reports each refused file and does not end as a success.
TEST_F(Selection, HostileNamesNeverLeaveTheReceivingFolder) {
  const fs::path box = dir / "box";
  const fs::path folder = box / "dst";
  fs::create_directories(box / "outside");
  fs::create_directories(folder);
  fs::create_directory_symlink(box / "outside", folder / "link");
  const std::string absolute = (box / "absolute.txt").string();
  const std::vector<std::string> names = {"../escape.txt",         absolute,
                                          "sub/../../escape2.txt", "..",
                                          "back\\..\\slash.txt",   std::string("nul\0../x.txt", 12),
                                          "link/through.txt",      "ok.txt",
                                          "inner/ok2.txt"};

  Json::Value record;
  record["mode"] = "upload";
  record["device_id"] = "dev-elsewhere";
  for (const std::string& n : names) {
    Json::Value f;
    f["name"] = n;
    f["size"] = 5;
    record["files"].append(f);
  }
  const std::string key = standin.control("POST", "keys", record)["key"].asString();
  for (size_t i = 0; i < names.size(); ++i) {
    const HttpReply r = httpRequest(
        "PUT", standin.baseUrl() + "_control/relay-data/" + key + "/" + std::to_string(i),
        "bad" + std::to_string(i % 10) + "!");
    ASSERT_EQ(r.status, 200);
  }

  auto download = startDownload(key, folder);
  expectFinished(*download, "FINISHED_ERROR");
  EXPECT_EQ(download->result()["files"].size(), names.size()) << "every name reached the engine";
  // A name that breaks the rules, and one whose way leads through a link.
  std::multiset<std::string> refused;
  for (const std::string code : {"ERROR_FILE_WRONG_PROTOCOL", "ERROR_FILE_NO_DOWNLOAD_PATH"})
    for (const DriverEvent& e : download->eventsNamed(code))
      refused.insert(code + " " + e.param["name"].asString());
  std::multiset<std::string> expectedRefused = {"ERROR_FILE_NO_DOWNLOAD_PATH link/through.txt"};
  for (size_t i = 0; i < 6; ++i) expectedRefused.insert("ERROR_FILE_WRONG_PROTOCOL " + names[i]);
  EXPECT_EQ(refused, expectedRefused) << download->diagnostics();
  std::string lastStep;
  for (const Json::Value& r : standin.requests("/relay/recv")) {
    Json::Value body;
    ASSERT_TRUE(Quorlen::jsonParse(r["body"].asString(), body));
    lastStep = body["state"].asString();
  }
  EXPECT_EQ(lastStep, "fail") << "the relay server must not hear that all arrived";
  EXPECT_EQ(readFile(folder / "ok.txt"), "bad7!");
  EXPECT_EQ(readFile(folder / "inner/ok2.txt"), "bad8!");
  EXPECT_TRUE(fs::is_empty(box / "outside")) << "a file went through the link";
  EXPECT_FALSE(fs::exists(absolute));
  for (const auto& [name, size] : listTree(box)) {
    EXPECT_TRUE(name.rfind("dst/", 0) == 0 || name == "outside/") << name << " is outside";
  }
  for (const auto& [name, size] : listTree(dir.path()))
    EXPECT_EQ(name.find("escape"), std::string::npos) << name;
}

TEST_F(Selection, AnUnknownKeyIsReported) {
  auto download = startDownload("999999", dir / "dst");
  expectFinished(*download, "FINISHED_ERROR");
  EXPECT_EQ(download->eventsNamed("ERROR_NO_EXIST_KEY").size(), 1u) << download->diagnostics();
  EXPECT_EQ(standin.requests("/api/v1/key/search/").size(), 1u);
  EXPECT_EQ(standin.requests("/relay/").size(), 0u);
  EXPECT_FALSE(fs::exists(dir / "dst/999999"));
}

TEST_F(Selection, AMissingFileStopsTheUploadBeforeItsKey) {
  writeFile(dir / "src/here.txt", "here");
  auto upload = startUpload({dir / "src/here.txt", dir / "src/not here.txt"});
  expectFinished(*upload, "FINISHED_ERROR");
  EXPECT_EQ(upload->eventsNamed("ERROR_NO_EXIST_FILE").size(), 1u) << upload->diagnostics();
  EXPECT_EQ(standin.requests("/api/v1/key/").size(), 0u);
}

TEST_F(Selection, AFolderThatCannotBeMadeStopsTheDownloadBeforeItsKey) {
  const std::string key = uploadSet();
  writeFile(dir / "plain file", "not a folder");
  auto download = startDownload(key, dir / "plain file" / "dst");
  expectFinished(*download, "FINISHED_ERROR");
  EXPECT_EQ(download->eventsNamed("ERROR_FILE_NO_DOWNLOAD_PATH").size(), 1u)
      << download->diagnostics();
  EXPECT_EQ(standin.requests("/api/v1/key/search/").size(), 0u);
  EXPECT_EQ(standin.requests("/relay/recv").size(), 0u);
}

}  // namespace
}  // namespace QuorlenTest
