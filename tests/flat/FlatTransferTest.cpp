#include "FlatTransferTest.h"

#include <chrono>

#include "util/Text.h"

namespace QuorlenTest {

void FlatTransferTest::SetUp() {
  engineSetApiKey(Standin::apiKey());
  uploader = authTokenCreate();
  receiver = authTokenCreate();
}

void FlatTransferTest::TearDown() {
  for (TaskHandle* task : tasks_) taskDestroy(task);
  for (OptionValue* option : options_) optionDestroy(option);
  authTokenDestroy(uploader);
  authTokenDestroy(receiver);
}

OptionValue* FlatTransferTest::option() {
  options_.push_back(standinOption(standin));
  return options_.back();
}

TaskHandle* FlatTransferTest::keep(TaskHandle* task) {
  tasks_.push_back(task);
  return task;
}

std::wstring FlatTransferTest::startUpload(TaskHandle* upload, OptionValue* option,
                                           TaskEvents& events) {
  keep(upload);
  taskSetOption(upload, option);
  taskSetAuth(upload, uploader);
  listenFlat(upload, events);
  taskStart(upload);
  if (!events.waitForDetail(QUORLEN_DETAILED_STATE_PREPARING_UPDATED_KEY, std::chrono::seconds(30)))
    return std::wstring();
  const auto keys = events.withDetail(QUORLEN_DETAILED_STATE_PREPARING_UPDATED_KEY);
  return keys.empty() ? std::wstring() : Quorlen::fromUtf8(keys[0].text);
}

int FlatTransferTest::runDownload(TaskHandle* download, OptionValue* option, TaskEvents& events) {
  keep(download);
  taskSetOption(download, option);
  taskSetAuth(download, receiver);
  return runFlat(download, events, std::chrono::seconds(120));
}

int FlatTransferTest::finish(TaskHandle* task, TaskEvents& events) {
  if (!events.waitForFinished(std::chrono::seconds(120))) taskCancel(task);
  taskWait(task);
  return events.finished();
}

FlatTransferTest::Transfer FlatTransferTest::transfer(TaskHandle* upload, OptionValue* up,
                                                      OptionValue* down) {
  Transfer out;
  TaskEvents upEvents(describeFlatEvent);
  out.key = startUpload(upload, up, upEvents);
  if (!out.key.empty()) {
    out.download = taskCreateDownload(out.key.c_str(), L"");
    TaskEvents downEvents(describeFlatEvent);
    out.downloadFinished = runDownload(out.download, down, downEvents);
  }
  out.uploadFinished = finish(upload, upEvents);
  return out;
}

OptionValue* FlatTransferTest::receivingOption(const std::string& folder) {
  OptionValue* receiving = option();
  const std::wstring path = dir.wide(folder);
  optionSetValue(receiving, OPTION_DOWNLOAD_PATH, path.c_str());
  return receiving;
}

}  // namespace QuorlenTest
