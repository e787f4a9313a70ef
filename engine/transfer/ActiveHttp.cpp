#include "transfer/ActiveHttp.h"

#include <curl/curl.h>

#include <strings.h>
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <thread>
#include <vector>

#include <boost/format.hpp>

#include "env/WindowsProxyUtil.h"
#include "util/Clock.h"
#include "util/Hooks.h"

namespace Quorlen {

namespace {

constexpr int64_t kAttemptWindowMicros = 10001000;
constexpr int kMaxAttempts = 20;
constexpr int kShortPauses = 5;
constexpr std::chrono::milliseconds kShortPause{200};
constexpr std::chrono::milliseconds kLongPause{1000};
constexpr long kConnectTimeoutSeconds = 10;
constexpr long kLowSpeedBytes = 10;
constexpr long kLowSpeedSeconds = 10;
// Large blocks make an unthrottled download keep up with the disk; a throttled
// one keeps the library's small blocks, so that every block waits briefly.
// (Uploads keep the library's block size: larger ones measured slower.)
constexpr long kUnthrottledBuffer = 512 * 1024;
constexpr std::chrono::milliseconds kWriteReportInterval{50};
// A write of a whole aligned block makes the file system take page-cache
// memory in pieces of that size. Pieces of 512 KiB and more come from memory
// the kernel must first clear afresh (most of it, on a machine that hands
// idle memory back to its host), and a gigabyte took four to six times the
// kernel time of writes of 128 KiB; pieces much smaller cost a call per page.
constexpr uint64_t kWriteBlock = 128 * 1024;

CURL* easy(void* handle) { return static_cast<CURL*>(handle); }

// The first byte that a Content-Range value "bytes A-B/C" names, or with
// `unsatisfied` the length C that "bytes */C" names; false when the value is
// not of that form.
bool contentRangeNumber(const char* value, bool unsatisfied, uint64_t& number) {
  const char* at = value;
  if (strncasecmp(at, "bytes", 5) != 0) return false;
  at += 5;
  if (*at != ' ') return false;
  while (*at == ' ') ++at;
  if (unsatisfied) {
    if (at[0] != '*' || at[1] != '/') return false;
    at += 2;
  }
  if (*at < '0' || *at > '9') return false;
  number = 0;
  for (; *at >= '0' && *at <= '9'; ++at) {
    const auto digit = static_cast<uint64_t>(*at - '0');
    if (number > (UINT64_MAX - digit) / 10) return false;
    number = number * 10 + digit;
  }
  return unsatisfied ? *at == '\0' : *at == '-';
}

}  // namespace

struct ActiveHttp::Request {
  // What the reply of an attempt is to the file.
  enum Answer {
    UNDECIDED,
    FILE_DATA,     // its body is the file from `offset` on
    NOTHING_LEFT,  // the peer holds nothing past `start`, which is the file's end
    REFUSED,       // an error page, another range, or an attempt that failed
  };

  ActiveHttp* transport;
  CURL* curl;
  const std::string& url;
  bool isDownload;
  uint64_t start;
  uint64_t total;
  const Writer* writer;
  const Reader* reader;
  // The position of the next byte of the file; back at `start` for every
  // attempt, and at 0 when a reply brings the whole file again.
  uint64_t offset = 0;
  // The position last reported by this attempt; -1 before its first report.
  int64_t lastReported = -1;
  // When the data callback last reported the position itself.
  std::chrono::steady_clock::time_point lastWriteReport{};
  Answer answer = UNDECIDED;
  // The reply carried more than the file holds; the excess was not stored.
  bool overran = false;
  // Received bytes from `offset` on, not yet written.
  std::vector<char> pending{};

  // Every attempt begins afresh, its reports too: the first report of a
  // retry is its own start, whatever the attempt before it reported.
  void beginAttempt() {
    offset = start;
    lastReported = -1;
    lastWriteReport = {};
    answer = UNDECIDED;
    overran = false;
    pending.clear();
  }

