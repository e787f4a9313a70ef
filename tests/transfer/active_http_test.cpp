// ActiveHttp against real HTTP on 127.0.0.1: a scripted server that records
// what the transport sent and answers as each case says.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "ProxyVariables.h"
#include "ScriptedServer.h"
#include "ServerTestKit.h"
#include "TempDir.h"
#include "TinyProxy.h"
#include "transfer/ActiveHttp.h"

using namespace Quorlen;
using namespace QuorlenTest;
using QuorlenTest::TempDir;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

Reply bytesReply(int status, const std::string& body,
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
  Reply r;
  r.status = status;
  r.body = body;
  r.headers = std::move(headers);
  return r;
}

// The file `all` from `start` on, sent in pieces of `piece` bytes: a 200 from
// 0, else a 206 that names its range.
Reply rangeReply(const std::string& all, uint64_t start, size_t piece) {
  Reply reply = bytesReply(200, all);
  if (start > 0)
    reply = bytesReply(
        206, all.substr(start),
        {{"Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(all.size() - 1) +
                               "/" + std::to_string(all.size())}});
  reply.pieceBytes = piece;
  return reply;
}

// A large body: its size, where the download begins, the pieces it comes in.
struct BodyRow {
  const char* name;
  uint64_t start;
  size_t size;
  size_t piece;
};

class ActiveHttpTest : public DescriptorCheck {
 protected:
  ActiveHttpTest() { transport.eventHandler = events.handler(); }

  std::vector<std::string> failureLines() const {
    return log.linesStartingWith("file transfer failed");
  }

  LogCapture log;
  ScriptedServer server;
  TempDir dir;
  EventRecorder events;
  ActiveHttp transport;
};

// A request from 0 names its range too: a peer that registered the file from
// a later byte answers a bare GET from there.
TEST_F(ActiveHttpTest, DownloadFromTheStartNamesItsRange) {
  const std::string bytes = patternBytes(300000);
  server.reply("/f", bytesReply(200, bytes));
  const std::string url = server.url("/f");
  MemoryTarget target(0);
  ASSERT_TRUE(transport.download(url, bytes.size(), target.writer(), 0));
  EXPECT_EQ(target.bytes(), bytes);

  ASSERT_EQ(server.requests().size(), 1u);
  const RecordedRequest request = server.requests()[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.header("User-Agent"), "quorlen/1.0");
  EXPECT_EQ(request.header("Range"), "bytes=0-");
  EXPECT_FALSE(transport.hasConnectionError());
  EXPECT_FALSE(transport.hasFileError());

  // One start, progress that only grows and ends at the total, one end.
  const auto all = events.events();
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all.front(), (RecordedEvent{url, 0, bytes.size(), Transfer::EVENT_START}));
  EXPECT_EQ(all.back(), (RecordedEvent{url, bytes.size(), bytes.size(), Transfer::EVENT_END}));
  const auto progress = events.ofType(Transfer::EVENT_PROGRESS);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front().done, 0u) << "the first report is the start";
  EXPECT_EQ(progress.back().done, bytes.size());
  for (size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i].done, progress[i - 1].done);
  EXPECT_TRUE(failureLines().empty());
}

