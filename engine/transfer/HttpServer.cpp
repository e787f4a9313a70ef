#include "transfer/HttpServer.h"

#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <uriparser/Uri.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include <boost/format.hpp>

#include "util/Hooks.h"

namespace Quorlen {

namespace {

// One waitForCompletion(): what its paths still lack. The requests keep it as
// they are accepted and end, so that the wait costs nothing per path when it
// wakes, and they wake it only when it may end.
struct Waiter {
  std::mutex mutex;
  std::condition_variable wake;
  // Watched entries that are not finished. mutex.
  size_t unfinished = 0;
  // Of those, the ones that no request has reached yet, by their stop flag:
  // once it is set they count as done. mutex.
  std::vector<std::pair<std::atomic<bool>*, size_t>> unasked;
  // Grows whenever the position of a watched entry is set or moves: the
  // wait's measure of progress.
  std::atomic<uint64_t> changes{0};

  // Call with mutex held.
  bool done() const {
    size_t open = unfinished;
    for (const auto& [stop, n] : unasked)
      if (stop && stop->load()) open -= n;
    return open == 0;
  }
  // Call with mutex held.
  void asked(std::atomic<bool>* stop) {
    for (auto& [flag, n] : unasked)
      if (flag == stop && n > 0) {
        --n;
        return;
      }
  }
};

using WaiterPtr = std::shared_ptr<Waiter>;

// The waits that watch one path: one, but for a path registered twice at once.
// A wait takes itself out of every entry it watched before it ends, so the
// entry does not keep it alive. Under the entry's mutex.
class WaiterSet {
 public:
  bool contains(const Waiter* waiter) const {
    return first_ == waiter || (rest_ && std::find(rest_->begin(), rest_->end(), waiter) != rest_->end());
  }
  void add(Waiter* waiter) {
    if (!first_) {
      first_ = waiter;
      return;
    }
    if (!rest_) rest_ = std::make_unique<std::vector<Waiter*>>();
    rest_->push_back(waiter);
  }
  void remove(const Waiter* waiter) {
    if (first_ == waiter) {
      first_ = nullptr;
      if (rest_ && !rest_->empty()) {
        first_ = rest_->back();
        rest_->pop_back();
      }
    } else if (rest_) {
      const auto found = std::find(rest_->begin(), rest_->end(), waiter);
      if (found != rest_->end()) rest_->erase(found);
    }
    if (rest_ && rest_->empty()) rest_.reset();
  }
  template <typename F>
  void forEach(F&& f) const {
    if (first_) f(*first_);
    if (rest_)
      for (Waiter* waiter : *rest_) f(*waiter);
  }

 private:
  Waiter* first_ = nullptr;
  std::unique_ptr<std::vector<Waiter*>> rest_;
};

}  // namespace

struct HttpServer::Publisher {
  Transfer::EventHandler event;
  std::atomic<bool>* stop = nullptr;
};

// One published path. Its registration is written under the registry mutex
// and `mutex`; a request copies what it needs when it is accepted.
struct HttpServer::Entry {
  // The registry's key is the URL's path: the text from `pathAt` on.
  std::string url;
  std::string_view path() const { return std::string_view(url).substr(pathAt); }
  std::shared_ptr<const Publisher> publisher;
  Transfer::Writer writer;
  Transfer::Reader reader;
  // The first byte that this exchange moves, as registered. A request's range
  // header applies to that request only: a later request without one still
  // starts here.
  std::atomic<uint64_t> start{0};
  std::atomic<uint64_t> total{0};
  // The file position reached: start plus the bytes moved.
  std::atomic<uint64_t> transferred{0};
  // Where the path begins in `url`; beside the flags, where it takes no room
  // of its own.
  uint32_t pathAt = 0;
  std::atomic<bool> connected{false};
  std::atomic<bool> finished{false};
  // Withdrawn by waitForCompletion(): nothing of the registration is reached
  // again; the transport behind it may be gone. Set before the withdrawing
  // thread takes the mutex, so that a request in the middle of a body stops
  // at its next block instead of racing it for the mutex.
  std::atomic<bool> withdrawn{false};

