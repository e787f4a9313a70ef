// Receives the files of a key that is a shared link. The key is looked up at
// the API server as for any download, but the files come from the partner's
// share server, which has a token flow of its own: the engine registers there
// once (uid, refresh token, access token, the share server's address), asks
// for a fresh access token when it has none, and then asks the share server
// for the key's contents, whose "original" URLs it fetches in parallel.
//
// The partner credentials live in the host's store (the option's
// DownloadLinkSharingTask::Option), so that later tasks reuse them: a task
// with a stored authorisation key sends no key search, one with a stored share
// server, uid and refresh token does not register again. Without a store the
// task runs as if nothing had been stored and keeps nothing. The option object
// must outlive the task.
//
// An authorisation key, uid or token that no header can carry (a line break,
// a NUL) fails its step as a reply that breaks the protocol, and is never
// stored.
//
// Received files follow the download's rules (temporary files, free names,
// refused names); a link-sharing download never resumes.
//
// Threads: the store is called from the task's worker only.
#pragma once

#include <string>
#include <vector>

#include "task/ModeFileEntry.h"
#include "transfer/DownloadTask.h"
#include "transfer/TransferInfo.h"

namespace Quorlen {

class DownloadLinkSharingTask : public DownloadTask {
 public:
  using Option = DownloadLinkSharingTaskOption;

  // The channel of the share server. Its mode step asks the share server for
  // the key's contents; it never talks to a relay server.
  class LSTransferInfo : public TransferInfo {
   public:
    LSTransferInfo();

    // "transfer" and "query": up to two rounds of registration, refresh and
    // the contents request; returns the step when the last request was
    // answered 200, "wrong_key" for a key that the share server does not
    // know, else "fail". Any other step is returned as it is, with no request.
    // `url` and `list` are not used.
    /* 1 */ std::string requestMode(const std::string& url, const std::wstring& key,
                                    const char* step,
                                    std::vector<ModeFileEntry> list) override;

    // Keeps the store and the authorisation key and reads the stored partner
    // values (empty texts without a store).
    void loadTokens(Option* store, const std::string& authKey);
    // A new access token for the refresh token; a 400 forgets the uid and
    // the refresh token, so that the next round registers again. Returns the
    // request result; -2, keeping nothing, for a token that no header can
    // carry (a line break or a NUL).
    int refreshAccessToken();
    // Registers this device with the partner service. Returns the request
    // result; 0, with no request, when the registration address is not set;
    // -2, keeping nothing, when the uid or a token could not be sent.
    int registerPartner();
    // True when a round must register before it can ask the share server.
    bool needsRegistration() const;

    Option* store = nullptr;  // not owned
    std::string authKey;
    std::string shareServer;  // "scheme://address:port"
    std::string refreshToken;
    std::string accessToken;
    std::string partnerUid;
    std::string localDeviceId;

   private:
    void keep(const char* name, const std::string& value);
    // The files of a "contents" array and a new parallel transport for them;
    // false, with nothing changed, when a file URL is no web address or a
    // size no byte count, or when the channel is cancelled meanwhile.
    bool takeContents(const Json::Value& contents);
  };

  // Receives into `downloadPath`; an empty one takes the option's folder.
  DownloadLinkSharingTask(const std::wstring& key, const std::wstring& downloadPath);
  ~DownloadLinkSharingTask() override;

  // The download's settings with resume off, and the option's store.
  /* 3 */ void setOption(BaseTask::Option& option) override;
  /* 18 */ const char* getTaskName() override { return "download_linksharing"; }

 protected:
  /* 20 */ int requestKey() override;

 private:
  Option* store = nullptr;  // not owned
  std::string authKey;
  LSTransferInfo lsChannel;
};

}  // namespace Quorlen