// A download asks for the rest from its start; a 206 counts only when its
// range begins at that byte, and a 200 (to a request from 0, or with just the
// rest) when exactly the rest arrived. Bytes of another range never reach the
// writer: at the asked offset they would corrupt the file.
TEST_F(ActiveHttpTest, DownloadTakesOnlyTheRangeItAskedFor) {
  const std::string bytes = patternBytes(5000);
  const std::string rest = bytes.substr(1000);
  const auto ranged = [](const std::string& body, const char* range) {
    return bytesReply(206, body, {{"Content-Range", range}});
  };
  struct Row {
    const char* name;
    uint64_t start;
    Reply reply;
    bool ok;
    bool stored;  // something reached the writer
  };
  const Row rows[] = {
      {"206 from the byte asked for", 1000, ranged(rest, "bytes 1000-4999/5000"), true, true},
      {"200 with the rest", 1000, bytesReply(200, rest), true, true},
      {"206 short of the end", 1000, ranged(rest.substr(0, 3000), "bytes 1000-3999/5000"), false,
       true},
      // Longer than the file: another file, of which nothing is stored.
      {"206 past the end", 1000, ranged(rest + "xyz", "bytes 1000-5002/5003"), false, false},
      {"200 past the end asked from 0", 0, bytesReply(200, bytes + "xyz"), false, false},
      {"206 from an earlier byte", 1000, ranged(bytes, "bytes 0-4999/5000"), false, false},
      {"206 from a later byte", 1000, ranged(bytes.substr(2000), "bytes 2000-4999/5000"), false,
       false},
      {"206 without its range", 1000, bytesReply(206, rest), false, false},
      {"206 naming no range", 1000, ranged(rest, "bytes */5000"), false, false},
      {"206 in another unit", 1000, ranged(rest, "items 1000-4999/5000"), false, false},
      {"416", 1000, bytesReply(416, ""), false, false},
      {"200 asked from 0", 0, bytesReply(200, bytes), true, true},
      {"206 from 0 asked from 0", 0, ranged(bytes, "bytes 0-4999/5000"), true, true},
      // A publisher that registered the file from a later byte.
      {"206 from a later byte asked from 0", 0, ranged(rest, "bytes 1000-4999/5000"), false, false},
      {"206 without its range asked from 0", 0, bytesReply(206, bytes), false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server.clearRequests();
    server.reply("/f", row.reply);
    MemoryTarget target(row.start);
    EXPECT_EQ(transport.download(server.url("/f"), 5000, target.writer(), row.start), row.ok);
    ASSERT_EQ(server.requests().size(), 1u) << "no status but 404 is retried";
    EXPECT_EQ(server.requests()[0].header("Range"), "bytes=" + std::to_string(row.start) + "-");
    EXPECT_EQ(!target.offsets().empty(), row.stored);
    if (row.ok) {
      EXPECT_EQ(target.bytes().substr(row.start), bytes.substr(row.start));
      EXPECT_EQ(target.offsets().front(), row.start) << "the rest lands at the resume point";
    }
  }
}

TEST_F(ActiveHttpTest, UploadSendsTheRange) {
  const std::string bytes = patternBytes(5000);
  struct Row {
    uint64_t start;
    int status;
    bool ok;
    const char* contentRange;  // null: none
  };
  const Row rows[] = {
      {1000, 200, true, "bytes 1000-4999/5000"},
      {0, 200, true, nullptr},
      {0, 201, false, nullptr},
      {0, 500, false, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "start " << row.start << ", status " << row.status);
    server.clearRequests();
    server.reply("/put", row.status, "the peer's own reply");
    MemorySource source(bytes);
    testing::internal::CaptureStdout();
    EXPECT_EQ(transport.upload(source.reader(), row.start, bytes.size(), server.url("/put")),
              row.ok);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the reply is no output of the host";
    ASSERT_EQ(server.requests().size(), 1u) << "no status but 404 is retried";
    const RecordedRequest request = server.requests()[0];
    EXPECT_EQ(request.method, "PUT");
    EXPECT_EQ(request.header("User-Agent"), "quorlen/1.0");
    EXPECT_EQ(request.body, bytes.substr(row.start));
    EXPECT_EQ(request.header("Content-Length"), std::to_string(bytes.size() - row.start));
    if (row.contentRange)
      EXPECT_EQ(request.header("Content-Range"), row.contentRange);
    else
      EXPECT_FALSE(request.hasHeader("Content-Range"));
    EXPECT_EQ(source.offsets().front(), row.start);
  }
  EXPECT_TRUE(failureLines().empty());
}

// A peer that publishes the file 2.5 s after the first attempt: five short
// pauses, then long ones; the eighth attempt (at about 3 s) gets the file.
TEST_F(ActiveHttpTest, NotFoundIsRetriedWithThePausePattern) {
  const std::string bytes = patternBytes(1000);
  std::mutex mutex;
  std::optional<Clock::time_point> first;
  server.handle("/late", [&](const RecordedRequest& request) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!first) first = request.received;
    return secondsBetween(*first, request.received) < 2.5 ? bytesReply(404, "Not Found")
                                                          : bytesReply(200, bytes);
  });
  MemoryTarget target(0);
  EXPECT_TRUE(transport.download(server.url("/late"), bytes.size(), target.writer(), 0));
  EXPECT_EQ(target.bytes(), bytes);
  EXPECT_EQ(target.offsets(), std::vector<uint64_t>{0}) << "no error page reached the writer";

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 8u);
  const double expected[] = {0, 0.2, 0.4, 0.6, 0.8, 1.0, 2.0, 3.0};
  for (size_t i = 1; i < requests.size(); ++i) {
    const double at = secondsBetween(requests[0].received, requests[i].received);
    EXPECT_GE(at, expected[i] - 0.01) << "attempt " << i;
    EXPECT_LT(at, expected[i] + 0.15 * i) << "attempt " << i;
  }
  EXPECT_TRUE(failureLines().empty()) << "a 404 is no library failure";
  // The start, the (single) report of the start, the data, the end.
  const auto all = events.events();
  EXPECT_EQ(all.front().type, Transfer::EVENT_START);
  EXPECT_EQ(all.back(), (RecordedEvent{server.url("/late"), 1000, 1000, Transfer::EVENT_END}));
  EXPECT_EQ(events.ofType(Transfer::EVENT_START).size(), 1u);
  EXPECT_EQ(events.ofType(Transfer::EVENT_END).size(), 1u);
}