  // Held while a request reads the registration, reads its stop flag or
  // calls its reader, writer or event handler, so that withdrawing the path
  // waits for a call in progress. Guards the fields below.
  std::mutex mutex;
  // The request that has the path, 0 when none: one at a time.
  uint64_t holder = 0;
  // Of a PUT target, the first byte it lacks: the registered start, or
  // further once a request of this registration has stored on from there.
  uint64_t held = 0;
  // When the holder last moved a steady step; a holder that has not for a
  // while gives the path up to a new request.
  std::chrono::steady_clock::time_point lastStep;
  uint64_t sinceStep = 0;
  WaiterSet waiters;

  std::atomic<bool>* stop() const { return publisher->stop; }
};

namespace {

constexpr size_t kBlockSize = 32768;
constexpr unsigned kConnectionTimeoutSeconds = 10;
// How long a request waits for the end of the request before it on its path.
constexpr std::chrono::milliseconds kBusyGrace{1000};
// A request that has moved less than a steady step for this long no longer
// holds its path against a new request for it: a peer that trickles a byte
// now and then (or reads that slowly) cannot keep the working one out.
constexpr std::chrono::seconds kStaleAfter{5};
constexpr uint64_t kSteadyStep = 16384;
// Progress of a request is reported at most this often, and always when the
// file's end is reached: a report per block would wake the transfer's
// listener tens of thousands of times a second. Blocks that come slower (a
// throttled transfer) are each still reported as they move.
constexpr std::chrono::milliseconds kProgressInterval{50};
// Every connection costs a thread and a descriptor or two: bounded in all
// and per address, well below what a process may open.
constexpr unsigned kConnectionLimit = 256;
constexpr unsigned kConnectionsPerAddress = 64;
constexpr uint16_t kPorts[] = {8080, 8000, 8888, 8668, 3882};
// Room for the request head and the pieces of a PUT body that one receive
// takes. The library's default of 32 KiB cuts an upload into small pieces; at
// 1 MiB a piece is up to half of that, which is what makes PUT keep up. The
// memory is only touched as far as a connection uses it.
constexpr size_t kConnectionMemory = 1024 * 1024;
// How much of a GET's body may wait unsent in the socket. Unbounded, the
// socket holds megabytes of it beyond what the peer's window takes, and a peer
// that writes the body into a file takes it a tenth slower: its writes cost
// more with that much more memory on the move. A megabyte is still far more
// than a fast link drains between two wake-ups of the connection's thread.
constexpr int kUnsentLimit = 1024 * 1024;

using Entry = HttpServer::Entry;
using EntryPtr = std::shared_ptr<Entry>;
using Clock = std::chrono::steady_clock;

// The registry orders its entries by their paths and finds them by a path.
struct ByPath {
  using is_transparent = void;
  static std::string_view key(const EntryPtr& entry) { return entry->path(); }
  static std::string_view key(std::string_view path) { return path; }
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return key(a) < key(b);
  }
};

struct ServerState {
  // Also guards the url of every registered entry: it is the registry's key.
  std::mutex registryMutex;
  std::set<EntryPtr, ByPath> registry;
  // Order: registry, then an entry's mutex, then a waiter's or wake.
  // Requests that wait for a busy path wait on `wake`.
  std::mutex wakeMutex;
  std::condition_variable wake;
  // The waits in progress, for a cancel to wake.
  std::mutex waitersMutex;
  std::vector<WaiterPtr> waiters;
  std::atomic<uint64_t> lastRequestId{0};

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
  uint64_t id = 0;
  bool isGet = false;
  std::string url;
  Transfer::Reader reader;
  Transfer::Writer writer;
  std::shared_ptr<const HttpServer::Publisher> publisher;
  // The effective start: the request's own range header, checked when it was
  // accepted, else the registered start.
  bool hasRange = false;
  uint64_t start = 0;
  // A PUT to a target that holds the whole file already: its body is taken
  // and dropped, up to `room` bytes, and nothing is written.
  bool discard = false;
  uint64_t room = 0;
  bool putBegun = false;
  bool replied = false;            // a GET's response is queued
  Clock::time_point lastProgress;  // of the last EVENT_PROGRESS reported
  // A GET's body: its length, and the connection's socket while the body goes
  // out with Nagle's algorithm on (-1 otherwise).
  uint64_t length = 0;
  int socket = -1;
  bool joining = false;
};

// Call with the entry's mutex held: the request still has its path, so the
// registration and the transport behind it are there to be used.
bool holds(const Request& request) {
  const Entry& entry = *request.entry;
  return !entry.withdrawn && entry.holder == request.id;
}

// Call with the entry's mutex held, on an entry that is not withdrawn.
bool stopped(const Entry& entry) { return entry.stop() && entry.stop()->load(); }

// Call with the entry's mutex held and the request holding its path.
void report(Request& request, Transfer::EventType type) {
  const Entry& entry = *request.entry;
  const Transfer::EventHandler& event = request.publisher->event;
  if (event) event(request.url, entry.transferred.load(), entry.total.load(), type);
}

// Call with the entry's mutex held: the request that has the path is ended
// here, on its behalf; whatever it does next reaches nothing.
void endHolder(Entry& entry) {
  if (!entry.holder) return;
  entry.holder = 0;
  const Transfer::EventHandler& event = entry.publisher->event;
  if (event) event(entry.url, entry.transferred.load(), entry.total.load(), Transfer::EVENT_END);
}

// Call with the entry's mutex held, after the holder moved `n` bytes.
void stepped(Entry& entry, uint64_t n, Clock::time_point now) {
  entry.sinceStep += n;
  if (entry.sinceStep < kSteadyStep) return;
  entry.sinceStep = 0;
  entry.lastStep = now;
}

// Call with the entry's mutex held, whenever its position is set or moves.
void changed(Entry& entry) {
  entry.waiters.forEach(
      [](Waiter& waiter) { waiter.changes.fetch_add(1, std::memory_order_relaxed); });
}

// Call with the entry's mutex held and the request holding its path, after
// it moved `n` bytes (n > 0) of the file.
void moved(Request& request, uint64_t n) {
  Entry& entry = *request.entry;
  entry.transferred += n;
  changed(entry);
  const Clock::time_point now = Clock::now();
  stepped(entry, n, now);
  if (entry.transferred.load() < entry.total.load() &&
      now - request.lastProgress < kProgressInterval)
    return;
  request.lastProgress = now;
  report(request, Transfer::EVENT_PROGRESS);
}

bool stale(const Entry& entry) { return Clock::now() - entry.lastStep >= kStaleAfter; }

// Requests that wait for the end of the request before them on their path.
std::atomic<int> busyWaiting{0};

// After a request gave its path up: a request waiting for it may take it now.
void wakeBusyWaiters() {
  if (busyWaiting.load() == 0) return;
  std::lock_guard<std::mutex> lock(state().wakeMutex);
  state().wake.notify_all();
}

// Call with the entry's mutex held, once its request has been accepted
// (`finished` and `connected` as before it) or has ended.
void tellWaiters(Entry& entry, bool wasConnected, bool wasFinished) {
  entry.waiters.forEach([&](Waiter& waiter) {
    std::lock_guard<std::mutex> lock(waiter.mutex);
    if (!wasConnected && entry.connected) waiter.asked(entry.stop());
    if (wasFinished && !entry.finished) ++waiter.unfinished;
    if (!wasFinished && entry.finished && waiter.unfinished > 0) --waiter.unfinished;
    if (waiter.done()) waiter.wake.notify_one();
  });
}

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

const char* header(MHD_Connection* connection, const char* name) {
  return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

enum class RangeCheck { ABSENT, VALID, INVALID };

// "<prefix><first>-<last>": one or more digits, a dash, any number of digits;
// `rest` is what follows.
bool splitRange(const char* value, const char* prefix, std::string& first, std::string& last,
                const char*& rest) {
  const size_t length = std::strlen(prefix);
  if (std::strncmp(value, prefix, length) != 0) return false;
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  const char* p = value + length;
  const char* from = p;
  while (isDigit(*p)) ++p;
  if (p == from || *p != '-') return false;
  first.assign(from, p);
  from = ++p;
  while (isDigit(*p)) ++p;
  last.assign(from, p);
  rest = p;
  return true;
}

// A GET's "Range": one range from a start (its end is not used), or a value
// that is ignored. A range that ends before it starts, or several ranges,
// which one body from one start cannot answer, are refused.
RangeCheck getRange(MHD_Connection* connection, uint64_t& start) {
  const char* value = header(connection, MHD_HTTP_HEADER_RANGE);
  if (!value) return RangeCheck::ABSENT;
  std::string first, last;
  const char* rest = nullptr;
  if (splitRange(value, "bytes=", first, last, rest) && *rest == '\0') {
    if (!parseUnsigned(first, start)) return RangeCheck::INVALID;
    uint64_t end = 0;
    // An end too large for 64 bits is past every start.
    if (!last.empty() && parseUnsigned(last, end) && end < start) return RangeCheck::INVALID;
    return RangeCheck::VALID;
  }
  if (std::strncmp(value, "bytes=", 6) == 0 && std::strchr(value, ',')) return RangeCheck::INVALID;
  return RangeCheck::ABSENT;
}

// A PUT's "Content-Range", "bytes <first>-<last>..." : only its start counts.
RangeCheck putRange(MHD_Connection* connection, uint64_t& start) {
  const char* value = header(connection, MHD_HTTP_HEADER_CONTENT_RANGE);
  std::string first, last;
  const char* rest = nullptr;
  if (!value || !splitRange(value, "bytes ", first, last, rest)) return RangeCheck::ABSENT;
  return parseUnsigned(first, start) ? RangeCheck::VALID : RangeCheck::INVALID;
}

// A request that announces a body: a length other than 0, or a transfer coding.
bool carriesBody(MHD_Connection* connection) {
  if (header(connection, MHD_HTTP_HEADER_TRANSFER_ENCODING)) return true;
  const char* length = header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
  uint64_t size = 0;
  return length && !(parseUnsigned(length, size) && size == 0);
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

// Checks the headers of a request against what its entry holds (the entry's
// mutex held); 0 when the request may go on, else the status of the refusal.
unsigned checkRequest(MHD_Connection* connection, const Entry& entry, Request& request) {
  const uint64_t total = entry.total.load();
  uint64_t start = entry.start.load();
  if (request.isGet) {
    const RangeCheck range = getRange(connection, start);
    if (range == RangeCheck::INVALID || start > total) return MHD_HTTP_RANGE_NOT_SATISFIABLE;
    request.hasRange = range == RangeCheck::VALID;
    request.start = start;
    return 0;
  }
  const RangeCheck range = putRange(connection, start);
  // A body must join on to what the target holds: one that starts further
  // on would leave a hole that nobody ever fills.
  if (range == RangeCheck::INVALID || start > entry.held || start > total)
    return MHD_HTTP_RANGE_NOT_SATISFIABLE;
  request.hasRange = range == RangeCheck::VALID;
  request.start = start;
  // A target that holds the whole file takes a body and drops it; no body
  // can be more than the file from where the peer says it starts (from 0
  // when it names no range: it was told that nothing is here).
  request.discard = entry.held >= total;
  request.room = total - (request.discard && !request.hasRange ? 0 : start);
  // A body that would run past the file's end is refused before any of it is
  // taken. (A body without a length is bounded piece by piece.)
  const char* length = header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
  uint64_t size = 0;
  if (length && (!parseUnsigned(length, size) || size > request.room))
    return MHD_HTTP_CONTENT_TOO_LARGE;
  return 0;
}

EntryPtr findEntry(const char* url) {
  ServerState& server = state();
  std::lock_guard<std::mutex> lock(server.registryMutex);
  const auto found = server.registry.find(std::string_view(url));
  return found == server.registry.end() ? nullptr : *found;
}

// The first call of a request: find its entry and accept it, or refuse it.
// A path serves one request at a time. A request that finds the path busy
// waits a little, since the end of the one before it may not be reported
// yet; while that one really goes on, it gets 404, which the peer's client
// retries shortly, unless that one has long moved almost nothing: then it is
// ended, and the new request takes the path over.
MHD_Result acceptRequest(MHD_Connection* connection, const char* url, const char* method,
                         void** context) {
  ServerState& server = state();
  const bool isGet = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0;
  const bool isPut = std::strcmp(method, MHD_HTTP_METHOD_PUT) == 0;
  // Refused before it takes the path: a body that never ends must not hold it.
  if (isGet && carriesBody(connection)) return replyEmpty(connection, MHD_HTTP_BAD_REQUEST);
  const EntryPtr entry = isGet || isPut ? findEntry(url) : nullptr;
  if (!entry) return replyEmpty(connection, MHD_HTTP_NOT_FOUND);
  auto request = std::make_unique<Request>();
  request->entry = entry;
  request->isGet = isGet;
  const auto deadline = Clock::now() + kBusyGrace;
  std::unique_lock<std::mutex> lock(entry->mutex);
  for (;;) {
    if (entry->withdrawn ||
        !(isGet ? static_cast<bool>(entry->reader) : static_cast<bool>(entry->writer)))
      return replyEmpty(connection, MHD_HTTP_NOT_FOUND);
    // The transport was cancelled: it takes and gives nothing more.
    if (stopped(*entry)) return replyEmpty(connection, MHD_HTTP_SERVICE_UNAVAILABLE);
    if (!entry->holder || stale(*entry)) break;
    if (Clock::now() >= deadline) return replyEmpty(connection, MHD_HTTP_NOT_FOUND);
    // Taken before the entry is let go, so that the end of the holder, which
    // wakes after it let the entry go, cannot slip by.
    std::unique_lock<std::mutex> wakeLock(server.wakeMutex);
    ++busyWaiting;
    lock.unlock();
    server.wake.wait_until(wakeLock, deadline);
    --busyWaiting;
    wakeLock.unlock();
    lock.lock();
  }
  const unsigned refusal = checkRequest(connection, *entry, *request);
  if (refusal != 0) return replyEmpty(connection, refusal, entry->total.load());
  endHolder(*entry);
  request->id = ++server.lastRequestId;
  entry->holder = request->id;
  entry->lastStep = Clock::now();
  entry->sinceStep = 0;
  request->url = entry->url;
  // Each request has its own copy of the callable, with a descriptor of its
  // own: the end of an earlier request closed that one's file.
  if (isGet)
    request->reader = entry->reader;
  else
    request->writer = entry->writer;
  request->publisher = entry->publisher;
  if (request->discard) {
    entry->transferred = entry->total.load();
    changed(*entry);
  }
  const bool wasConnected = entry->connected, wasFinished = entry->finished;
  entry->finished = false;
  entry->connected = true;
  tellWaiters(*entry, wasConnected, wasFinished);
  report(*request, Transfer::EVENT_START);
  lock.unlock();
  // A request taken over gave its path up.
  wakeBusyWaiters();
  *context = request.release();
  return MHD_YES;
}

void setNoDelay(int socket, bool on) {
  const int value = on ? 1 : 0;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value);
}

// The server library pushes every block of a body out as a segment of its
// own, a wake-up of the peer per block. Inside a body of several blocks
// Nagle's algorithm joins them into full segments; before the block that ends
// the body goes out, TCP_NODELAY is set again: the end is never held back for
// the peer's delayed ACK, and the connection is as the library left it for its
// next response.
void joinBlocks(Request& request, bool ending) {
  if (request.socket < 0 || ending == !request.joining) return;
  request.joining = !ending;
  setNoDelay(request.socket, ending);
}

ssize_t readBlock(void* cls, uint64_t position, char* buffer, size_t room) {
  Request& request = *static_cast<Request*>(cls);
  Entry& entry = *request.entry;
  int n = -1;
  bool stop = false;
  if (!entry.withdrawn) {
    std::lock_guard<std::mutex> lock(entry.mutex);
    if (!holds(request)) {
      n = -1;
    } else if (stopped(entry)) {
      stop = true;
    } else {
      n = request.reader(buffer, request.start + position, static_cast<unsigned>(room));
      if (n > 0) moved(request, static_cast<uint64_t>(n));
    }
  }
  joinBlocks(request, n <= 0 || position + static_cast<uint64_t>(n) >= request.length);
  if (stop) return MHD_CONTENT_READER_END_OF_STREAM;
  // A reader that has nothing more before the announced end (the file shrank,
  // or a read failed) ends the body short: waiting for it would only spin
  // until the idle time-out.
  return n > 0 ? static_cast<ssize_t>(n) : MHD_CONTENT_READER_END_WITH_ERROR;
}

MHD_Result serveGet(MHD_Connection* connection, Request& request) {
  Entry& entry = *request.entry;
  uint64_t total;
  bool cancelled;
  {
    std::lock_guard<std::mutex> lock(entry.mutex);
    if (!holds(request)) return replyEmpty(connection, MHD_HTTP_NOT_FOUND);
    total = entry.total.load();
    entry.transferred = request.start;
    changed(entry);
    cancelled = stopped(entry);
  }
  request.replied = true;
  if (request.start > total) return replyEmpty(connection, MHD_HTTP_RANGE_NOT_SATISFIABLE, total);
  // A cancelled transport serves nothing more.
  if (cancelled) return replyEmpty(connection, MHD_HTTP_SERVICE_UNAVAILABLE);
  request.length = total - request.start;
  if (request.length > kBlockSize) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info) {
      request.socket = info->connect_fd;
      ::setsockopt(request.socket, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsentLimit,
                   sizeof kUnsentLimit);
    }
  }
  MHD_Response* response =
      MHD_create_response_from_callback(request.length, kBlockSize, &readBlock, &request, nullptr);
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

// Stores (or, for a complete target, drops) one piece of a PUT body; false
// when the request cannot go on. The entry's mutex is held.
bool takePiece(Request& request, const char* data, size_t* size) {
  Entry& entry = *request.entry;
  if (stopped(entry)) return false;
  if (request.discard) {
    if (*size > request.room) return false;
    request.room -= *size;
    stepped(entry, *size, Clock::now());
    *size = 0;
    return true;
  }
  const uint64_t at = entry.transferred.load();
  const uint64_t total = entry.total.load();
  // Only a body without a length can get here with more than the file holds.
  if (at > total || *size > total - at) return false;
  const int n = request.writer(data, at, static_cast<unsigned>(*size));
  if (n <= 0) return false;
  // Stored on without a gap from a start within what the target held.
  if (request.start <= entry.held) entry.held = std::max(entry.held, at + static_cast<uint64_t>(n));
  moved(request, static_cast<uint64_t>(n));
  *size -= static_cast<size_t>(n);
  return true;
}

// Called for each piece of the body as it arrives, then once with none left.
// The server library cannot answer in the middle of a body: a piece that
// cannot be stored closes the connection, and the peer's request fails.
MHD_Result receivePut(MHD_Connection* connection, Request& request, const char* data,
                      size_t* size) {
  Entry& entry = *request.entry;
  if (entry.withdrawn) return MHD_NO;
  {
    std::lock_guard<std::mutex> lock(entry.mutex);
    if (!holds(request)) return MHD_NO;
    if (!request.putBegun && !request.discard) {
      if (request.hasRange)
        printDebugFormat(boost::format("requestPut start: %1%\n") % request.start);
      entry.transferred = request.start;
      changed(entry);
    }
    request.putBegun = true;
    if (*size > 0) return takePiece(request, data, size) ? MHD_YES : MHD_NO;
  }
  // Every piece is taken.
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
  joinBlocks(*request, true);
  Entry& entry = *request->entry;
  {
    std::lock_guard<std::mutex> lock(entry.mutex);
    // Ended already when its path was withdrawn or taken over.
    if (holds(*request)) {
      entry.holder = 0;
      report(*request, Transfer::EVENT_END);
      const bool wasFinished = entry.finished;
      entry.finished = true;
      tellWaiters(entry, entry.connected, wasFinished);
    }
  }
  wakeBusyWaiters();
}

// Where the registry key of `url` begins: after its port, or after its host
// when it names no port; its end for a URL that does not parse.
size_t pathOffset(const std::string& url) {
  UriUriA uri;
  const char* error = nullptr;
  if (uriParseSingleUriA(&uri, url.c_str(), &error) != URI_SUCCESS) return url.size();
  const char* from = nullptr;
  if (uri.portText.first) {
    from = uri.portText.afterLast;
  } else if (uri.hostText.first) {
    from = uri.hostText.afterLast;
    // An address in brackets ends with the bracket.
    if ((uri.hostData.ip6 || uri.hostData.ipFuture.first) && *from == ']') ++from;
  }
  const size_t at = from ? static_cast<size_t>(from - url.c_str()) : url.size();
  uriFreeUriMembersA(&uri);
  return at;
}

EntryPtr registerEntry(std::shared_ptr<const HttpServer::Publisher> publisher, std::string&& url,
                       Transfer::Writer* writer, Transfer::Reader* reader, uint64_t start,
                       uint64_t total) {
  const size_t at = pathOffset(url);
  ServerState& server = state();
  std::lock_guard<std::mutex> lock(server.registryMutex);
  const auto found = server.registry.find(std::string_view(url).substr(at));
  const bool fresh = found == server.registry.end();
  const EntryPtr entry = fresh ? std::make_shared<HttpServer::Entry>() : *found;
  std::lock_guard<std::mutex> entryLock(entry->mutex);
  // A path registered again keeps its place in the registry: its key is the same.
  entry->url = std::move(url);
  entry->pathAt = static_cast<uint32_t>(at);
  if (fresh) server.registry.insert(entry);
  if (writer) entry->writer = std::move(*writer);
  if (reader) entry->reader = std::move(*reader);
  entry->start = start;
  entry->total = total;
  entry->publisher = std::move(publisher);
  entry->held = start;
  return entry;
}

std::shared_ptr<const HttpServer::Publisher> publisherOf(const Transfer::EventHandler& event,
                                                         std::atomic<bool>* stop) {
  return std::make_shared<const HttpServer::Publisher>(HttpServer::Publisher{event, stop});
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
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_CONNECTION_LIMIT,
        kConnectionLimit, MHD_OPTION_PER_IP_CONNECTION_LIMIT, kConnectionsPerAddress,
        MHD_OPTION_END);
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

void HttpServer::wakeWaiters() {
  ServerState& server = state();
  std::vector<WaiterPtr> waiting;
  {
    std::lock_guard<std::mutex> lock(server.waitersMutex);
    waiting = server.waiters;
  }
  for (const WaiterPtr& waiter : waiting) {
    std::lock_guard<std::mutex> lock(waiter->mutex);
    waiter->wake.notify_one();
  }
}

HttpServer::Batch::Batch(const Transfer::EventHandler& event, std::atomic<bool>* stop)
    : publisher(publisherOf(event, stop)) {}

HttpServer::Batch::~Batch() = default;

void HttpServer::Batch::reserve(size_t count) { entries.reserve(entries.size() + count); }

void HttpServer::addPutTarget(const std::string& url, uint64_t total,
                              const Transfer::Writer& writer, uint64_t start,
                              const Transfer::EventHandler& event, std::atomic<bool>* stop) {
  Transfer::Writer copy = writer;
  registerEntry(publisherOf(event, stop), std::string(url), &copy, nullptr, start, total);
}

void HttpServer::addPutTarget(const std::string& url, uint64_t total, Transfer::Writer&& writer,
                              uint64_t start, const Transfer::EventHandler& event,
                              std::atomic<bool>* stop) {
  registerEntry(publisherOf(event, stop), std::string(url), &writer, nullptr, start, total);
}

void HttpServer::addGetSource(const Transfer::Reader& reader, uint64_t start, uint64_t total,
                              const std::string& url, const Transfer::EventHandler& event,
                              std::atomic<bool>* stop) {
  Transfer::Reader copy = reader;
  registerEntry(publisherOf(event, stop), std::string(url), nullptr, &copy, start, total);
}

void HttpServer::addGetSource(Transfer::Reader&& reader, uint64_t start, uint64_t total,
                              const std::string& url, const Transfer::EventHandler& event,
                              std::atomic<bool>* stop) {
  registerEntry(publisherOf(event, stop), std::string(url), nullptr, &reader, start, total);
}

void HttpServer::addPutTarget(Batch& batch, std::string&& url, uint64_t total,
                              Transfer::Writer&& writer, uint64_t start) {
  batch.entries.push_back(
      registerEntry(batch.publisher, std::move(url), &writer, nullptr, start, total));
}

void HttpServer::addGetSource(Batch& batch, Transfer::Reader&& reader, uint64_t start,
                              uint64_t total, std::string&& url) {
  batch.entries.push_back(
      registerEntry(batch.publisher, std::move(url), nullptr, &reader, start, total));
}

namespace {

// Waits for the registered entries of `watched` (in the order of their URLs,
// an entry once for each time it is listed) and withdraws them; `listed`
// counts the URLs for the stall time.
bool awaitEntries(const std::vector<EntryPtr>& watched, size_t listed) {
  ServerState& server = state();
  if (watched.empty()) return false;

  // What the paths lack now; from here on their requests keep it.
  const auto waiter = std::make_shared<Waiter>();
  uint64_t moved = 0;
  for (const EntryPtr& watchedEntry : watched) {
    Entry& entry = *watchedEntry;
    std::lock_guard<std::mutex> entryLock(entry.mutex);
    if (entry.waiters.contains(waiter.get())) continue;  // a URL listed twice
    std::lock_guard<std::mutex> lock(waiter->mutex);
    if (!entry.finished) {
      ++waiter->unfinished;
      if (!entry.connected) {
        auto slot = std::find_if(waiter->unasked.begin(), waiter->unasked.end(),
                                 [&](const auto& s) { return s.first == entry.stop(); });
        if (slot == waiter->unasked.end())
          waiter->unasked.emplace_back(entry.stop(), 1);
        else
          ++slot->second;
      }
    }
    moved += entry.transferred.load();
    entry.waiters.add(waiter.get());
  }
  // Progress from before the wait counts as progress of its first round.
  waiter->changes += moved;
  {
    std::lock_guard<std::mutex> lock(server.waitersMutex);
    server.waiters.push_back(waiter);
  }

  {
    const auto stall = std::chrono::seconds(listed / 200 + 15);
    uint64_t lastChanges = 0;
    std::unique_lock<std::mutex> lock(waiter->mutex);
    // Checked under the waiter's mutex, so that an end reported just before
    // the wait still wakes it.
    while (!waiter->done()) {
      const auto t = Clock::now();
      waiter->wake.wait_for(lock, stall + std::chrono::seconds(1));
      if (waiter->done()) break;
      const uint64_t changes = waiter->changes.load();
      if (Clock::now() - t > stall && changes == lastChanges) break;
      lastChanges = changes;
    }
  }
  {
    std::lock_guard<std::mutex> lock(server.waitersMutex);
    server.waiters.erase(std::find(server.waiters.begin(), server.waiters.end(), waiter));
  }

  // Withdraw the paths, then every entry: a request that is still open
  // reaches nothing of the registration any more, and its end is reported
  // here. Once the entry's mutex is ours, no call into the registration is
  // in progress either.
  {
    std::lock_guard<std::mutex> lock(server.registryMutex);
    for (const EntryPtr& entry : watched) {
      const auto found = server.registry.find(entry->path());
      if (found != server.registry.end() && *found == entry) server.registry.erase(found);
    }
  }
  uint64_t done = 0, expected = 0;
  for (const EntryPtr& watchedEntry : watched) {
    Entry& entry = *watchedEntry;
    entry.withdrawn = true;
    std::lock_guard<std::mutex> lock(entry.mutex);
    endHolder(entry);
    entry.waiters.remove(waiter.get());
    done += entry.transferred.load();
    expected += entry.total.load();
  }
  return done == expected;
}

}  // namespace

bool HttpServer::waitForCompletion(const std::list<std::string>& urls) {
  ServerState& server = state();
  std::vector<EntryPtr> watched;
  watched.reserve(urls.size());
  {
    std::lock_guard<std::mutex> lock(server.registryMutex);
    for (const std::string& url : urls) {
      const auto found = server.registry.find(std::string_view(url).substr(pathOffset(url)));
      if (found != server.registry.end()) watched.push_back(*found);
    }
  }
  return awaitEntries(watched, urls.size());
}

bool HttpServer::waitForCompletion(Batch& batch) {
  std::vector<EntryPtr> watched;
  watched.swap(batch.entries);
  const size_t listed = watched.size();
  {
    // A path that another wait has withdrawn since is not watched, as if it
    // had been looked up by its URL now.
    ServerState& server = state();
    std::lock_guard<std::mutex> lock(server.registryMutex);
    watched.erase(std::remove_if(watched.begin(), watched.end(),
                                 [&](const EntryPtr& entry) {
                                   const auto found = server.registry.find(entry->path());
                                   return found == server.registry.end() || *found != entry;
                                 }),
                  watched.end());
  }
  return awaitEntries(watched, listed);
}

std::string HttpServer::urlPath(const std::string& url) {
  const size_t at = pathOffset(url);
  return at < url.size() ? url.substr(at) : std::string();
}

}  // namespace Quorlen
