// Sends files and folders of this device, and data that the host supplies as
// streams, to whoever receives the key. The key step creates a new key on the
// API server ("key/create"), or gives an existing key a new file list
// ("key/update/<key>"); the mode decides the road: direct, through the relay
// server, or both at once.
//
// The file list is built once, at the first key step: every given path in
// order (a folder walked recursively, its files sorted, every name starting
// with the folder's own name), then the stream entries; names that repeat get
// "-1", "-2", ... before their extension. Only files that the walk of a given
// path finds, or that were given, are ever read; names go out as they are.
//
// Threads: besides those of TransferTask, one thumbnail thread uploads the
// key's picture after the key step; wait() and the destructor join it. A
// hybrid upload races its two roads: the worker runs the race while the relay
// channel's and the direct channel's transfers run on a thread each, which the
// race joins before it returns.
#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "transfer/TransferTask.h"
#include "transfer/UploadStreamEntry.h"

namespace Quorlen {

class UploadTask : public TransferTask {
 public:
  using Option = UploadTaskOption;

  enum UploadDetailedState {
    ERROR_NO_REQUEST = (ERROR << 8) | 20,     // 532: the relay server said "no_request"
    ERROR_NO_EXIST_FILE = (ERROR << 8) | 21,  // 533: a file to send does not exist
  };
  enum UploadValue {
    VALUE_LINK = 4096,          // std::string
    VALUE_CREATED_TIME = 4097,  // int, seconds since 1970
    VALUE_LIFETIME = 4098,      // int, seconds
  };

  // An empty key asks for a new key; any other updates that key. `mode` is a
  // TransferTask::Mode.
  UploadTask(const std::vector<std::wstring>& paths,
             const std::vector<UploadStreamEntry>& streamEntries, int mode,
             const std::vector<uint8_t>& thumbnail, const std::wstring& key);
  ~UploadTask() override;

  /* 0 */ const char* getDetailedStateName(int code) override;
  /* 1 */ std::any getValue(int key) override;
  /* 2 */ const void* getValuePointer(int key) override;
  /* 3 */ void setOption(BaseTask::Option& option) override;
  /* 7 */ void wait() override;
  /* 18 */ const char* getTaskName() override;

 protected:
  /* 19 */ void reportAnalytics(int state, int detail) override;
  /* 20 */ int requestKey() override;
  /* 21 */ std::string requestMode(TransferInfo* channel, const char* step) override;
  // Both roads at once. The direct road wins whenever it succeeds, and the
  // relay road is then cancelled; a relay road that succeeds first gives the
  // direct road 3.001 s to get a transport, or cancels it. While the direct
  // road runs a pass the relay road is held to 102400 bytes per second.
  /* 23 */ bool runHybrid(TransferInfo* relay, TransferInfo* direct) override;
  /* 24 */ std::string getModeRequestUrl() override;
  /* 25 */ bool transferFile(Transfer* transport, const std::string& url, FileState* file,
                             uint64_t start) override;

  // The file list's sources, in the order the key step adds them to `list`.
  static void addPaths(const std::vector<std::wstring>& sources, std::vector<FileState*>& list);
  static void addStreamEntries(const std::vector<UploadStreamEntry>& entries,
                               std::vector<FileState*>& list);
  static void makeUniqueNames(std::vector<FileState*>& list);

 private:
  // The key request's body; false (after posting ERROR_NO_EXIST_FILE) when a
  // file on disk is missing.
  bool makeKeyBody(Json::Value& body);

  std::vector<std::wstring> paths;
  std::vector<UploadStreamEntry> streamEntries;
  int timeout = 0;
  int secure = 0;
  std::string region;
  bool watch = false;
  std::string link;
  int createdTime = 0;
  int lifetime = 0;  // expiresTime - createdTime
  std::vector<uint8_t> thumbnail;
  std::thread thumbnailThread;
};

}  // namespace Quorlen
