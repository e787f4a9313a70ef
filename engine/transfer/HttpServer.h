// The process-wide local HTTP server on which passive transports publish files.
// One daemon serves the whole process: the first transfer task that calls
// start() brings it up on the first free port of 8080, 8000, 8888, 8668 and
// 3882 (all IPv4 interfaces, one thread per connection), the stop() of the last
// one ends it. Connections are bounded in all and per peer address.
//
// A passive transport registers each file under the path of its URL, as a GET
// source (the peer fetches the file) or as a PUT target (the peer sends it),
// and then blocks in waitForCompletion() until the peer's requests for those
// paths have ended or stalled. The server answers registered paths only and
// moves the bytes through the registration's reader or writer, reporting
// EVENT_START, EVENT_PROGRESS and EVENT_END to its event handler (progress at
// most every 50 ms, and always once the file's end is reached).
//
// Threads: the readers, writers and event handlers of a registration run on the
// server's connection threads, one request at a time per path, and never once
// waitForCompletion() has withdrawn the path (it returns only after a call in
// progress has). They must not call back into HttpServer. A request that has
// moved almost nothing for a few seconds gives its path up to a new request
// for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "transfer/Transfer.h"

namespace Quorlen {

class HttpServer {
 public:
  struct Entry;
  // What the registrations of one batch share: its event handler and stop flag.
  struct Publisher;

  // The paths of one transport's pass, published together and waited for
  // together: they share one event handler and stop flag, and the wait watches
  // them without a list of their URLs beside the registry. The owner's thread
  // only.
  class Batch {
   public:
    Batch(const Transfer::EventHandler& event, std::atomic<bool>* stop);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    // Room for this many registrations more.
    void reserve(size_t count);

   private:
    friend class HttpServer;
    std::shared_ptr<const Publisher> publisher;
    // One per registration, in its order: a path registered twice is here twice.
    std::vector<std::shared_ptr<Entry>> entries;
  };

  // Counts the caller as a user and starts the daemon when none runs.
  static void start();
  // Gives back a share taken by start(), whether or not that start got a
  // daemon running; the last user stops the daemon.
  static void stop();
  // The port on which the server was last started; 0 until it has started in
  // this process. Not reset when the server stops.
  static int listenPort();

  // Publishes the path of `url` for a PUT by the peer; the body is stored
  // through `writer` from byte `start` (or the request's Content-Range) on.
  // The target holds the bytes before `start`: a body must start within what
  // it holds, and once it holds the whole file a body is taken and dropped.
  // `stop` is read before every block: once set, requests end.
  static void addPutTarget(const std::string& url, uint64_t total, const Transfer::Writer& writer,
                           uint64_t start, const Transfer::EventHandler& event,
                           std::atomic<bool>* stop);
  // The same, taking the writer over instead of a copy of it.
  static void addPutTarget(const std::string& url, uint64_t total, Transfer::Writer&& writer,
                           uint64_t start, const Transfer::EventHandler& event,
                           std::atomic<bool>* stop);
  // Publishes the path of `url` for a GET by the peer.
  static void addGetSource(const Transfer::Reader& reader, uint64_t start, uint64_t total,
                           const std::string& url, const Transfer::EventHandler& event,
                           std::atomic<bool>* stop);
  // The same, taking the reader over instead of a copy of it.
  static void addGetSource(Transfer::Reader&& reader, uint64_t start, uint64_t total,
                           const std::string& url, const Transfer::EventHandler& event,
                           std::atomic<bool>* stop);
  // Publishes into `batch`, taking the URL and the callable over.
  static void addPutTarget(Batch& batch, std::string&& url, uint64_t total,
                           Transfer::Writer&& writer, uint64_t start);
  static void addGetSource(Batch& batch, Transfer::Reader&& reader, uint64_t start,
                           uint64_t total, std::string&& url);
  // Waits until the requests of every registered path of `urls` have ended or
  // the peer stalls for a full wait (urls.size() / 200 + 15 s without progress),
  // then withdraws the paths. True when every byte of every registered path
  // moved; false at once when none of them is registered.
  static bool waitForCompletion(const std::list<std::string>& urls);
  // The same for the paths of `batch`, its registrations counting as its
  // URLs; the batch is empty afterwards.
  static bool waitForCompletion(Batch& batch);

  // Any thread: every wait looks at its stop flags again now, not only at
  // its next request or time-out. A transport calls it when it is cancelled.
  static void wakeWaiters();

  // The registry key of a URL: its text after the port, or after the host
  // when it names no port; empty for a URL that does not parse.
  static std::string urlPath(const std::string& url);
};

}  // namespace Quorlen