// Nothing listens: five attempts 0.2 s apart, then 1 s apart, none begun
// once 10.001 s have passed since the first; each failure is logged.
TEST_F(ActiveHttpTest, RefusedConnectionsEndAfterTheAttemptWindow) {
  const int port = freeLoopbackPort();
  ASSERT_NE(port, 0);
  const std::string url = localUrl(port, "/gone");
  MemoryTarget target(0);
  const auto began = Clock::now();
  EXPECT_FALSE(transport.download(url, 100, target.writer(), 0));
  const double took = secondsBetween(began, Clock::now());
  EXPECT_TRUE(transport.hasConnectionError());
  EXPECT_FALSE(transport.hasFileError());
  // Attempts at 0, 0.2 ... 1.0, then 2.0 ... 10.0; one at 11.0 only when the
  // ten seconds came out a hair short.
  const auto lines = failureLines();
  EXPECT_GE(lines.size(), 15u);
  EXPECT_LE(lines.size(), 16u);
  EXPECT_GE(took, 10.0);
  EXPECT_LT(took, 12.5);
  for (const std::string& line : lines)
    EXPECT_EQ(line, "file transfer failed (7): " +
                        std::string(curl_easy_strerror(CURLE_COULDNT_CONNECT)) + " (" + url +
                        ")\n");
  // Nothing moved: the start, one report of the start per attempt, the end.
  EXPECT_EQ(events.ofType(Transfer::EVENT_START),
            (std::vector<RecordedEvent>{{url, 0, 100, Transfer::EVENT_START}}));
  const auto progress = events.ofType(Transfer::EVENT_PROGRESS);
  EXPECT_EQ(progress.size(), lines.size());
  for (const RecordedEvent& e : progress)
    EXPECT_EQ(e, (RecordedEvent{url, 0, 100, Transfer::EVENT_PROGRESS}));
  EXPECT_EQ(events.events().back(), (RecordedEvent{url, 0, 100, Transfer::EVENT_END}));
}

// A writer that cannot store (a full disk) or a reader that cannot read ends
// the request after its first attempt.
TEST_F(ActiveHttpTest, FileFailuresEndAtOnce) {
  const std::string bytes = patternBytes(20000);
  server.always("/f", bytesReply(200, bytes));
  server.always("/put", bytesReply(200, ""));
  struct Row {
    const char* name;
    std::function<bool()> run;
    CURLcode code;
  };
  const Transfer::Writer refusing = [](const char*, uint64_t, unsigned) { return -1; };
  const Transfer::Writer takingNothing = [](const char*, uint64_t, unsigned) { return 0; };
  const Transfer::Reader failing = [](char*, uint64_t, unsigned) { return -1; };
  // The file shrank to 3000 bytes after its size was taken.
  MemorySource shrunk(bytes.substr(0, 3000));
  const Row rows[] = {
      {"writer fails", [&] { return transport.download(server.url("/f"), 20000, refusing, 0); },
       CURLE_WRITE_ERROR},
      {"writer takes nothing",
       [&] { return transport.download(server.url("/f"), 20000, takingNothing, 0); },
       CURLE_WRITE_ERROR},
      {"reader fails", [&] { return transport.upload(failing, 0, 20000, server.url("/put")); },
       CURLE_READ_ERROR},
      {"reader runs dry",
       [&] { return transport.upload(shrunk.reader(), 0, 20000, server.url("/put")); },
       CURLE_READ_ERROR},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server.clearRequests();
    log.clear();
    const auto began = Clock::now();
    EXPECT_FALSE(row.run());
    EXPECT_LT(secondsBetween(began, Clock::now()), 1.0) << "no pause, no retry";
    EXPECT_TRUE(transport.hasFileError());
    EXPECT_FALSE(transport.hasConnectionError());
    EXPECT_LE(server.requests().size(), 1u);
    const auto lines = failureLines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string expected = "file transfer failed (" + std::to_string(row.code) +
                                 "): " + curl_easy_strerror(row.code) + " (";
    EXPECT_EQ(lines[0].rfind(expected, 0), 0u) << lines[0];
  }
}

// A file URL comes from the network: only web addresses are fetched or sent
// to, so a hostile reply can neither overwrite nor read a local file.
TEST_F(ActiveHttpTest, OnlyWebAddressesAreUsed) {
  const std::string precious = "keep me as I am";
  writeFile(dir / "precious", precious);
  const std::string fileUrl = "file://" + (dir / "precious").string();
  MemorySource upload(patternBytes(5000));
  MemoryTarget download(precious.size());
  for (const std::string& url :
       {fileUrl, std::string("ftp://127.0.0.1:1/x"), std::string("dict://127.0.0.1:1/x")}) {
    SCOPED_TRACE(url);
    log.clear();
    const auto began = Clock::now();
    EXPECT_FALSE(transport.upload(upload.reader(), 0, 5000, url));
    EXPECT_FALSE(transport.download(url, precious.size(), download.writer(), 0));
    EXPECT_LT(secondsBetween(began, Clock::now()), 1.0) << "such a URL is not tried again";
    EXPECT_EQ(failureLines().size(), 2u);
  }
  EXPECT_EQ(readFile(dir / "precious"), precious);
  EXPECT_TRUE(download.offsets().empty()) << "nothing of the local file was read";
}