  // Only file data reaches the writer, and only at its own place: an error
  // page, or bytes of another range, written at `offset` would corrupt the
  // file. A 206 counts when its range begins at the byte asked for. A 200 is
  // the whole file: to a ranged request it is taken when its length shows the
  // whole file (written from 0: the file starts again) or just the rest (the
  // peer ignored the range but served from it); a body of unknown length
  // (chunked, compressed) is refused. A 416 counts only for the empty rest of
  // a file, when it names the same size. A reply that announces more than the
  // file holds from where it is written is another file: refused before a
  // byte of it is stored.
  Answer decide() {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    const int64_t length = announcedLength();
    const auto longerThan = [length](uint64_t room) {
      return length >= 0 && static_cast<uint64_t>(length) > room;
    };
    uint64_t number = 0;
    if (status == 206)
      return contentRange(false, number) && number == start && !longerThan(total - start)
                 ? FILE_DATA
                 : REFUSED;
    if (status == 416)
      return start == total && contentRange(true, number) && number == total ? NOTHING_LEFT
                                                                             : REFUSED;
    if (status != 200) return REFUSED;
    if (start == 0) return longerThan(total) ? REFUSED : FILE_DATA;
    if (length < 0) return REFUSED;
    if (static_cast<uint64_t>(length) == total - start) return FILE_DATA;
    if (static_cast<uint64_t>(length) != total) return REFUSED;
    offset = 0;
    return FILE_DATA;
  }
  // The body's announced length; -1 when it is unknown (chunked) or not the
  // file's (compressed).
  int64_t announcedLength() const {
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    return length < 0 || compressed() ? -1 : static_cast<int64_t>(length);
  }
  bool contentRange(bool unsatisfied, uint64_t& number) const {
    curl_header* header = nullptr;
    return curl_easy_header(curl, "Content-Range", 0, CURLH_HEADER, -1, &header) == CURLHE_OK &&
           header != nullptr && contentRangeNumber(header->value, unsatisfied, number);
  }
  // The reply names a content encoding: its length is not the file's.
  bool compressed() const {
    curl_header* header = nullptr;
    return curl_easy_header(curl, "Content-Encoding", 0, CURLH_HEADER, -1, &header) == CURLHE_OK &&
           header != nullptr && std::string(header->value) != "identity";
  }
};

namespace {

// Reports the file position reached when it moved since the last report.
void reportPosition(ActiveHttp::Request& request, uint64_t position) {
  if (static_cast<int64_t>(position) == request.lastReported) return;
  request.lastReported = static_cast<int64_t>(position);
  request.transport->onEvent(request.url, position, request.total, Transfer::EVENT_PROGRESS);
}

// Hands what waits in `pending` to the writer at `offset`; false when the
// writer took less.
bool storePending(ActiveHttp::Request& request) {
  if (request.pending.empty()) return true;
  const size_t size = request.pending.size();
  const int taken =
      (*request.writer)(request.pending.data(), request.offset, static_cast<unsigned>(size));
  request.pending.clear();
  if (taken > 0) request.offset += static_cast<uint64_t>(taken);
  return taken > 0 && static_cast<size_t>(taken) == size;
}

// The bytes that reach the file's end wait for the reply's end: a body that
// goes on past it (of unknown length) is another file, and a file that
// reached its end would count as received.
bool waitsForTheEnd(const ActiveHttp::Request& request) {
  return request.offset + request.pending.size() >= request.total;
}

size_t writeBody(char* data, size_t size, size_t count, void* context) {
  auto& request = *static_cast<ActiveHttp::Request*>(context);
  const size_t n = size * count;
  if (request.answer == ActiveHttp::Request::UNDECIDED) request.answer = request.decide();
  if (request.answer != ActiveHttp::Request::FILE_DATA) return n;
  // Nothing is stored past the file's end.
  const uint64_t room =
      request.total - std::min(request.offset + request.pending.size(), request.total);
  if (n > room) request.overran = true;
  if (room == 0) return n;
  const char* at = data;
  size_t left = static_cast<size_t>(std::min<uint64_t>(n, room));
  // The library hands the body over in pieces of 16 KiB that follow the
  // peer's segments, not the file's pages: written one by one, most writes
  // would begin and end inside a page, half as slow again. An unthrottled
  // download gathers them into writes that end on a kWriteBlock boundary of
  // the file; a throttled one writes every piece, so that each waits briefly.
  const bool gather = request.transport->speedLimit.load() == 0;
  while (left > 0) {
    size_t take = left;
    size_t target = 0;
    if (gather) {
      target = static_cast<size_t>(kWriteBlock - request.offset % kWriteBlock);
      take = std::min(left, target - request.pending.size());
    }
    request.pending.insert(request.pending.end(), at, at + take);
    at += take;
    left -= take;
    if ((!gather || request.pending.size() == target) && !waitsForTheEnd(request) &&
        !storePending(request))
      return 0;  // the library fails the attempt with its write error
  }
  // The library reads many blocks between its progress calls; a throttled
  // download would report its progress seconds apart. A report for every
  // block, though, costs a fast download a wake of the dispatcher per block:
  // at most one every kWriteReportInterval from here. What waits is written
  // first, so that a slow download reports as it arrives.
  const auto now = std::chrono::steady_clock::now();
  if (now - request.lastWriteReport >= kWriteReportInterval) {
    if (!waitsForTheEnd(request) && !storePending(request)) return 0;
    request.lastWriteReport = now;
    reportPosition(request, request.offset);
  }
  return n;
}

// The reply to a PUT carries no file data; without a function of its own the
// library would print it on the host's standard output.
size_t discardReply(char*, size_t size, size_t count, void*) { return size * count; }

size_t readBody(char* buffer, size_t size, size_t count, void* context) {
  auto& request = *static_cast<ActiveHttp::Request*>(context);
  const size_t room = size * count;
  if (request.offset >= request.total) return 0;
  const auto want = static_cast<unsigned>(std::min<uint64_t>(room, request.total - request.offset));
  const int got = (*request.reader)(buffer, request.offset, want);
  if (got > 0) {
    request.offset += static_cast<uint64_t>(got);
    return static_cast<size_t>(got);
  }
  // A reader that fails, or runs dry before the announced length, is a file
  // error. Ending the body short instead would leave the peer waiting for
  // bytes that never come until the low-speed abort, which reads as a
  // connection failure. A count above the room asked for is the library's
  // read error.
  return room + 1;
}

// The library rewinds the body when it must send the request again on a fresh
// connection (a kept connection that the peer had closed meanwhile).
int seekBody(void* context, curl_off_t offset, int origin) {
  auto& request = *static_cast<ActiveHttp::Request*>(context);
  if (origin != SEEK_SET || offset < 0 ||
      static_cast<uint64_t>(offset) > request.total - request.start)
    return CURL_SEEKFUNC_CANTSEEK;
  request.offset = request.start + static_cast<uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

int reportProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
  auto& request = *static_cast<ActiveHttp::Request*>(context);
  if (request.transport->canceled.load()) return 1;
  // A download counts what reached the writer, so that a discarded error page
  // is not reported as progress.
  reportPosition(request,
                 request.isDownload
                     ? request.offset
                     : request.start + static_cast<uint64_t>(std::max<curl_off_t>(uploaded, 0)));
  return 0;
}

curl_slist* appendHeader(curl_slist* list, const std::string& line) {
  curl_slist* longer = curl_slist_append(list, line.c_str());
  return longer ? longer : list;
}

}  // namespace

ActiveHttp::ActiveHttp() = default;

ActiveHttp::~ActiveHttp() {
  if (handle) curl_easy_cleanup(easy(handle));
}

bool ActiveHttp::download(const std::string& url, uint64_t total, const Writer& writer,
                          uint64_t start) {
  Request request{this, nullptr, url, true, start, total, &writer, nullptr};
  request.pending.reserve(
      static_cast<size_t>(std::min<uint64_t>(kWriteBlock, total - std::min(start, total))));
  return perform(request);
}

bool ActiveHttp::upload(const Reader& reader, uint64_t start, uint64_t total,
                        const std::string& url) {
  Request request{this, nullptr, url, false, start, total, nullptr, &reader};
  return perform(request);
}

bool ActiveHttp::hasConnectionError() { return connectionError; }

bool ActiveHttp::hasFileError() { return fileError; }

bool ActiveHttp::perform(Request& request) {
  // A range that begins past the end names no bytes to move.
  if (request.start > request.total) return false;
  if (handle)
    curl_easy_reset(easy(handle));  // keeps the open connection
  else
    handle = curl_easy_init();
  CURL* curl = easy(handle);
  if (curl == nullptr) return false;
  request.curl = curl;

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // File URLs come from the relay server's and the peer's replies: web
  // addresses only (a file:// URL would read or write local files).
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);

