// The frame of the end-to-end tests: the stand-in service and two engines in
// two processes of the test driver, all on 127.0.0.1 inside the test's own
// network namespace, with a fresh folder for the files of both sides.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "DriverProcess.h"
#include "FileTree.h"
#include "Standin.h"
#include "TempDir.h"

namespace QuorlenTest {

// The size of the "large" files of the tests: smaller under the sanitizers.
uint64_t largeFileBytes();

class EndToEnd : public testing::Test {
 protected:
  // Merges `config` (JSON text) into the stand-in's configuration.
  void configure(const std::string& config);

  std::unique_ptr<DriverProcess> startUpload(const std::vector<std::filesystem::path>& paths,
                                             const std::vector<std::string>& options = {});
  std::unique_ptr<DriverProcess> startDownload(const std::string& key,
                                               const std::filesystem::path& folder,
                                               const std::vector<std::string>& options = {});
  // The key that the upload reported; fails the test when none comes.
  std::string keyOf(DriverProcess& upload);

  // Waits for the end of the driver and checks how its task finished.
  void expectFinished(DriverProcess& driver, const std::string& finished,
                      std::chrono::seconds timeout = std::chrono::seconds(180));

  // Every file that the upload sent is in `folder` under its name, with the
  // same SHA-256 as its source, and nothing else is there.
  void expectReceivedAsSent(const DriverProcess& upload, const std::filesystem::path& folder);

  // Waits until an event of the driver shows at least `bytes` of a file moved.
  bool waitForBytes(DriverProcess& driver, uint64_t bytes,
                    std::chrono::seconds timeout = std::chrono::seconds(60));

  Standin standin;
  TempDir dir;

 private:
  std::string nextLog(const std::string& what);
  int logs_ = 0;
};

}  // namespace QuorlenTest
