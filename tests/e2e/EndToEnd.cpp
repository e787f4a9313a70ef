#include "EndToEnd.h"

#include <set>

#include "util/Json.h"

namespace QuorlenTest {

namespace fs = std::filesystem;

uint64_t largeFileBytes() { return QUORLEN_E2E_LARGE_FILE_BYTES; }

void EndToEnd::configure(const std::string& config) {
  Json::Value body;
  // A fatal assertion leaves only this helper, so the calling test goes on with the failure
  // recorded.
  ASSERT_TRUE(Quorlen::jsonParse(config, body)) << config;
  standin.control("POST", "config", body);
}

std::string EndToEnd::nextLog(const std::string& what) {
  return (dir / (what + "-" + std::to_string(++logs_) + ".log")).string();
}

std::unique_ptr<DriverProcess> EndToEnd::startUpload(const std::vector<fs::path>& paths,
                                                     const std::vector<std::string>& options) {
  std::vector<std::string> args = {"upload", "--api", standin.apiUrl(), "--log"};
  for (const fs::path& p : paths) {
    args.push_back("--path");
    args.push_back(p.string());
  }
  args.insert(args.end(), options.begin(), options.end());
  return std::make_unique<DriverProcess>(args, nextLog("upload"));
}

std::unique_ptr<DriverProcess> EndToEnd::startDownload(const std::string& key,
                                                       const fs::path& folder,
                                                       const std::vector<std::string>& options) {
  std::vector<std::string> args = {"download", "--api", standin.apiUrl(), "--log",
                                   "--key",    key,       "--folder",       folder.string()};
  args.insert(args.end(), options.begin(), options.end());
  return std::make_unique<DriverProcess>(args, nextLog("download"));
}

std::string EndToEnd::keyOf(DriverProcess& upload) {
  const std::string key = upload.waitForKey(std::chrono::seconds(30));
  // ASSERT needs a void function, so a missing key is recorded and returned empty; callers must
  // check it before they go on.
  EXPECT_FALSE(key.empty()) << upload.diagnostics();
  return key;
}

void EndToEnd::expectFinished(DriverProcess& driver, const std::string& finished,
                              std::chrono::seconds timeout) {
  const int status = driver.wait(timeout);
  const int expected = finished == "FINISHED_SUCCESS" ? 0 : finished == "FINISHED_CANCEL" ? 2 : 1;
  EXPECT_EQ(driver.resultName(), finished) << driver.diagnostics();
  EXPECT_EQ(status, expected) << driver.diagnostics();
}

void EndToEnd::expectReceivedAsSent(const DriverProcess& upload, const fs::path& folder) {
  const Json::Value files = upload.result()["files"];
  ASSERT_TRUE(files.isArray()) << upload.diagnostics();
  std::set<std::string> names;
  for (const Json::Value& f : files) {
    const std::string name = f["name"].asString();
    names.insert(name);
    // Without the check for an empty hash, an unreadable source and a missing arrival could
    // compare as equal.
    const std::string sent = sha256OfFile(f["path"].asString());
    ASSERT_FALSE(sent.empty()) << "cannot read the source of " << name;
    EXPECT_EQ(sha256OfFile(folder / name), sent) << name << " arrived with other bytes";
  }
  for (const auto& [name, hash] : hashTree(folder))
    EXPECT_TRUE(names.count(name)) << "the receiving folder holds " << name << ", which was not sent";
}

bool EndToEnd::waitForBytes(DriverProcess& driver, uint64_t bytes, std::chrono::seconds timeout) {
  // Progress comes in jumps, hence at least `bytes` and not exactly that many.
  return driver.waitForEvent(
      [&](const DriverEvent& e) {
        return e.state == 100 && e.param["sent"].asUInt64() >= bytes;
      },
      timeout);
}

}  // namespace QuorlenTest
