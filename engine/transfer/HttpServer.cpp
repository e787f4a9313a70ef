#include "transfer/HttpServer.h"

#include <microhttpd.h>
#include <uriparser/Uri.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/format.hpp>
#include <boost/regex.hpp>

#include "util/Hooks.h"

namespace Quorlen {

// One published path. The fields of the registration are written under the
// registry mutex; a request copies what it needs when it is accepted.
struct HttpServer::Entry {
  std::string url;
  Transfer::Writer writer;
  Transfer::Reader reader;
  // The first byte that this exchange moves, as registered. A request's range
  // header applies to that request only: a later request without one still
  // starts here.
  std::atomic<uint64_t> start{0};
  std::atomic<uint64_t> total{0};
  // The file position reached: start plus the bytes moved.
  std::atomic<uint64_t> transferred{0};
  Transfer::EventHandler event;
  std::atomic<bool>* stop = nullptr;
  std::atomic<bool> connected{false};
  std::atomic<bool> finished{false};

  // A request is being served, from its acceptance to its completion; a
  // second request for the path is refused meanwhile.
  std::atomic<bool> busy{false};
  // Held while a request calls the registration's reader, writer or event
  // handler, so that withdrawing the path waits for a call in progress.
  std::mutex callMutex;
  // Withdrawn by waitForCompletion(): nothing of the registration runs again.
  // Set before the withdrawing thread takes callMutex, so that a busy request
  // stops at its next block instead of racing it for the mutex.
  std::atomic<bool> closed{false};
  bool requestStarted = false;  // EVENT_START reported, EVENT_END not yet; callMutex
};

namespace {

constexpr size_t kBlockSize = 32768;
constexpr unsigned kConnectionTimeoutSeconds = 10;
// How long a request waits for the end of the request before it on its path.
constexpr std::chrono::milliseconds kBusyGrace{1000};
constexpr uint16_t kPorts[] = {8080, 8000, 8888, 8668, 3882};
// Room for the request head and the pieces of a PUT body that one receive
// takes. The library's default of 32 KiB cuts an upload into small pieces; at
// 1 MiB a piece is up to half of that, which is what makes PUT keep up. The
// memory is only touched as far as a connection uses it.
constexpr size_t kConnectionMemory = 1024 * 1024;

using Entry = HttpServer::Entry;
using EntryPtr = std::shared_ptr<Entry>;

struct ServerState {
  std::mutex registryMutex;
  std::map<std::string, EntryPtr> registry;
  // Order: registry, then wake; nothing takes the registry while it holds wake.
  std::mutex wakeMutex;
  std::condition_variable wake;

