// The frame of the transfer tests through the flat interface: the stand-in
// service, an uploading and a receiving device (one credential record each)
// in this process, and a fresh folder.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FlatTestUtil.h"
#include "Standin.h"
#include "TempDir.h"
#include "flat/FlatInterface.h"

namespace QuorlenTest {

class FlatTransferTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A new option for the stand-in, kept until the end of the test.
  OptionValue* option();
  // Starts the upload on the uploading device; the key it reports, empty when
  // none came in time.
  std::wstring startUpload(TaskHandle* upload, OptionValue* option, TaskEvents& events);
  // Runs a download of `key` on the receiving device to its end; the public
  // detail of its FINISHED event.
  int runDownload(TaskHandle* download, OptionValue* option, TaskEvents& events);
  // Waits for the end of a started task; the public detail of its FINISHED event.
  int finish(TaskHandle* task, TaskEvents& events);

  // An upload and a download of its key, both run to their ends.
  struct Transfer {
    std::wstring key;  // empty when the upload reported none
    TaskHandle* download = nullptr;
    int uploadFinished = 0;  // the public details of their FINISHED events
    int downloadFinished = 0;
  };
  Transfer transfer(TaskHandle* upload, OptionValue* up, OptionValue* down);
  // A new option that receives into the folder below the test's folder.
  OptionValue* receivingOption(const std::string& folder);
  // The handle stays until the end of the test.
  TaskHandle* keep(TaskHandle* task);

  Standin standin;
  TempDir dir;
  AuthToken* uploader = nullptr;
  AuthToken* receiver = nullptr;

 private:
  std::vector<TaskHandle*> tasks_;
  std::vector<OptionValue*> options_;
};

}  // namespace QuorlenTest
