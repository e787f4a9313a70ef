// The base of the operations that move files (upload, download, download of a
// shared link). Every run signs in, then: the derived class obtains or looks up
// the key, the mode steps negotiate the mode and the file list with the relay
// server that the key names, and the files move over the transport the reply
// chose, in passes, until the server says "complete" or the transfer gives up.
// Progress is reported per file as TRANSFERRING events.
//
// The task owns two channels: the server channel (through the relay server, or
// a direct connection that the relay server arranges) and the direct channel
// (a direct connection only, for the hybrid race). Single-channel transfers use
// mainChannel.
//
// Threads: the owner's thread constructs, configures, cancels, reads values
// and destroys; the worker runs the transfer (in the hybrid race two channel
// threads run transferOn at once); the transports' threads call
// onTransferEvent. `files`, the FileStates and `urlMap` are shared by all of
// them and guarded by fileMutex, which is never held while an event is posted
// or a slot of a derived class runs.
//
// The list goes to the listener with the file-list event, and the listener
// reads it and its FileStates without a lock. So the files are made, named
// and prepared only until the first "transfer" reply (the file-list event
// follows it); from then on `files` never grows or shrinks, and no field that
// the listener shows changes but `sent`. A later mode reply, of either
// channel, is matched against the list instead: an entry that names the file
// as before (same name, same size) gets its URL, any other is left out of
// the passes. So in the hybrid race one road's reply never renames, resizes
// or reorders what the other road moves.
//
// `sent` is what is known at the other side by any road. Each channel also
// keeps how far its own transports moved each file: its stall count and its
// "complete" go by that alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "task/AuthBaseTask.h"
#include "task/ModeFileEntry.h"
#include "transfer/Transfer.h"
#include "transfer/TransferInfo.h"
#include "transfer/TransferNames.h"

namespace Quorlen {

class TransferTask : public AuthBaseTask {
 public:
  using Option = TransferTaskOption;

  // How the key was created; the same numbers are a key record's "mode".
  enum Mode {
    MODE_NONE = 0,    // no mode sent with the key; a download's value before its key lookup
    MODE_DIRECT = 1,  // "direct"
    MODE_UPLOAD = 2,  // "upload": through the relay server
    MODE_HYBRID = 3,  // "hybrid": the relay and the direct channel race
  };

  enum TransferDetailedState {
    ERROR_FILE_NETWORK = (ERROR << 8) | 10,          // name only
    ERROR_FILE_WRONG_PROTOCOL = (ERROR << 8) | 11,   // name only
    ERROR_FILE_BY_PEER = (ERROR << 8) | 12,          // the relay server says the peer failed
    PREPARING_REQUEST_KEY = (PREPARING << 8) | 10,   // param null
    PREPARING_UPDATED_KEY = (PREPARING << 8) | 11,   // param: &key (std::wstring*)
    PREPARING_REQUEST_MODE = (PREPARING << 8) | 12,  // param null
    PREPARING_UPDATED_MODE = (PREPARING << 8) | 13,  // param null
    // Once per task; param: &files (std::vector<FileState*>*)
    PREPARING_UPDATED_FILE_LIST = (PREPARING << 8) | 14,
    PREPARING_WAIT_NETWORK = (PREPARING << 8) | 15,  // name only
    // Every TRANSFERRING event carries the file's FileState* as its param.
    TRANSFERRING_ACTIVE = (TRANSFERRING << 8) | 1,          // progress, active transport
    TRANSFERRING_PASSIVE = (TRANSFERRING << 8) | 2,         // progress, passive transport
    TRANSFERRING_SERVER = (TRANSFERRING << 8) | 3,          // progress through the relay server
    TRANSFERRING_START_NEW_FILE = (TRANSFERRING << 8) | 4,  // first start of a file
    TRANSFERRING_END_FILE = (TRANSFERRING << 8) | 5,        // a request ended with all the bytes
    TRANSFERRING_RESUME = (TRANSFERRING << 8) | 6,          // a later start of a file
    TRANSFERRING_PAUSE = (TRANSFERRING << 8) | 7,           // a request ended before the file's end
  };

  enum Value {
    VALUE_KEY = 256,             // std::wstring
    VALUE_FILES = 257,           // std::vector<FileState*>, the FileStates stay the task's
    VALUE_PEER_DEVICE_ID = 258,  // std::string
    VALUE_EXPIRES_TIME = 259,    // int, seconds since 1970
    VALUE_MODE = 260,            // Mode
  };

