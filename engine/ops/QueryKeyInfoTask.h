// Reads one key's details from the API server ("key/relay/query/<key>") and
// its file list from the relay server that the reply names (a "query" mode
// step).
//
// Threads: the worker makes and drops the relay channel; cancel() may come
// from any thread and reaches the channel under channelMutex, so that the
// channel's endless retries of a relay that cannot be reached end with the task.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ops/KeyStateNames.h"
#include "task/AuthBaseTask.h"
#include "task/KeyInfo.h"

namespace Quorlen {

class TransferInfo;

class QueryKeyInfoTask : public AuthBaseTask {
 public:
  enum DetailedState { ERROR_NO_EXIST_KEY = kErrorNoExistKey };
  enum Value { VALUE_KEY_INFO = 256 };  // KeyInfo

  // A null key counts as empty.
  explicit QueryKeyInfoTask(const wchar_t* key);
  ~QueryKeyInfoTask() override;

  /* 0 */ const char* getDetailedStateName(int code) override;
  /* 1 */ std::any getValue(int key) override;
  /* 2 */ const void* getValuePointer(int key) override;
  // Also stops the relay channel's step in flight.
  /* 8 */ void cancel() override;
  /* 18 */ const char* getTaskName() override { return "task_query_keyinfo"; }

 protected:
  /* 13 */ int performRequest() override;

 private:
  // The relay's file list for the key, by a "query" step to `server` + "query";
  // empty when the relay names no files or the step failed.
  std::vector<ModeFileEntry> queryRelayFiles(const std::string& server);

  std::wstring key;
  KeyInfo keyInfo;
  // The relay channel while a step runs; null otherwise. Guarded by channelMutex.
  std::unique_ptr<TransferInfo> channel;
  std::mutex channelMutex;
};

}  // namespace Quorlen
