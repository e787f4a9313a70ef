// One transfer channel: the request context of the mode steps to the relay
// server that a key names, what the server granted in its last reply (parallel
// or not, passive or active, through the relay or direct, the parallel number,
// whether a failed pass may be retried, the peer's device id), the file list
// with the URLs to fetch or serve, the transport that moves the data, the black
// list of hosts that failed, the speed limit and the elapsed time.
//
// Threads: one thread runs the channel's steps (a task's worker, or a channel
// thread of the hybrid race). cancel() and setSpeedLimit() may come from any
// thread while the steps run. The transport is replaced or given up only by
// the stepping thread, under transportMutex, which cancel() and
// setSpeedLimit() hold while they reach the transport.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <json/json.h>

#include "task/ModeFileEntry.h"
#include "task/ServerInfo.h"

namespace Quorlen {

class Transfer;

class TransferInfo : public ServerInfo {
 public:
  // One file of the last mode reply that carried a list.
  struct FileInfo {
    std::wstring name;
    uint64_t size = 0;  // bytes
    int time = 0;       // seconds since 1970-01-01 UTC
    std::string url;    // "{SERVER_IP}" already replaced
    uint64_t sent = 0;  // bytes the server reports at the receiving side
    bool done = false;  // the file's transfer ended with the file done (markFileDone)
  };

  // The state words: the "state" of a request and of its reply.
  static const char* const STATE_QUERY;       // "query"
  static const char* const STATE_TRANSFER;    // "transfer"
  static const char* const STATE_COMPLETE;    // "complete"
  static const char* const STATE_CANCEL;      // "cancel"
  static const char* const STATE_FAIL;        // "fail"
  static const char* const STATE_WRONG_KEY;   // "wrong_key"
  static const char* const STATE_NO_REQUEST;  // "no_request"

  // A direct channel asks for a direct connection only.
  explicit TransferInfo(bool direct);

  /* 0 */ ~TransferInfo() override;
  // One mode step to `url`: returns the reply's state word, or "fail" for any
  // request result but 200 (nothing of the channel changes then). A "cancel"
  // step is one exchange of at most 5 s, never retried. The caller
  // points authToken at the task's credential record first; the step itself
  // sends only its device credentials. The list is let go once the body is
  // written: a caller that moves it in holds no copy through the exchange.
  /* 1 */ virtual std::string requestMode(const std::string& url, const std::wstring& key,
                                          const char* step, std::vector<ModeFileEntry> list);

  // ServerInfo::request with the channel's retries: a 2xx or 4xx reply is
  // final; another status is tried three times in all, with pauses of 1, 2 and
  // 3 s; a network failure (-1) is retried until the channel is cancelled.
  // Returns the last request result, 0 when cancelled before the first.
  // `bodyText` is the body written out, with its "task_time".
  int requestWithRetry(const std::string& url, const std::string& bodyText, Json::Value& reply);
  // `fileUrl` with every "{SERVER_IP}" replaced by the host (and ":port" when
  // it names one) of `requestUrl`; unchanged when `requestUrl` does not parse.
  static std::string resolveServerIp(const std::string& requestUrl, const std::string& fileUrl);
  // Inserts the URL's host (":port" included when it names one); nothing when
  // the URL does not parse.
  void addToBlackList(const std::string& url);
  // Sets `done` of the first file whose name equals `name` exactly.
  void markFileDone(const std::wstring& name);
  // After `files` was filled: markFileDone finds a name without a walk.
  void indexFiles();
  // Any thread, any time: the channel stays cancelled, its steps end early and
  // its transport stops.
  void cancel();
  bool isCanceled() const { return canceled.load(); }
  // Before a new run of the owning task: the channel takes steps again.
  void clearCancel() { canceled = false; }
  // Bytes per second; 0 is no limit. Any thread; a transport made later gets it too.
  void setSpeedLimit(uint64_t bytesPerSecond);
  // Up to n pauses of 1 s, each only while the channel is not cancelled.
  void sleepSeconds(int n);
  // Any thread.
  bool hasTransport();
  std::string getPeerDeviceId();

  // Owned. The stepping thread uses it without the lock; others hold transportMutex.
  Transfer* transport = nullptr;
  std::vector<FileInfo> files;
  // The positions in `files` by the hash of their name (indexFiles).
  std::unordered_multimap<size_t, size_t> positionsByName;
  const bool direct;
  bool parallelTransfer = true;  // proposed in each request, replaced by each reply
  int parallelNumber = 5;        // files a parallel active transport moves at once
  bool retryAllowed = true;      // the server did not say "no_retry"
  bool passive = false;          // this side serves or accepts the files
  bool viaServer = false;        // the file URLs lead through the relay server; never reset
  bool failedByPeer = false;     // the server answered "fail" to a step other than "fail"
  std::set<std::string> blackList;  // hosts, with ":port" when the URL names one
  std::atomic<uint64_t> speedLimit{0};  // bytes per second; 0: none
  std::string networkType;              // "network_type" sent with the last mode request
  std::string peerDeviceId;             // written under transportMutex
  std::chrono::steady_clock::time_point startTime;  // the first "transfer" reply without a transport
  bool startTimeSet = false;
  int64_t elapsedMs = 0;  // from startTime to the "complete" reply; 0 until then

 protected:
  // During a mode step, the reply's "file" list is read element by element
  // into the step's own list; other replies are read whole.
  bool parseReply(const std::string& text, Json::Value& reply) override;
  // The one exchange of a "cancel" step: sent although the channel is
  // cancelled, and given up after a few seconds.
  int requestCancel(const std::string& url, const std::string& bodyText, Json::Value& reply);
  // Makes the transport that the flags of a "transfer" reply call for.
  void replaceTransport();
  // Gives the transport up after a "cancel" or "fail" reply.
  void dropTransport();

  std::mutex transportMutex;
  // Sticky: ServerInfo::request clears cancelRequested as each request begins,
  // but a cancelled channel stays cancelled.
  std::atomic<bool> canceled{false};

 private:
  // The list a mode step reads out of its replies.
  struct ModeList {
    std::string requestUrl;
    std::vector<FileInfo> files;  // the last list read, before "done" is carried over
    // By entry: its name, or its URL, is the one that the channel holds at
    // its position already. Such a text is left out of `files` and taken
    // from the held list once the reply is accepted: a long list is not
    // held twice while the step runs.
    std::vector<bool> sameName;
    std::vector<bool> sameUrl;
    bool listed = false;          // the last reply's "file" went into `files`
    bool throughServer = false;   // its first URL leads through the relay server
  };
  // Where parseReply puts the list; null outside a mode step.
  ModeList* modeList = nullptr;
};

}  // namespace Quorlen