  std::mutex startLock;
  MHD_Daemon* daemon = nullptr;  // startLock
  int users = 0;                 // startLock
  std::atomic<int> listenPort{0};
};

// Never destroyed: connection threads may still run while the process exits.
ServerState& state() {
  static ServerState* instance = new ServerState;
  return *instance;
}

// The state of one accepted request, owned by the connection.
struct Request {
  EntryPtr entry;
  bool isGet = false;
  std::string url;
  Transfer::Reader reader;
  Transfer::Writer writer;
  Transfer::EventHandler event;
  std::atomic<bool>* stop = nullptr;
  // The effective start: the request's own range header, checked when it was
  // accepted, else the registered start.
  bool hasRange = false;
  uint64_t start = 0;
  bool putBegun = false;
  bool replied = false;  // a GET's response is queued
};

bool stopped(const Request& request) { return request.stop && request.stop->load(); }

// Call with the entry's callMutex held and the entry not closed.
void report(Request& request, Transfer::EventType type) {
  const Entry& entry = *request.entry;
  if (request.event) request.event(request.url, entry.transferred.load(), entry.total.load(), type);
}

void wakeWaiters() {
  std::lock_guard<std::mutex> lock(state().wakeMutex);
  state().wake.notify_all();
}

enum class HeaderCheck { ABSENT, VALID, TOO_LARGE };

// Decimal digits into 64 bits; false when the number does not fit.
bool parseUnsigned(const std::string& digits, uint64_t& value) {
  value = 0;
  if (digits.empty()) return false;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

// The first number of a header whose whole value matches `pattern`.
HeaderCheck headerStart(MHD_Connection* connection, const char* name, const boost::regex& pattern,
                        uint64_t& start) {
  const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  if (!value) return HeaderCheck::ABSENT;
  boost::cmatch match;
  if (!boost::regex_match(value, match, pattern)) return HeaderCheck::ABSENT;
  return parseUnsigned(match[1].str(), start) ? HeaderCheck::VALID : HeaderCheck::TOO_LARGE;
}

const boost::regex& rangePattern() {
  static const boost::regex pattern("bytes=(\\d+)-(\\d*)");
  return pattern;
}

const boost::regex& contentRangePattern() {
  static const boost::regex pattern("bytes (\\d+)-(\\d*).*");
  return pattern;
}

MHD_Result replyEmpty(MHD_Connection* connection, unsigned status, uint64_t rangeTotal = 0) {
  MHD_Response* response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
  if (!response) return MHD_NO;
  if (status == MHD_HTTP_RANGE_NOT_SATISFIABLE) {
    const std::string range = "bytes */" + std::to_string(rangeTotal);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_RANGE, range.c_str());
  }
  const MHD_Result result = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return result;
}

// Checks the headers of a request for an entry against what the entry holds;
// 0 when the request may go on, else the status of the refusal.
unsigned checkRequest(MHD_Connection* connection, const Entry& entry, Request& request) {
  const uint64_t total = entry.total.load();
  uint64_t start = entry.start.load();
  const HeaderCheck range =
      request.isGet
          ? headerStart(connection, MHD_HTTP_HEADER_RANGE, rangePattern(), start)
          : headerStart(connection, MHD_HTTP_HEADER_CONTENT_RANGE, contentRangePattern(), start);
  if (range == HeaderCheck::TOO_LARGE || start > total) return MHD_HTTP_RANGE_NOT_SATISFIABLE;
  request.hasRange = range == HeaderCheck::VALID;
  request.start = start;
  if (request.isGet) return 0;
  // A body that would run past the file's end is refused before any of it is
  // stored. (A body without a length is bounded piece by piece.)
  const char* length =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  uint64_t size = 0;
  if (length && (!parseUnsigned(length, size) || size > total - start))
    return MHD_HTTP_CONTENT_TOO_LARGE;
  return 0;
}

enum class Lookup { ACCEPTED, REFUSED, BUSY };

// Under the registry mutex: finds the request's entry and takes it, or says
// why not. `refusal` is the status of a refusal, `total` the entry's size.
Lookup lookUp(MHD_Connection* connection, const char* url, bool isGet, bool isPut, Request& request,
              EntryPtr& busyEntry, unsigned& refusal, uint64_t& total) {
  ServerState& server = state();
  std::lock_guard<std::mutex> lock(server.registryMutex);
  refusal = MHD_HTTP_NOT_FOUND;
  const auto found = server.registry.find(url);
  if (found == server.registry.end()) return Lookup::REFUSED;
  Entry& entry = *found->second;
  if (!(isGet && entry.reader) && !(isPut && entry.writer)) return Lookup::REFUSED;
  if (entry.stop && entry.stop->load()) {
    // The transport was cancelled: it takes and gives nothing more.
    refusal = MHD_HTTP_SERVICE_UNAVAILABLE;
    return Lookup::REFUSED;
  }
  bool idle = false;
  if (!entry.busy.compare_exchange_strong(idle, true)) {
    busyEntry = found->second;
    return Lookup::BUSY;
  }
  request.isGet = isGet;
  refusal = checkRequest(connection, entry, request);
  total = entry.total.load();
  if (refusal != 0) {
    entry.busy = false;
    return Lookup::REFUSED;
  }
  request.entry = found->second;
  request.url = entry.url;
  // Each request has its own copy of the callable, with a descriptor of its
  // own: the end of an earlier request closed that one's file.
  if (isGet)
    request.reader = entry.reader;
  else
    request.writer = entry.writer;
  request.event = entry.event;
  request.stop = entry.stop;
  entry.finished = false;
  entry.connected = true;
  std::lock_guard<std::mutex> wakeLock(server.wakeMutex);
  server.wake.notify_all();
  return Lookup::ACCEPTED;
}

// The first call of a request: find its entry and accept it, or refuse it.
// A path serves one request at a time. A request that finds the path busy
// waits a little, since the end of the one before it may not be reported
// yet; while that one really goes on, it gets 404, which the peer's client
// retries shortly.
MHD_Result acceptRequest(MHD_Connection* connection, const char* url, const char* method,
                         void** context) {
  const bool isGet = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0;
  const bool isPut = std::strcmp(method, MHD_HTTP_METHOD_PUT) == 0;
  auto request = std::make_unique<Request>();
  const auto deadline = std::chrono::steady_clock::now() + kBusyGrace;
  unsigned refusal = 0;
  uint64_t total = 0;
  for (;;) {
    EntryPtr busy;
    const Lookup found = lookUp(connection, url, isGet, isPut, *request, busy, refusal, total);
    if (found == Lookup::ACCEPTED) break;
    if (found == Lookup::REFUSED) return replyEmpty(connection, refusal, total);
    ServerState& server = state();
    std::unique_lock<std::mutex> lock(server.wakeMutex);
    if (busy->busy && server.wake.wait_until(lock, deadline) == std::cv_status::timeout &&
        busy->busy)
      return replyEmpty(connection, MHD_HTTP_NOT_FOUND);
  }
  Entry& entry = *request->entry;
  {
    std::lock_guard<std::mutex> lock(entry.callMutex);
    if (!entry.closed) {
      entry.requestStarted = true;
      report(*request, Transfer::EVENT_START);
    }
  }
  *context = request.release();
  return MHD_YES;
}

ssize_t readBlock(void* cls, uint64_t position, char* buffer, size_t room) {
  Request& request = *static_cast<Request*>(cls);
  if (stopped(request)) return MHD_CONTENT_READER_END_OF_STREAM;
  Entry& entry = *request.entry;
  if (entry.closed) return MHD_CONTENT_READER_END_WITH_ERROR;
  int n;
  {
    std::lock_guard<std::mutex> lock(entry.callMutex);
    if (entry.closed) return MHD_CONTENT_READER_END_WITH_ERROR;
    n = request.reader(buffer, request.start + position, static_cast<unsigned>(room));
    if (n > 0) {
      entry.transferred += static_cast<uint64_t>(n);
      report(request, Transfer::EVENT_PROGRESS);
    }
  }
  // A reader that has nothing more before the announced end (the file shrank,
  // or a read failed) ends the body short: waiting for it would only spin
  // until the idle time-out.
  return n > 0 ? static_cast<ssize_t>(n) : MHD_CONTENT_READER_END_WITH_ERROR;
}

MHD_Result serveGet(MHD_Connection* connection, Request& request) {
  Entry& entry = *request.entry;
  uint64_t total;
  {
    std::lock_guard<std::mutex> lock(entry.callMutex);
    if (entry.closed) return replyEmpty(connection, MHD_HTTP_NOT_FOUND);
    total = entry.total.load();
    entry.transferred = request.start;
  }
  request.replied = true;
  if (request.start > total) return replyEmpty(connection, MHD_HTTP_RANGE_NOT_SATISFIABLE, total);
  // A cancelled transport serves nothing more.
  if (stopped(request)) return replyEmpty(connection, MHD_HTTP_SERVICE_UNAVAILABLE);
  MHD_Response* response = MHD_create_response_from_callback(total - request.start, kBlockSize,
                                                             &readBlock, &request, nullptr);
  if (!response) return MHD_NO;
  unsigned status = MHD_HTTP_OK;
  if (request.start > 0) {
    const std::string range =
        (boost::format("bytes %1%-%2%/%3%") % request.start % (total - 1) % total).str();
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_RANGE, range.c_str());
    status = MHD_HTTP_PARTIAL_CONTENT;
  }
  const MHD_Result result = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return result;
}

// Called for each piece of the body as it arrives, then once with none left.
// The server library cannot answer in the middle of a body: a piece that
// cannot be stored closes the connection, and the peer's request fails.
MHD_Result receivePut(MHD_Connection* connection, Request& request, const char* data,
                      size_t* size) {
  Entry& entry = *request.entry;
  if (entry.closed) return MHD_NO;
  {
    std::lock_guard<std::mutex> lock(entry.callMutex);
    if (entry.closed) return MHD_NO;
    if (!request.putBegun) {
      request.putBegun = true;
      if (request.hasRange)
        printDebugFormat(boost::format("requestPut start: %1%\n") % request.start);
      entry.transferred = request.start;
    }
    if (*size > 0) {
      if (stopped(request)) return MHD_NO;
      const uint64_t at = entry.transferred.load();
      const uint64_t total = entry.total.load();
      // Only a body without a length can get here with more than the file holds.
      if (at > total || *size > total - at) return MHD_NO;
      const int n = request.writer(data, at, static_cast<unsigned>(*size));
      if (n <= 0) return MHD_NO;
      entry.transferred += static_cast<uint64_t>(n);
      report(request, Transfer::EVENT_PROGRESS);
      *size -= static_cast<size_t>(n);
      return MHD_YES;
    }
  }
  // Every piece is stored.
  static const char kBody[] = " ";
  MHD_Response* response =
      MHD_create_response_from_buffer(1, const_cast<char*>(kBody), MHD_RESPMEM_PERSISTENT);
  if (!response) return MHD_NO;
  const MHD_Result result = MHD_queue_response(connection, MHD_HTTP_OK, response);
  MHD_destroy_response(response);
  return result;
}

MHD_Result accessHandler(void*, MHD_Connection* connection, const char* url, const char* method,
                         const char*, const char* data, size_t* size, void** context) {
  if (!*context) return acceptRequest(connection, url, method, context);
  Request& request = *static_cast<Request*>(*context);
  if (request.isGet) {
    if (request.replied) return MHD_NO;
    return serveGet(connection, request);
  }
  return receivePut(connection, request, data, size);
}

void requestCompleted(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
  std::unique_ptr<Request> request(static_cast<Request*>(*context));
  *context = nullptr;
  if (!request) return;
  Entry& entry = *request->entry;
  {
    std::lock_guard<std::mutex> lock(entry.callMutex);
    if (!entry.closed) {
      if (entry.requestStarted) {
        entry.requestStarted = false;
        report(*request, Transfer::EVENT_END);
      }
      entry.finished = true;
    }
  }
  entry.busy = false;
  wakeWaiters();
}

void registerEntry(const std::string& url, const Transfer::Writer* writer,
                   const Transfer::Reader* reader, uint64_t start, uint64_t total,
                   const Transfer::EventHandler& event, std::atomic<bool>* stop) {
  const std::string key = HttpServer::urlPath(url);
  ServerState& server = state();
  std::lock_guard<std::mutex> lock(server.registryMutex);
  EntryPtr& slot = server.registry[key];
  if (!slot) slot = std::make_shared<HttpServer::Entry>();
  Entry& entry = *slot;
  entry.url = url;
  if (writer) entry.writer = *writer;
  if (reader) entry.reader = *reader;
  entry.start = start;
  entry.total = total;
  entry.event = event;
  entry.stop = stop;
}

}  // namespace