  // Only requests through the relay server may use the proxy. Without one the
  // proxy is set empty, or libcurl would follow the proxy variables itself.
  std::string proxy;
  if (useProxy && viaServer) {
    WindowsProxyUtil proxyUtil;
    if (proxyUtil.findProxy(request.url.c_str()))
      proxy = proxyUtil.proxyString(proxyUser.c_str(), proxyPassword.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");

  const bool throttled = speedLimit.load() > 0;
  curl_slist* headers = appendHeader(nullptr, "User-Agent: quorlen/1.0");
  if (request.isDownload) {
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    // Even a request from 0 names its range: a peer that registered the file
    // from a later byte would answer a bare GET from there.
    headers = appendHeader(headers, (boost::format("Range: bytes=%1%-") % request.start).str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &request);
    if (!throttled) curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kUnthrottledBuffer);
  } else {
    if (request.start > 0)
      headers = appendHeader(headers, (boost::format("Content-Range: bytes %1%-%2%/%3%") %
                                       request.start % (request.total - 1) % request.total)
                                          .str());
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE,
                     static_cast<curl_off_t>(request.total - request.start));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discardReply);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, readBody);
    curl_easy_setopt(curl, CURLOPT_READDATA, &request);
    curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, seekBody);
    curl_easy_setopt(curl, CURLOPT_SEEKDATA, &request);
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, reportProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &request);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

  request.offset = request.start;
  onEvent(request.url, request.start, request.total, EVENT_START);
  const int status = runAttempts(request);
  onEvent(request.url, request.offset, request.total, EVENT_END);

  bool ok = request.offset == request.total && !request.overran;
  if (request.isDownload) {
    ok = ok && (request.answer == Request::FILE_DATA || request.answer == Request::NOTHING_LEFT);
  } else {
    curl_off_t sent = -1;
    curl_easy_getinfo(curl, CURLINFO_SIZE_UPLOAD_T, &sent);
    ok = ok && status == 200 && sent >= 0 &&
         static_cast<uint64_t>(sent) == request.total - request.start;
  }
  // The handle stays for the next request; the header list must not.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  return ok;
}

