// A transport that queues its files and, in runAll(), publishes them all at
// once on the local HTTP server with a single wait; the peer fetches or sends
// them in whatever order and parallelism it likes.
#pragma once

#include "transfer/HttpServer.h"
#include "transfer/MultiTransfer.h"

namespace Quorlen {

class PassiveMultiHttp : public MultiTransfer, public HttpServer {
 public:
  /* 0 */ ~PassiveMultiHttp() override;
  // Also wakes the wait, so that files no peer has asked for end it now.
  /* 5 */ void cancel() override;
  // The parallel number is the peer's to choose; it is not used here. The
  // jobs go over to the server: a transport runs one pass (a second runAll
  // finds the queue empty).
  /* 10 */ bool runAll(int parallelNumber) override;
};

}  // namespace Quorlen