// A connection that breaks in the middle of the body is tried again, and the
// new attempt begins at the start of the range again.
TEST_F(ActiveHttpTest, BrokenBodyIsRetriedFromTheStart) {
  const std::string bytes = patternBytes(200000);
  const std::string rest = bytes.substr(50000);
  const std::vector<std::pair<std::string, std::string>> range{
      {"Content-Range", "bytes 50000-199999/200000"}};
  Reply broken = bytesReply(206, rest, range);
  broken.breakAfter = 60000;
  server.reply("/f", broken);
  server.reply("/f", bytesReply(206, rest, range));
  MemoryTarget target(50000);
  const std::string url = server.url("/f");
  EXPECT_TRUE(transport.download(url, bytes.size(), target.writer(), 50000));
  EXPECT_EQ(target.bytes().substr(50000), rest);
  const auto offsets = target.offsets();
  EXPECT_EQ(std::count(offsets.begin(), offsets.end(), 50000u), 2) << "two attempts from 50000";
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_GE(secondsBetween(server.requests()[0].received, server.requests()[1].received), 0.19);
  ASSERT_EQ(failureLines().size(), 1u);
  EXPECT_NE(failureLines()[0].find(" (" + url + ")"), std::string::npos);
  EXPECT_FALSE(transport.hasConnectionError()) << "the last attempt succeeded";
  // The retry reports its position from the start again.
  const auto progress = events.ofType(Transfer::EVENT_PROGRESS);
  const auto back = std::find_if(progress.begin() + 1, progress.end(),
                                 [](const RecordedEvent& e) { return e.done == 50000; });
  EXPECT_NE(back, progress.end());
  EXPECT_EQ(events.events().back().done, bytes.size());
}

// A reply that announced more than the file and broke after the file's last
// byte is a failed attempt, even though every byte of the file arrived: it
// never counts as a success (here the writer cancels at that byte, so that
// the broken attempt is the last one).
// A reply that breaks off is no success, and the bytes that would have
// reached the file's end are not stored: the file never looks received.
TEST_F(ActiveHttpTest, ABrokenReplyIsNoSuccess) {
  const std::string bytes = patternBytes(5000);
  Reply broken = bytesReply(200, bytes);
  broken.breakAfter = 4000;
  server.reply("/f", broken);
  server.always("/f", bytesReply(500, "gone"));
  MemoryTarget target(0);
  EXPECT_FALSE(transport.download(server.url("/f"), bytes.size(), target.writer(), 0));
  EXPECT_LT(target.bytes().size(), bytes.size());
  EXPECT_EQ(target.bytes(), bytes.substr(0, target.bytes().size()));
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(failureLines().size(), 1u);
}