  // One file of the transfer. The listener reads it on the dispatcher thread
  // while transports update `sent`; name, fullPath, size, excluded and time
  // change only while the task prepares its files, under fileMutex, before
  // the file-list event.
  struct FileState {
    std::wstring name;              // relative, "/" between folders; UTF-8 on the wire
    std::wstring fullPath;          // the upload's source or the download's target; may be empty
    uint64_t size = 0;              // bytes
    std::atomic<uint64_t> sent{0};  // bytes known at the other side (upload) or here; only grows
    bool excluded = false;          // listed, but moves no data and posts no TRANSFERRING events
    // Beside `excluded`, so that a file's record takes no padding of its own.
    bool started = false;           // a start event has been seen
    bool completed = false;         // onFileComplete ran
    uint32_t time = 0;              // modification time, seconds since 1970
    Transfer::Reader reader;        // host data of an upload stream entry; empty for a file on disk
    std::wstring tempPath;          // the download's temporary file while incomplete

    bool isDone() const { return excluded || sent.load() >= size; }
  };

  // The server channel is the main channel.
  TransferTask();
  // `main` is owned by the derived class and outlives this part.
  explicit TransferTask(TransferInfo* main);

  /* 0 */ const char* getDetailedStateName(int code) override;
  /* 1 */ std::any getValue(int key) override;
  /* 2 */ const void* getValuePointer(int key) override;
  /* 3 */ void setOption(BaseTask::Option& option) override;
  // A new run (not while one runs) takes its steps on both channels again,
  // though an earlier run or a cancel before this start left them cancelled.
  /* 6 */ void start() override;
  // Also cancels both channels, whether or not the task runs.
  /* 8 */ void cancel() override;
  /* 10 */ ~TransferTask() override;

  // The word of a mode in a key request: "direct", "upload", "hybrid"; null for MODE_NONE.
  static const char* modeKeyWord(Mode mode);

 protected:
  // The base run between taking and giving back a share of the local HTTP server.
  /* 11 */ void threadMain() override;
  /* 13 */ int performRequest() override;
  /* 19 */ void reportAnalytics(int state, int detail) override;
  // Creates or looks up the key: 200 to go on, another HTTP status, or 0
  // after posting its own ERROR.
  /* 20 */ virtual int requestKey() = 0;
  // One mode step on `channel`; returns the reply's state word.
  /* 21 */ virtual std::string requestMode(TransferInfo* channel, const char* step);
  // The whole transfer over one channel; true when the server said "complete".
  /* 22 */ virtual bool transferOn(TransferInfo* channel);
  /* 23 */ virtual bool runHybrid(TransferInfo* relay, TransferInfo* direct) = 0;
  // `server` followed by "send" (upload) or "recv" (download).
  /* 24 */ virtual std::string getModeRequestUrl() = 0;
  // Hands one file to the transport from byte `start` on. Runs on the
  // channel's thread. `url` (the channel's own list entry) and the file's
  // record stay valid and unchanged until the pass ends: the callables the
  // transport queues or publishes may lend their texts.
  /* 25 */ virtual bool transferFile(Transfer* transport, const std::string& url, FileState* file,
                                     uint64_t start) = 0;
  // Called at a file's first start event, on a transport's thread or the
  // channel's thread, without fileMutex held.
  /* 26 */ virtual void onFileStart(FileState* file);
  // Called once, at the first end event with the file done; same threads.
  /* 27 */ virtual void onFileComplete(FileState* file);
  // The type of the network the device is on now ("wifi", "ethernet", or
  // "mobile" where the device has such a network): a hybrid upload on a
  // "mobile" network takes the relay road alone. A fresh network record.
  virtual std::string currentNetworkType();

  // One pass over the channel's file list; true when every handed file moved.
  bool runTransfer(TransferInfo* channel);
  // The transports' event handler; any thread, concurrently.
  void onTransferEvent(TransferInfo* channel, const std::string& url, uint64_t done, uint64_t total,
                       Transfer::EventType type);
  // False without files.
  bool isAllFilesDone();
  bool hasRefusedFiles();
  // The sum of `sent` over `files`.
  uint64_t getTransferredBytes();
  // What the channel's own transports moved: the sum over `files` of the
  // highest position each file reached on it.
  uint64_t getTransferredBytesOn(const TransferInfo* channel);
  // False without files; else true when the channel's own transports moved
  // every file that is not excluded to its end.
  bool isAllFilesDoneOn(const TransferInfo* channel);

