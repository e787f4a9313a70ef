// A transport that publishes one file per call on the local HTTP server and
// waits until the peer has fetched it (an upload: a GET source) or sent it (a
// download: a PUT target). The call blocks until the wait ends; progress comes
// as events on the server's connection threads.
#pragma once

#include "transfer/HttpServer.h"
#include "transfer/Transfer.h"

namespace Quorlen {

class PassiveHttp : public Transfer, public HttpServer {
 public:
  /* 0 */ ~PassiveHttp() override;
  // Also wakes the wait, so that files no peer has asked for end it now.
  /* 5 */ void cancel() override;
  /* 2 */ bool download(const std::string& url, uint64_t total, const Writer& writer,
                        uint64_t start) override;
  /* 4 */ bool upload(const Reader& reader, uint64_t start, uint64_t total,
                      const std::string& url) override;

 private:
  // The one path of a call, its events into onEvent.
  Batch batch();
};

}  // namespace Quorlen