void HttpServer::start() {
  ServerState& server = state();
  std::lock_guard<std::mutex> lock(server.startLock);
  ++server.users;
  if (server.daemon) {
    printDebug("daemon is running\n");
    return;
  }
  for (const uint16_t port : kPorts) {
    server.daemon = MHD_start_daemon(
        MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL, port,
        nullptr, nullptr, &accessHandler, nullptr, MHD_OPTION_CONNECTION_TIMEOUT,
        kConnectionTimeoutSeconds, MHD_OPTION_NOTIFY_COMPLETED, &requestCompleted, nullptr,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_END);
    if (server.daemon) {
      printDebugFormat(boost::format("Listen port: %1%\n") % port);
      server.listenPort = port;
      return;
    }
  }
  // The caller still counts as a user: its stop() gives the share back.
  std::cerr << "MHD_start_daemon failed!" << std::endl;
}

void HttpServer::stop() {
  ServerState& server = state();
  std::lock_guard<std::mutex> lock(server.startLock);
  if (server.users > 0) --server.users;
  if (!server.daemon) {
    printDebug("daemon is not running\n");
    return;
  }
  if (server.users > 0) {
    printDebug("daemon is still running\n");
    return;
  }
  printDebug("Stop daemon\n");
  MHD_stop_daemon(server.daemon);
  server.daemon = nullptr;
}