int ActiveHttp::runAttempts(Request& request) {
  CURL* curl = request.curl;
  const int64_t firstBegan = steadyMicros();
  int status = 0;
  for (int attempt = 0;;) {
    if (canceled.load()) return status;
    request.beginAttempt();
    connectionError = false;
    fileError = false;
    CURLcode result = curl_easy_perform(curl);
    // A whole reply's last bytes still wait; a broken one's go with the
    // attempt, and so do those of a body that ran past the file's end.
    if (result == CURLE_OK && request.overran) request.pending.clear();
    if (result == CURLE_OK && !storePending(request)) result = CURLE_WRITE_ERROR;
    if (result == CURLE_OK && request.answer == Request::FILE_DATA)
      reportPosition(request, request.offset);
    if (result == CURLE_OK) {
      // A reply without a body (the empty rest of a file) is judged at its end.
      if (request.isDownload && request.answer == Request::UNDECIDED)
        request.answer = request.decide();
      long code = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
      status = static_cast<int>(code);
      if (status != 404) return status;
      // 404: the peer has not published the file yet.
    } else {
      request.answer = Request::REFUSED;  // what came of a broken reply does not count
      const char* effective = nullptr;
      curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
      printDebugFormat(boost::format("file transfer failed (%1%): %2% (%3%)\n") %
                       static_cast<int>(result) % curl_easy_strerror(result) %
                       (effective ? effective : ""));
      if (result == CURLE_COULDNT_CONNECT || result == CURLE_OPERATION_TIMEDOUT ||
          result == CURLE_SSL_CONNECT_ERROR) {
        connectionError = true;
      } else if (result == CURLE_WRITE_ERROR || result == CURLE_READ_ERROR) {
        fileError = true;
        return status;
      } else if (result == CURLE_UNSUPPORTED_PROTOCOL) {
        return status;  // a URL that is no web address stays one: no further attempt
      }
    }
    if (steadyMicros() - firstBegan >= kAttemptWindowMicros) return status;
    std::this_thread::sleep_for(attempt < kShortPauses ? kShortPause : kLongPause);
    if (++attempt >= kMaxAttempts) return status;
  }
}

}  // namespace Quorlen