// `bytes` as a gzip stream of stored (uncompressed) deflate blocks.
std::string gzipStored(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  crc ^= 0xFFFFFFFFu;
  const auto le32 = [](uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  for (size_t at = 0; at < bytes.size() || at == 0; at += 65535) {
    const size_t n = std::min<size_t>(65535, bytes.size() - at);
    const bool last = at + n >= bytes.size();
    out += static_cast<char>(last ? 1 : 0);
    out += static_cast<char>(n & 0xFF);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(~n & 0xFF);
    out += static_cast<char>((~n >> 8) & 0xFF);
    out += bytes.substr(at, n);
    if (last) break;
  }
  return out + le32(crc) + le32(static_cast<uint32_t>(bytes.size()));
}

// A body longer than the file is another file: the file never reaches its
// end, so it is never taken as received, throttled or not. When the reply
// announces its length nothing of it is stored; when the length shows only as
// the body comes (compressed), the bytes that would end the file are not.
TEST_F(ActiveHttpTest, ABodyLongerThanTheFileNeverCompletesIt) {
  const std::string bytes = patternBytes(200000);
  const std::string longer = bytes + "xyz";
  constexpr uint64_t kThrottled = uint64_t{50} << 20;
  struct Row {
    const char* name;
    Reply reply;
    uint64_t limit;
    bool announced;
  };
  const Reply compressed = bytesReply(200, gzipStored(longer), {{"Content-Encoding", "gzip"}});
  const Row rows[] = {
      {"compressed", compressed, 0, false},
      {"compressed, throttled", compressed, kThrottled, false},
      {"200 announced longer, throttled", bytesReply(200, longer), kThrottled, true},
      {"206 announced longer, throttled",
       bytesReply(206, longer, {{"Content-Range", "bytes 0-200002/200003"}}), kThrottled, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    transport.setSpeedLimit(row.limit);
    server.reply("/f", row.reply);
    server.always("/f", bytesReply(500, "gone"));
    MemoryTarget target(0);
    EXPECT_FALSE(transport.download(server.url("/f"), bytes.size(), target.writer(), 0));
    EXPECT_LT(target.bytes().size(), bytes.size());
    EXPECT_EQ(target.bytes(), bytes.substr(0, target.bytes().size()));
    if (row.announced) {
      EXPECT_TRUE(target.offsets().empty());
    }
    const std::vector<RecordedEvent> ends = events.ofType(Transfer::EVENT_END);
    ASSERT_FALSE(ends.empty());
    EXPECT_LT(ends.back().done, bytes.size());
  }
}

// Only file data reaches the writer: not an error page, and not a compressed
// whole file that the server sent in answer to a request for its rest.
TEST_F(ActiveHttpTest, OnlyFileDataReachesTheWriter) {
  const std::string bytes = patternBytes(5000);
  struct Row {
    const char* name;
    Reply reply;
    uint64_t start;
  };
  const Row rows[] = {
      {"503 with a page", bytesReply(503, "<html>busy, try later</html>"), 0},
      {"500 to a resumed request", bytesReply(500, "internal error"), 1000},
      // Compressed, its length is no measure of what it holds.
      {"the whole file compressed to a resumed request",
       bytesReply(200, gzipStored(bytes), {{"Content-Encoding", "gzip"}}), 1000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server.reply("/f", row.reply);
    const std::string name = std::string("kept-") + std::to_string(&row - rows);
    writeFile(dir / name, bytes.substr(0, 1000));
    EXPECT_FALSE(transport.downloadFile(server.url("/f"), 5000, dir.wide(name), row.start));
    EXPECT_EQ(readFile(dir / name), bytes.substr(0, 1000)) << "the file is as it was";
  }
  EXPECT_TRUE(failureLines().empty());

  // The same compressed reply from the start is the file itself.
  server.reply("/f", bytesReply(200, gzipStored(bytes), {{"Content-Encoding", "gzip"}}));
  EXPECT_TRUE(transport.downloadFile(server.url("/f"), 5000, dir.wide("whole"), 0));
  EXPECT_EQ(readFile(dir / "whole"), bytes);
}

// A 200 that brings the whole file in answer to a request for its rest: the
// file starts again from 0, so the download completes instead of failing the
// same way on every later pass. A 200 of any other length is refused.
TEST_F(ActiveHttpTest, AWholeFileToARangedRequestStartsTheFileAgain) {
  const std::string bytes = patternBytes(300000);
  const uint64_t held = 100000;
  Reply brokenRest =
      bytesReply(206, bytes.substr(held), {{"Content-Range", "bytes 100000-299999/300000"}});
  brokenRest.breakAfter = 50000;
  struct Row {
    const char* name;
    std::vector<Reply> replies;
    bool ok;
  };
  const Row rows[] = {
      {"the whole file", {bytesReply(200, bytes)}, true},
      {"the whole file after a broken rest", {brokenRest, bytesReply(200, bytes)}, true},
      {"a shorter file", {bytesReply(200, bytes.substr(0, 250000))}, false},
      {"a longer file", {bytesReply(200, bytes + "more")}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server.clearRequests();
    for (const Reply& reply : row.replies) server.reply("/f", reply);
    // What the receiver holds is not the start of this file.
    const std::string name = std::string("resumed-") + std::to_string(&row - rows);
    const std::string stale(held, 'x');
    writeFile(dir / name, stale);
    EventRecorder seen;
    transport.eventHandler = seen.handler();
    const std::string url = server.url("/f");
    EXPECT_EQ(transport.downloadFile(url, bytes.size(), dir.wide(name), held), row.ok);
    ASSERT_EQ(server.requests().size(), row.replies.size());
    for (const RecordedRequest& request : server.requests())
      EXPECT_EQ(request.header("Range"), "bytes=100000-");
    if (!row.ok) {
      EXPECT_EQ(readFile(dir / name), stale) << "nothing was written";
      continue;
    }
    EXPECT_EQ(readFile(dir / name), bytes);
    // The positions reported are the file's own: never past its end.
    EXPECT_EQ(seen.events().front(),
              (RecordedEvent{url, held, bytes.size(), Transfer::EVENT_START}));
    for (const RecordedEvent& e : seen.ofType(Transfer::EVENT_PROGRESS))
      EXPECT_LE(e.done, bytes.size());
    EXPECT_EQ(seen.events().back(),
              (RecordedEvent{url, bytes.size(), bytes.size(), Transfer::EVENT_END}));
  }
}

// The empty rest of a file that the receiver holds whole goes over the wire
// like any other: a GET of "bytes=N-" answered with an empty 206 from N (the
// engine's own server) or a 416 that names the same size (what nginx
// answers), or an empty PUT from N answered 200, counts as complete.
TEST_F(ActiveHttpTest, TheEmptyRestOfAFileIsComplete) {
  const std::string bytes = patternBytes(5000);
  const auto withRange = [](int status, const std::string& body, const char* range) {
    return bytesReply(status, body, {{"Content-Range", range}});
  };
  const std::string page = "<html>416 Requested Range Not Satisfiable</html>";
  struct Row {
    const char* name;
    bool isGet;
    Reply reply;
    bool ok;
  };
  const Row rows[] = {
      {"empty 206 from the end", true, withRange(206, "", "bytes 5000-4999/5000"), true},
      {"416 naming the size", true, withRange(416, page, "bytes */5000"), true},
      {"416 naming another size", true, withRange(416, page, "bytes */6000"), false},
      {"416 naming none", true, bytesReply(416, page), false},
      {"empty 206 from elsewhere", true, withRange(206, "", "bytes 4000-3999/5000"), false},
      {"a page", true, bytesReply(500, page), false},
      {"empty PUT answered 200", false, bytesReply(200, " "), true},
      {"empty PUT answered 416", false, bytesReply(416, ""), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server.clearRequests();
    server.reply("/f", row.reply);
    EventRecorder seen;
    transport.eventHandler = seen.handler();
    const std::string url = server.url("/f");
    writeFile(dir / "whole", bytes);
    bool ok;
    if (row.isGet) {
      ok = transport.downloadFile(url, bytes.size(), dir.wide("whole"), bytes.size());
    } else {
      MemorySource source(bytes);
      ok = transport.upload(source.reader(), bytes.size(), bytes.size(), url);
    }
    EXPECT_EQ(ok, row.ok);
    EXPECT_EQ(readFile(dir / "whole"), bytes) << "the file is as it was";
    ASSERT_EQ(server.requests().size(), 1u);
    const RecordedRequest request = server.requests()[0];
    if (row.isGet) {
      EXPECT_EQ(request.method, "GET");
      EXPECT_EQ(request.header("Range"), "bytes=5000-");
    } else {
      EXPECT_EQ(request.method, "PUT");
      EXPECT_EQ(request.header("Content-Range"), "bytes 5000-4999/5000");
      EXPECT_EQ(request.header("Content-Length"), "0");
      EXPECT_EQ(request.body, "");
    }
    // Reported as any request: its start and its end, at the file's end.
    EXPECT_EQ(seen.ofType(Transfer::EVENT_START),
              (std::vector<RecordedEvent>{{url, 5000, 5000, Transfer::EVENT_START}}));
    EXPECT_EQ(seen.ofType(Transfer::EVENT_END),
              (std::vector<RecordedEvent>{{url, 5000, 5000, Transfer::EVENT_END}}));
  }
  EXPECT_TRUE(transport.openFiles.empty());
}

// Every attempt reports its own start, in both directions: after a retry the
// first report is the position the attempt begins at again, whatever the
// attempt before it reported.
TEST_F(ActiveHttpTest, EveryAttemptReportsItsStart) {
  const std::string bytes = patternBytes(5000);
  const std::string rest = bytes.substr(1000);
  for (const bool uploading : {false, true}) {
    SCOPED_TRACE(uploading ? "upload" : "download");
    server.clearRequests();
    // Three attempts that move nothing (two answers that are no file, one
    // that breaks before its body), then the file.
    const Reply file = uploading
                           ? bytesReply(200, " ")
                           : bytesReply(206, rest, {{"Content-Range", "bytes 1000-4999/5000"}});
    Reply broken = file;
    broken.breakAfter = 0;
    server.reply("/f", 404, "Not Found");
    server.reply("/f", 404, "");
    server.reply("/f", broken);
    server.reply("/f", file);
    EventRecorder seen;
    transport.eventHandler = seen.handler();
    const std::string url = server.url("/f");
    MemorySource source(bytes);
    MemoryTarget target(1000);
    EXPECT_TRUE(uploading ? transport.upload(source.reader(), 1000, 5000, url)
                          : transport.download(url, 5000, target.writer(), 1000));
    ASSERT_EQ(server.requests().size(), 4u);
    const auto progress = seen.ofType(Transfer::EVENT_PROGRESS);
    const auto starts = std::count_if(progress.begin(), progress.end(),
                                      [](const RecordedEvent& e) { return e.done == 1000; });
    EXPECT_EQ(starts, 4) << "one report of the start per attempt";
    // The last attempt: its start, then only growth to the end.
    const auto last = std::find_if(progress.rbegin(), progress.rend(),
                                   [](const RecordedEvent& e) { return e.done == 1000; });
    ASSERT_NE(last, progress.rend());
    for (auto e = last.base(); e != progress.end(); ++e) EXPECT_GT(e->done, (e - 1)->done);
    EXPECT_EQ(progress.back().done, 5000u);
    EXPECT_EQ(seen.ofType(Transfer::EVENT_START).size(), 1u) << "one start per request";
  }
}

TEST_F(ActiveHttpTest, CancelEndsTheRequest) {
  // Before the first attempt: no request, but the file's start and end.
  {
    ActiveHttp cancelled;
    EventRecorder seen;
    cancelled.eventHandler = seen.handler();
    cancelled.cancel();
    MemoryTarget target(0);
    EXPECT_FALSE(cancelled.download(server.url("/f"), 10, target.writer(), 0));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(seen.events().size(), 2u);
  }
  // In the middle: a 4 MB file at 400 kB/s, cancelled after its first bytes.
  const std::string bytes = patternBytes(4000000);
  server.always("/big", bytesReply(200, bytes));
  transport.setSpeedLimit(400000);
  const std::string url = server.url("/big");
  auto running = std::async(std::launch::async, [&] {
    return transport.downloadFile(url, bytes.size(), dir.wide("big"), 0);
  });
  ASSERT_TRUE(events.waitFor(Transfer::EVENT_PROGRESS, 3));
  const auto cancelledAt = Clock::now();
  transport.cancel();
  ASSERT_EQ(running.wait_for(3s), std::future_status::ready);
  EXPECT_FALSE(running.get());
  EXPECT_LT(secondsBetween(cancelledAt, Clock::now()), 2.0);
  EXPECT_EQ(server.requests().size(), 1u) << "no attempt after the cancel";
  const auto lines = failureLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("file transfer failed (42): ", 0), 0u) << lines[0];
  const RecordedEvent end = events.events().back();
  EXPECT_EQ(end.type, Transfer::EVENT_END);
  EXPECT_GT(end.done, 0u);
  EXPECT_LT(end.done, bytes.size());
  EXPECT_EQ(std::filesystem::file_size(dir / "big"), end.done) << "what arrived is kept";
  // The end closed the file (the fixture checks the descriptors).
  EXPECT_TRUE(transport.openFiles.empty());
}

// The proxy is only for requests through the relay server, and only when
// proxy use is on.
TEST_F(ActiveHttpTest, ProxyOnlyForRelayRequests) {
  ClearedProxyVariables proxyVariables;
  TinyProxy proxy{"alice", "pr0xy-pa55"};
  setenv("http_proxy", ("http://" + proxy.address()).c_str(), 1);
  server.always("/f", bytesReply(200, "0123456789"));
  struct Row {
    bool useProxy;
    bool viaServer;
    bool throughProxy;
  };
  const Row rows[] = {
      {true, true, true}, {true, false, false}, {false, true, false}, {false, false, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message()
                 << "useProxy " << row.useProxy << ", viaServer " << row.viaServer);
    server.clearRequests();
    ActiveHttp http;
    http.useProxy = row.useProxy;
    http.viaServer = row.viaServer;
    http.proxyUser = "alice";
    http.proxyPassword = "pr0xy-pa55";
    MemoryTarget target(0);
    EXPECT_TRUE(http.download(server.url("/f"), 10, target.writer(), 0));
    ASSERT_EQ(server.requests().size(), 1u);
    const RecordedRequest request = server.requests()[0];
    EXPECT_EQ(request.header("Via").find("tinyproxy") != std::string::npos, row.throughProxy);
    EXPECT_FALSE(request.hasHeader("Proxy-Authorization")) << "the credentials stay with the proxy";
  }
}

// A limit of 102400 bytes per second holds within a fifth, both ways.
TEST_F(ActiveHttpTest, SpeedLimitHoldsWithinAFifth) {
  constexpr uint64_t limit = 102400;
  const std::string bytes = patternBytes(300000);
  server.always("/f", bytesReply(200, bytes));
  server.always("/up", bytesReply(200, ""));
  writeFile(dir / "source", bytes);
  transport.setSpeedLimit(limit);
  for (const bool uploading : {false, true}) {
    SCOPED_TRACE(uploading ? "upload" : "download");
    const auto began = Clock::now();
    ASSERT_TRUE(uploading ? transport.uploadFile(dir.wide("source"), 0, server.url("/up"))
                          : transport.downloadFile(server.url("/f"), bytes.size(),
                                                   dir.wide("received"), 0));
    const double rate = bytes.size() / secondsBetween(began, Clock::now());
    EXPECT_GT(rate, 0.8 * limit);
    EXPECT_LT(rate, 1.2 * limit);
  }
  EXPECT_EQ(readFile(dir / "received"), bytes);
  EXPECT_EQ(server.requests("/up").back().body, bytes);
}

// Unthrottled, the body's pieces are gathered into larger writes: whatever
// the size of the pieces and wherever the range begins (inside a page, inside
// a write), every byte lands at its place.
TEST_F(ActiveHttpTest, LargeBodiesArriveWholeWhateverTheirPieces) {
  const BodyRow rows[] = {
      {"from 0 in pieces of a loopback segment", 0, (3u << 20) + 123, 65483},
      {"resumed inside a page", 1000, 2u << 20, 16391},
      {"resumed inside a write block", 524288 + 4097, (1536u << 10) + 1, 100000},
      {"a small file in tiny pieces", 0, 3000, 7},
  };
  for (const BodyRow& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string all = patternBytes(row.size, static_cast<unsigned>(&row - rows) + 3);
    const std::string name = std::string("f") + std::to_string(&row - rows);
    if (row.start > 0) writeFile(dir / name, all.substr(0, row.start));
    server.reply("/f", rangeReply(all, row.start, row.piece));
    EXPECT_TRUE(transport.downloadFile(server.url("/f"), row.size, dir.wide(name), row.start));
    EXPECT_TRUE(readFile(dir / name) == all);
  }
}

// The kernel takes page-cache memory in pieces of a write's aligned size, and
// large pieces cost it far more: an unthrottled download never writes across a
// 128 KiB block of the file, yet gathers its pieces into whole blocks, from
// the start of the file or from a resume point inside a block.
TEST_F(ActiveHttpTest, UnthrottledWritesFillBlocksOf128KiB) {
  constexpr uint64_t block = 128 * 1024;
  const BodyRow rows[] = {
      {"from 0 in loopback segments", 0, (3u << 20) + 123, 65483},
      {"resumed inside a block, pieces larger than a block", 3 * block + 777, 2u << 20, 300000},
  };
  for (const BodyRow& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string all = patternBytes(row.size, 5);
    server.reply("/f", rangeReply(all, row.start, row.piece));
    MemoryTarget target(row.start);
    ASSERT_TRUE(transport.download(server.url("/f"), row.size, target.writer(), row.start));
    EXPECT_TRUE(target.bytes().substr(row.start) == all.substr(row.start));
    const std::vector<uint64_t> offsets = target.offsets();
    ASSERT_FALSE(offsets.empty());
    EXPECT_EQ(offsets.front(), row.start);
    size_t whole = 0;
    for (size_t i = 0; i < offsets.size(); ++i) {
      const uint64_t end = i + 1 < offsets.size() ? offsets[i + 1] : row.size;
      ASSERT_LT(offsets[i], end);
      EXPECT_EQ(offsets[i] / block, (end - 1) / block)
          << "the write at " << offsets[i] << " of " << end - offsets[i] << " bytes";
      if (end - offsets[i] == block) ++whole;
    }
    // A progress report writes what has gathered so far, cutting a block in
    // two; they come 50 ms apart, far fewer than the blocks.
    const uint64_t blocks = row.size / block - (row.start + block - 1) / block;
    EXPECT_GE(whole, blocks / 2) << offsets.size() << " writes";
  }
}

// Gathering never holds a slow download's bytes back: what arrived is written
// and reported as it arrives, not once the file ends.
TEST_F(ActiveHttpTest, ASlowDownloadReportsItsProgressAsItArrives) {
  const std::string bytes = patternBytes(40000);
  Reply reply = bytesReply(200, bytes);
  reply.pieceBytes = 2000;
  reply.pieceMs = 25;
  server.reply("/f", reply);
  ASSERT_TRUE(transport.downloadFile(server.url("/f"), bytes.size(), dir.wide("slow"), 0));
  size_t between = 0;
  for (const RecordedEvent& e : events.ofType(Transfer::EVENT_PROGRESS))
    if (e.done > 0 && e.done < bytes.size()) ++between;
  EXPECT_GE(between, 5u);
  EXPECT_EQ(readFile(dir / "slow"), bytes);
}

// A peer that keeps the first connection open after its first answer and
// closes it, unanswered, at the next request on it, as a peer does that has
// dropped an idle connection meanwhile. Each request's body is recorded.
class ClosingPeer {
 public:
  ClosingPeer() {
    listener_ = listenOnLoopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~ClosingPeer() {
    join();
    close(listener_);
  }
  // Waits until the peer has served both connections.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  // The bodies of the answered requests; the connection each came on.
  std::vector<std::pair<int, std::string>> bodies;

 private:
  // One request: its head and a body of its Content-Length; false when the
  // connection ends first.
  static bool readRequest(int fd, std::string& body) {
    std::string data;
    char buffer[65536];
    size_t headEnd;
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      data.append(buffer, n);
    }
    std::string head = data.substr(0, headEnd);
    std::transform(head.begin(), head.end(), head.begin(), ::tolower);
    const size_t length = head.find("\r\ncontent-length:");
    const size_t size = length == std::string::npos ? 0 : std::stoul(head.substr(length + 17));
    if (head.find("expect: 100-continue") != std::string::npos)
      send(fd, "HTTP/1.1 100 Continue\r\n\r\n", 25, MSG_NOSIGNAL);
    body = data.substr(headEnd + 4);
    while (body.size() < size) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      body.append(buffer, n);
    }
    return true;
  }
  static void answer(int fd) {
    const char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    send(fd, ok, sizeof ok - 1, MSG_NOSIGNAL);
  }
  void serve() {
    // The first connection: one answer, then the next request goes unanswered.
    const int first = accept(listener_, nullptr, nullptr);
    std::string body;
    if (readRequest(first, body)) {
      bodies.emplace_back(1, body);
      answer(first);
      readRequest(first, body);
    }
    close(first);
    // The fresh connection that the client makes for it.
    const int second = accept(listener_, nullptr, nullptr);
    if (readRequest(second, body)) {
      bodies.emplace_back(2, body);
      answer(second);
    }
    close(second);
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The connection is kept from one file to the next; when the peer has closed
// it meanwhile, the request goes again on a fresh one, with its body from the
// start of its range.
TEST_F(ActiveHttpTest, AClosedKeptConnectionIsReplaced) {
  const std::string first = patternBytes(3000, 1), second = patternBytes(5000, 2);
  ClosingPeer peer;
  MemorySource one(first), two(second);
  EXPECT_TRUE(transport.upload(one.reader(), 0, first.size(), localUrl(peer.port(), "/a")));
  EXPECT_TRUE(transport.upload(two.reader(), 1000, second.size(), localUrl(peer.port(), "/b")));
  peer.join();
  EXPECT_EQ(peer.bodies,
            (std::vector<std::pair<int, std::string>>{{1, first}, {2, second.substr(1000)}}));
  // The library sent the body on the dead connection, so the attempt failed
  // and the next one took a fresh connection.
  EXPECT_LE(failureLines().size(), 1u) << log.all();
}

// One transport moves files one after another.
TEST_F(ActiveHttpTest, MovesFilesOneAfterAnother) {
  std::vector<std::string> files;
  for (unsigned i = 0; i < 5; ++i) {
    files.push_back(patternBytes(10000 + i * 777, i + 3));
    server.always("/f" + std::to_string(i), bytesReply(200, files.back()));
  }
  server.always("/up", bytesReply(200, ""));
  for (unsigned i = 0; i < files.size(); ++i) {
    const std::string name = "f" + std::to_string(i);
    ASSERT_TRUE(transport.downloadFile(server.url("/" + name), files[i].size(), dir.wide(name), 0));
    EXPECT_EQ(readFile(dir / name), files[i]);
    ASSERT_TRUE(transport.uploadFile(dir.wide(name), 0, server.url("/up")));
    EXPECT_EQ(server.requests("/up").back().body, files[i]);
  }
  EXPECT_FALSE(transport.uploadFile(dir.wide("missing"), 0, server.url("/up")));
  EXPECT_EQ(events.ofType(Transfer::EVENT_END).size(), 2 * files.size())
      << "none for the missing file";
  EXPECT_TRUE(transport.openFiles.empty());
}

}  // namespace