int HttpServer::listenPort() { return state().listenPort.load(); }

void HttpServer::addPutTarget(const std::string& url, uint64_t total,
                              const Transfer::Writer& writer, uint64_t start,
                              const Transfer::EventHandler& event, std::atomic<bool>* stop) {
  registerEntry(url, &writer, nullptr, start, total, event, stop);
}

void HttpServer::addGetSource(const Transfer::Reader& reader, uint64_t start, uint64_t total,
                              const std::string& url, const Transfer::EventHandler& event,
                              std::atomic<bool>* stop) {
  registerEntry(url, nullptr, &reader, start, total, event, stop);
}

bool HttpServer::waitForCompletion(const std::list<std::string>& urls) {
  ServerState& server = state();
  struct Watched {
    EntryPtr entry;
    std::atomic<bool>* stop;
  };
  std::vector<Watched> watched;
  {
    std::lock_guard<std::mutex> lock(server.registryMutex);
    for (const std::string& url : urls) {
      const auto found = server.registry.find(urlPath(url));
      if (found != server.registry.end()) watched.push_back({found->second, found->second->stop});
    }
  }
  if (watched.empty()) return false;

  const auto allDone = [&watched] {
    for (const Watched& w : watched) {
      const bool neverAsked = !w.entry->connected && w.stop && w.stop->load();
      if (!w.entry->finished && !neverAsked) return false;
    }
    return true;
  };
  const auto sumTransferred = [&watched] {
    uint64_t sum = 0;
    for (const Watched& w : watched) sum += w.entry->transferred.load();
    return sum;
  };
  const auto nowSeconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };

  bool everyFinished = true;
  for (const Watched& w : watched) everyFinished = everyFinished && w.entry->finished;
  if (!everyFinished) {
    const int64_t stall = static_cast<int64_t>(urls.size() / 200 + 15);
    uint64_t lastSum = 0;
    std::unique_lock<std::mutex> lock(server.wakeMutex);
    // Checked under the wake mutex, so that an end reported just before the
    // wait still wakes it.
    while (!allDone()) {
      const int64_t t = nowSeconds();
      server.wake.wait_for(lock, std::chrono::seconds(stall + 1));
      if (allDone()) break;
      const uint64_t sum = sumTransferred();
      if (nowSeconds() > t + stall && sum == lastSum) break;
      lastSum = sum;
    }
  }

  // Withdraw the paths, then close every entry: a request that is still open
  // reaches nothing of the registration any more, and its end is reported here.
  {
    std::lock_guard<std::mutex> lock(server.registryMutex);
    for (const std::string& url : urls) {
      const auto found = server.registry.find(urlPath(url));
      if (found == server.registry.end()) continue;
      for (const Watched& w : watched) {
        if (w.entry == found->second) {
          server.registry.erase(found);
          break;
        }
      }
    }
  }
  uint64_t done = 0, expected = 0;
  for (const Watched& w : watched) {
    Entry& entry = *w.entry;
    entry.closed = true;
    std::lock_guard<std::mutex> lock(entry.callMutex);
    if (entry.requestStarted) {
      entry.requestStarted = false;
      if (entry.event)
        entry.event(entry.url, entry.transferred.load(), entry.total.load(), Transfer::EVENT_END);
    }
    done += entry.transferred.load();
    expected += entry.total.load();
  }
  return done == expected;
}

std::string HttpServer::urlPath(const std::string& url) {
  UriUriA uri;
  const char* error = nullptr;
  if (uriParseSingleUriA(&uri, url.c_str(), &error) != URI_SUCCESS) return std::string();
  const char* from = nullptr;
  if (uri.portText.first) {
    from = uri.portText.afterLast;
  } else if (uri.hostText.first) {
    from = uri.hostText.afterLast;
    // An address in brackets ends with the bracket.
    if ((uri.hostData.ip6 || uri.hostData.ipFuture.first) && *from == ']') ++from;
  }
  std::string key;
  if (from) key.assign(from, url.c_str() + std::strlen(url.c_str()));
  uriFreeUriMembersA(&uri);
  return key;
}

}  // namespace Quorlen