  Mode mode = MODE_NONE;
  std::wstring key;
  std::string deviceId;  // the peer's, from the download's key lookup
  std::string server;    // the relay server's base URL from the key reply
  int expiresTime = 0;   // seconds since 1970
  bool parallelTransfer = true;
  std::vector<FileState*> files;  // owned; fileMutex
  TransferInfo serverChannel{false};
  TransferInfo directChannel{true};
  TransferInfo* mainChannel;
  bool fileListPosted = false;  // fileMutex
  // Set at the first "transfer" reply: the table follows no reply after it. fileMutex.
  bool fileListFixed = false;
  // Files that this side will not take, each with the code of the ERROR that
  // says why (a download's names that have no safe place here, or a received
  // file that could not take its name). They never arrive: a pass that ends
  // with every other file done reports "fail", without a retry, and the run
  // ends with one ERROR per such file (the file as its param) and without
  // success. fileMutex.
  std::vector<std::pair<FileState*, int>> refusedFiles;

  // Over files, urlMap and the FileStates' fields other than `sent`.
  std::mutex fileMutex;

  // After a mode reply in `state` on `channel`: before the table is fixed a
  // reply that lets its road go on shapes it (takeFileList), any other is
  // matched against it (matchFileList); either way the channel's URLs lead to
  // the files of their entries from then on. Takes fileMutex; returns the
  // names of the entries that were left out.
  std::vector<std::wstring> followList(TransferInfo* channel, const std::string& state);
  // Gives the file at `position` of `files` the name `name` here, while the
  // replies go on listing it under the name they gave; fileMutex held.
  void renameFile(size_t position, std::wstring name);

 private:
  // A position in `files` that no file has.
  static constexpr uint32_t kNowhere = UINT32_MAX;

  // By channel: the position in `files` that each entry of the channel's
  // last list leads to. Keyed by the hash of the entry's URL and confirmed
  // against the channel's own list, so that it holds no copy of a URL; the
  // channel's list changes only in its own mode steps, while none of its
  // transports report.
  class UrlMap {
   public:
    // Where `url` leads on the channel; kNowhere when nowhere.
    uint32_t find(const TransferInfo* channel, const std::string& url) const;
    // The channel's list leads to `positions`, one per entry; entries that
    // share a URL lead where the last of them does.
    void assign(const TransferInfo* channel, std::vector<uint32_t> positions);
    // The table was rebuilt: `moved` gives each old position its new one.
    void remap(const std::vector<uint32_t>& moved);

   private:
    static auto urlsOf(const TransferInfo* channel) {
      return [channel](size_t entry) -> const std::string& { return channel->files[entry].url; };
    }
    std::vector<std::pair<const TransferInfo*, UrlPositions<>>> channels;
  };

  // The file list of a mode request, one entry per file, in order.
  std::vector<ModeFileEntry> makeModeFileList();
  // Before the file-list event: `files` follows the channel's list. A file
  // that has its source or target (or was excluded) takes the entry of its
  // name; a file that has neither takes its name by position; an entry that
  // names no file of a table with such files is left out.
  void takeFileList(const TransferInfo* channel);
  // After it: the channel's entries are matched against the list by name,
  // and the list stays as it is. Returns the names of the entries that were left out.
  std::vector<std::wstring> matchFileList(const TransferInfo* channel);
  // The file has its source or its target, or is excluded.
  static bool isAnchored(const FileState* file);
  // The files that no reply has listed yet are listed under their own names.
  void fillListed();
  // The name under which the replies list the file at `position`, which
  // fillListed covers; fileMutex held.
  const std::wstring& listedNameAt(size_t position) const;
  // Puts the host of each URL of the channel's failed files on its black list.
  void blackListFailedHosts(TransferInfo* channel);
  // The highest positions that the channel's transports reached, by
  // position in `files`; null when it has none yet and `make` is false.
  std::vector<uint64_t>* reachedOf(const TransferInfo* channel, bool make);

  UrlMap urlMap;  // fileMutex
  // Files that a shorter reply dropped from `files`, kept as long as the task.
  std::vector<FileState*> droppedFiles;
  // By position in `files`: whether a reply has listed the file (and so
  // given its size). As long as the part of `files` that has been listed. fileMutex.
  std::vector<bool> listedByReply;
  // The names under which the replies list files whose own name differs (a
  // download may give a file another name here), by position. fileMutex.
  std::unordered_map<uint32_t, std::wstring> listedAs;
  // By channel: the highest position that each file of `files` reached on
  // that channel's transports (never `sent` of another road). fileMutex.
  std::vector<std::pair<const TransferInfo*, std::vector<uint64_t>>> reached;
  // The copy handed out by getValuePointer(VALUE_PEER_DEVICE_ID).
  std::string peerDeviceIdValue;
};

}  // namespace Quorlen
