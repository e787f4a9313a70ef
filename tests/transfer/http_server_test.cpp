#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "HttpPeer.h"
#include "ServerTestKit.h"
#include "TempDir.h"
#include "TransferFixture.h"
#include "transfer/HttpServer.h"

using namespace Quorlen;
using namespace QuorlenTest;
using QuorlenTest::TempDir;
using namespace std::chrono_literals;

namespace {

constexpr int kPorts[] = {8080, 8000, 8888, 8668, 3882};

class ServerLifecycle : public DescriptorCheck {};

TEST_F(ServerLifecycle, StartsOnceCountsUsersAndKeepsThePort) {
  LogCapture log;
  EXPECT_EQ(HttpServer::listenPort(), 0);
  HttpServer::start();
  EXPECT_EQ(HttpServer::listenPort(), 8080);
  HttpServer::start();
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"Listen port: 8080\n", "daemon is running\n"}));
  EXPECT_EQ(peerGet(localUrl(8080, "/nothing")).status, 404);

  log.clear();
  HttpServer::stop();
  EXPECT_EQ(peerGet(localUrl(8080, "/nothing")).status, 404);  // still one user
  HttpServer::stop();
  HttpServer::stop();
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"daemon is still running\n", "Stop daemon\n",
                                                   "daemon is not running\n"}));
  EXPECT_EQ(peerGet(localUrl(8080, "/nothing")).curlCode, 7);  // nobody listens
  EXPECT_EQ(HttpServer::listenPort(), 8080);

  // A later start tries the ports from the first one again.
  HttpServer::start();
  EXPECT_EQ(HttpServer::listenPort(), 8080);
  HttpServer::stop();
}

TEST_F(ServerLifecycle, TakesTheFirstFreePortInOrder) {
  for (int taken = 1; taken < 5; ++taken) {
    std::vector<int> holders;
    for (int i = 0; i < taken; ++i) holders.push_back(occupyPort(kPorts[i]));
    for (int fd : holders) ASSERT_GE(fd, 0);
    {
      LogCapture log;
      ServerShare share;
      EXPECT_EQ(share.port(), kPorts[taken]) << taken << " ports taken";
      EXPECT_TRUE(log.contains("Listen port: " + std::to_string(kPorts[taken]) + "\n"));
      EXPECT_EQ(peerGet(localUrl(kPorts[taken], "/x")).status, 404);
    }
    for (int fd : holders) ::close(fd);
  }
}

// With every port taken no daemon runs, yet the caller's share is counted and
// given back: once a port is free the next start brings a daemon up, and the
// last stop really stops it.
TEST_F(ServerLifecycle, StartWithoutAFreePortStaysBalanced) {
  std::vector<int> holders;
  for (int port : kPorts) holders.push_back(occupyPort(port));
  for (int fd : holders) ASSERT_GE(fd, 0);
  LogCapture log;
  testing::internal::CaptureStderr();
  HttpServer::start();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "MHD_start_daemon failed!\n");
  EXPECT_EQ(HttpServer::listenPort(), 0);
  testing::internal::CaptureStderr();
  HttpServer::start();  // a second user, also without a daemon
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "MHD_start_daemon failed!\n");
  ::close(holders[0]);

  HttpServer::start();  // a third user: now 8080 is free
  EXPECT_EQ(HttpServer::listenPort(), 8080);
  log.clear();
  HttpServer::stop();
  HttpServer::stop();
  HttpServer::stop();
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"daemon is still running\n",
                                                   "daemon is still running\n", "Stop daemon\n"}));
  EXPECT_EQ(peerGet(localUrl(8080, "/x")).curlCode, 7);

  // Failed starts given back leave nothing counted.
  testing::internal::CaptureStderr();
  ::close(holders[1]);
  for (size_t i = 2; i < holders.size(); ++i) ::close(holders[i]);
  HttpServer::start();
  testing::internal::GetCapturedStderr();
  log.clear();
  HttpServer::stop();
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Stop daemon\n"});
}

// One range from a start is served (its end is not used); a value that is
// not understood is ignored; a range that cannot be served as asked (several
// ranges, an end before the start, a start past the end) is refused.
TEST_F(ServerTest, GetAnswersWithTheRightRange) {
  MemorySource source(patternBytes(5000));
  const std::string& all = source.bytes();
  struct Row {
    std::string path;
    std::vector<std::string> headers;
    long status;
    std::string contentRange;
    uint64_t from;  // the body is the file from here; 5000 for none
  };
  const Row rows[] = {
      {"/a", {}, 200, "", 0},
      {"/a", {"Range: bytes=1000-"}, 206, "bytes 1000-4999/5000", 1000},
      {"/a", {"Range: bytes=1000-1999"}, 206, "bytes 1000-4999/5000", 1000},  // the end is not used
      {"/a", {"Range: bytes=1000-99999999999999999999999"}, 206, "bytes 1000-4999/5000", 1000},
      {"/a", {"Range: bytes=0-"}, 200, "", 0},
      {"/a", {"Range: bytes=4999-"}, 206, "bytes 4999-4999/5000", 4999},
      // Asked from the end (a file the peer holds whole): an empty rest.
      {"/a", {"Range: bytes=5000-"}, 206, "bytes 5000-4999/5000", 5000},
      {"/a", {"Range: bytes=-500"}, 200, "", 0},   // a suffix range is not understood: ignored
      {"/a", {"Range: Bytes=1000-"}, 200, "", 0},  // the unit is case-sensitive
      {"/a", {"Range: bytes = 1000-"}, 200, "", 0},
      {"/a", {"Range: bytes=x-"}, 200, "", 0},
      {"/a", {"Range: bytes=10-5"}, 416, "bytes */5000", 5000},
      {"/a", {"Range: bytes=0-1,5-9"}, 416, "bytes */5000", 5000},
      {"/a", {"Range: bytes=1000-,2000-"}, 416, "bytes */5000", 5000},
      {"/a", {"Range: bytes=-5,x"}, 416, "bytes */5000", 5000},
      // Registered from 1000: a request without a range starts there, one
      // from 0 is the whole file.
      {"/b", {}, 206, "bytes 1000-4999/5000", 1000},
      {"/b", {"Range: bytes=0-"}, 200, "", 0},
      {"/b", {"Range: bytes=5000-"}, 206, "bytes 5000-4999/5000", 5000},
      {"/b", {"Range: bytes=10-5"}, 416, "bytes */5000", 5000},
      {"/b", {"Range: bytes=200-"}, 206, "bytes 200-4999/5000", 200},
  };
  // One registration for every row of a path: a range applies to its own
  // request only.
  HttpServer::addGetSource(source.reader(), 0, 5000, url("/a"), nullptr, &stop);
  HttpServer::addGetSource(source.reader(), 1000, 5000, url("/b"), nullptr, &stop);
  for (const Row& row : rows) {
    const std::string name = row.path + " " + (row.headers.empty() ? "(no Range)" : row.headers[0]);
    const PeerReply reply = peerGet(url(row.path), row.headers);
    EXPECT_EQ(reply.curlCode, 0) << name;
    EXPECT_EQ(reply.status, row.status) << name;
    EXPECT_EQ(reply.header("Content-Range"), row.contentRange) << name;
    EXPECT_TRUE(reply.body == all.substr(row.from)) << name << ": " << reply.body.size();
  }
  EXPECT_TRUE(HttpServer::waitForCompletion({url("/a"), url("/b")}));
}

TEST_F(ServerTest, GetStreamsFromTheRegisteredStartInBlocks) {
  MemorySource source(patternBytes(200000));
  HttpServer::addGetSource(source.reader(), 1000, 200000, url("/big"), events.handler(), &stop);
  auto waiting = waitInBackground({url("/big")});
  // The curl program is the peer here.
  TempDir dir;
  const CurlRun run = runCurl({"-s", "-D", "-", "-o", (dir / "out").string(), url("/big")});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_NE(run.output.find("HTTP/1.1 206"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Content-Range: bytes 1000-199999/200000"), std::string::npos)
      << run.output;
  EXPECT_TRUE(readFile(dir / "out") == source.bytes().substr(1000));
  EXPECT_TRUE(waiting.get());

  const std::vector<uint64_t> offsets = source.offsets();
  ASSERT_FALSE(offsets.empty());
  EXPECT_EQ(offsets.front(), 1000u);
  for (size_t i = 1; i < offsets.size(); ++i) EXPECT_LE(offsets[i] - offsets[i - 1], 32768u);

  const auto all = events.events();
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all.front(), (RecordedEvent{url("/big"), 0, 200000, Transfer::EVENT_START}));
  EXPECT_EQ(all.back(), (RecordedEvent{url("/big"), 200000, 200000, Transfer::EVENT_END}));
  for (size_t i = 1; i + 1 < all.size(); ++i) EXPECT_EQ(all[i].type, Transfer::EVENT_PROGRESS);
  EXPECT_EQ(all[1].done, 1000u + 32768u);
}

// A fast body in either direction reports its progress at a pace, not once
// per block or piece, and always its end; blocks that come slowly (as a
// throttled transfer's do) are each reported as they move.
TEST_F(ServerTest, ProgressIsPacedAndEndsAtTheEnd) {
  constexpr uint64_t kBlock = 32768;
  const uint64_t large = uint64_t{32} << 20;  // a thousand blocks
  const int slowBlocks = 5;
  const uint64_t slow = slowBlocks * kBlock;
  const Transfer::Reader sleepy = [slow](char* buffer, uint64_t offset, unsigned room) {
    std::this_thread::sleep_for(70ms);
    return generatedReader(slow)(buffer, offset, room);
  };
  MemoryTarget target(large);
  HttpServer::addGetSource(generatedReader(large), 0, large, url("/fast-get"), events.handler(),
                           &stop);
  HttpServer::addPutTarget(url("/fast-put"), large, target.writer(), 0, events.handler(), &stop);
  HttpServer::addGetSource(sleepy, 0, slow, url("/slow-get"), events.handler(), &stop);

  struct Row {
    std::string path;
    bool put;
    uint64_t size;
  };
  const Row rows[] = {
      {"/fast-get", false, large}, {"/fast-put", true, large}, {"/slow-get", false, slow}};
  const std::string body = patternBytes(large, 4);
  size_t ended = 0;
  for (const Row& row : rows) {
    PeerRequest request;
    request.url = url(row.path);
    if (row.put) {
      request.method = "PUT";
      request.body = body;
    }
    const auto began = std::chrono::steady_clock::now();
    const PeerReply reply = peerRequest(request);
    EXPECT_EQ(reply.status, 200) << row.path;
    ASSERT_TRUE(events.waitFor(Transfer::EVENT_END, ++ended)) << row.path;
    const auto elapsed = std::chrono::steady_clock::now() - began;
    std::vector<RecordedEvent> progress;
    for (const RecordedEvent& e : events.ofType(Transfer::EVENT_PROGRESS))
      if (e.url == url(row.path)) progress.push_back(e);
    ASSERT_FALSE(progress.empty()) << row.path;
    EXPECT_EQ(progress.back().done, row.size) << row.path;
    for (size_t i = 1; i < progress.size(); ++i)
      EXPECT_LT(progress[i - 1].done, progress[i].done) << row.path;
    if (row.size == slow) {
      ASSERT_EQ(progress.size(), static_cast<size_t>(slowBlocks));
      for (int i = 0; i < slowBlocks; ++i) EXPECT_EQ(progress[i].done, (i + 1) * kBlock);
    } else {
      // One report at the first block, one at most every 50 ms after it.
      const auto paced = static_cast<size_t>(elapsed / 50ms) + 2;
      EXPECT_LE(progress.size(), paced) << row.path << " in " << (elapsed / 1ms) << " ms";
    }
  }
  EXPECT_TRUE(target.bytes() == body);
  EXPECT_TRUE(
      HttpServer::waitForCompletion({url("/fast-get"), url("/fast-put"), url("/slow-get")}));
}

// The server's end of the connection from 127.0.0.1:<clientPort>, found among
// this process's descriptors; -1 when there is none.
int serverSocket(int serverPort, int clientPort) {
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  int found = -1;
  while (const dirent* e = readdir(fds)) {
    const int fd = atoi(e->d_name);
    struct stat status {};
    if (e->d_name[0] == '.' || fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) continue;
    sockaddr_in self{}, peer{};
    socklen_t selfLength = sizeof self, peerLength = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLength) == 0 &&
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 &&
        self.sin_family == AF_INET && ntohs(self.sin_port) == serverPort &&
        ntohs(peer.sin_port) == clientPort) {
      found = fd;
      break;
    }
  }
  closedir(fds);
  return found;
}

// What the connection receives until its head and at least `body` bytes of
// the body have come (or nothing more comes); `bodyStart` is where the body
// begins.
std::string receiveReply(RawConnection& connection, size_t body, size_t& bodyStart) {
  std::string reply;
  for (;;) {
    const size_t headEnd = reply.find("\r\n\r\n");
    bodyStart = headEnd == std::string::npos ? std::string::npos : headEnd + 4;
    if (bodyStart != std::string::npos && reply.size() >= bodyStart + body) return reply;
    const std::string more = connection.receive(1, 5s);
    if (more.empty()) return reply;
    reply += more;
  }
}

int noDelay(int fd) {
  int value = -1;
  socklen_t length = sizeof value;
  return getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length) == 0 ? value : -1;
}

// Inside a body of several blocks the blocks go out joined into full segments
// (Nagle's algorithm on); its last block is pushed at once, and the kept
// connection pushes its next reply at once too.
TEST_F(ServerTest, ALongBodyJoinsItsBlocksAndPushesItsEnd) {
  constexpr uint64_t kBlock = 32768, size = 6 * kBlock + 100;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const Transfer::Reader reader = [released](char* buffer, uint64_t offset, unsigned room) {
    if (offset >= 3 * kBlock) released.wait_for(10s);
    return generatedReader(size)(buffer, offset, room);
  };
  MemorySource small(patternBytes(100));
  HttpServer::addGetSource(reader, 0, size, url("/long"), events.handler(), &stop);
  HttpServer::addGetSource(small.reader(), 0, 100, url("/short"), events.handler(), &stop);

  RawConnection client(share.port());
  ASSERT_TRUE(client.send("GET /long HTTP/1.1\r\nHost: x\r\n\r\n"));
  size_t headEnd;
  std::string reply = receiveReply(client, 1, headEnd);
  ASSERT_NE(headEnd, std::string::npos) << reply;
  ASSERT_GT(reply.size(), headEnd) << reply;
  const int fd = serverSocket(share.port(), client.localPort());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(noDelay(fd), 0) << "inside the body";
  release.set_value();
  reply += client.receive(headEnd + size - reply.size(), 10s);
  ASSERT_EQ(reply.size(), headEnd + size);
  EXPECT_NE(noDelay(fd), 0) << "at the body's end";
  std::string expected(size, '\0');
  generatedReader(size)(&expected[0], 0, static_cast<unsigned>(size));
  EXPECT_TRUE(reply.substr(headEnd) == expected);

  ASSERT_TRUE(client.send("GET /short HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::string next = receiveReply(client, 100, headEnd);
  ASSERT_NE(headEnd, std::string::npos) << next;
  EXPECT_EQ(next.compare(0, 15, "HTTP/1.1 200 OK"), 0) << next;
  EXPECT_EQ(next.substr(headEnd), small.bytes());
  EXPECT_TRUE(HttpServer::waitForCompletion({url("/long"), url("/short")}));
}

// A peer that stops reading finds no more than about a megabyte of the body
// waiting unsent in the server's socket: the rest stays unread in the file.
TEST_F(ServerTest, AStalledReaderLeavesLittleOfTheBodyUnsent) {
  constexpr uint64_t kBlock = 32768, size = 64ull << 20, limit = (1 << 20) + 2 * kBlock;
  std::atomic<uint64_t> reached{0};
  const Transfer::Reader reader = [&reached](char* buffer, uint64_t offset, unsigned room) {
    reached = offset + room;
    return generatedReader(size)(buffer, offset, room);
  };
  HttpServer::addGetSource(reader, 0, size, url("/long"), events.handler(), &stop);
  RawConnection client(share.port());
  ASSERT_TRUE(client.send("GET /long HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_FALSE(client.receive(1, 10s).empty());
  const int fd = serverSocket(share.port(), client.localPort());
  ASSERT_GE(fd, 0);
  // The server reads on until its socket takes no more.
  uint64_t seen = 0;
  for (int i = 0; i < 100 && (seen == 0 || reached.load() != seen); ++i) {
    seen = reached.load();
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(reached.load(), seen) << "the server never stopped reading";
  int unsent = -1;
  ASSERT_EQ(ioctl(fd, SIOCOUTQNSD, &unsent), 0);
  EXPECT_GT(unsent, 0);
  EXPECT_LE(static_cast<uint64_t>(unsent), limit);
  EXPECT_LT(seen, size / 4) << "the server read far ahead of its peer";
  stop = true;
}

TEST_F(ServerTest, PutStoresFromTheEffectiveStart) {
  LogCapture log;
  struct Row {
    uint64_t registeredStart;
    std::vector<std::string> headers;
    uint64_t from;
  };
  const Row rows[] = {
      {0, {}, 0},
      {1500, {"Content-Range: bytes 1000-4999/5000"}, 1000},
      {3000, {}, 3000},
      {3000, {"Content-Range: bytes 2000-4999/5000"}, 2000},
      {3000, {"Content-Range: bytes 2000-"}, 2000},
      {1000, {"Content-Range: bytes=2000-4999/5000"}, 1000},  // not the PUT's form: ignored
  };
  const std::string content = patternBytes(5000, 7);
  for (const Row& row : rows) {
    const std::string name =
        std::to_string(row.registeredStart) + (row.headers.empty() ? "" : " " + row.headers[0]);
    MemoryTarget target(5000);
    EventRecorder rowEvents;
    log.clear();
    HttpServer::addPutTarget(url("/up"), 5000, target.writer(), row.registeredStart,
                             rowEvents.handler(), &stop);
    auto waiting = waitInBackground({url("/up")});
    const PeerReply reply = peerPut(url("/up"), content.substr(row.from), row.headers);
    EXPECT_EQ(reply.status, 200) << name;
    EXPECT_EQ(reply.body, " ") << name;
    EXPECT_TRUE(waiting.get()) << name;
    EXPECT_EQ(target.offsets().front(), row.from) << name;
    EXPECT_TRUE(target.bytes().substr(row.from) == content.substr(row.from)) << name;
    EXPECT_EQ(target.bytes().substr(0, row.from), std::string(row.from, '.')) << name;
    const bool ranged = row.from != row.registeredStart;
    EXPECT_EQ(log.contains("requestPut start: " + std::to_string(row.from) + "\n"), ranged) << name;
    EXPECT_EQ(rowEvents.ofType(Transfer::EVENT_END),
              std::vector<RecordedEvent>({{url("/up"), 5000, 5000, Transfer::EVENT_END}}))
        << name;
  }
}

// A PUT must join on to what the target holds: from its registered start,
// from further on once a request of this registration stored on from there,
// or from before; a body that starts beyond would leave a hole, and is
// refused before anything is written.
TEST_F(ServerTest, PutStartsWithinWhatTheTargetHolds) {
  const std::string content = patternBytes(5000, 11);
  struct Row {
    std::string name;
    uint64_t registeredStart;
    uint64_t storedBefore;  // a first request stored from the start up to here
    std::vector<std::string> headers;
    uint64_t from;  // where the body starts
    long status;
  };
  const Row rows[] = {
      {"beyond the registered start", 500, 0, {"Content-Range: bytes 1000-4999/5000"}, 1000, 416},
      {"from nothing held", 0, 0, {"Content-Range: bytes 1-4999/5000"}, 1, 416},
      {"at the registered start", 500, 0, {"Content-Range: bytes 500-4999/5000"}, 500, 200},
      {"without a range", 500, 0, {}, 500, 200},
      {"before the registered start", 500, 0, {"Content-Range: bytes 0-4999/5000"}, 0, 200},
      {"where a first request ended", 0, 3000, {"Content-Range: bytes 3000-4999/5000"}, 3000, 200},
      {"past where it ended", 0, 3000, {"Content-Range: bytes 3001-4999/5000"}, 3001, 416},
      {"within what it stored", 500, 3000, {"Content-Range: bytes 2000-4999/5000"}, 2000, 200},
  };
  for (const Row& row : rows) {
    MemoryTarget target(5000);
    HttpServer::addPutTarget(url("/up"), 5000, target.writer(), row.registeredStart, nullptr,
                             &stop);
    if (row.storedBefore > row.registeredStart) {
      const std::string range =
          "Content-Range: bytes " + std::to_string(row.registeredStart) + "-4999/5000";
      const std::string first =
          content.substr(row.registeredStart, row.storedBefore - row.registeredStart);
      ASSERT_EQ(peerPut(url("/up"), first, {range}).status, 200) << row.name;
    }
    const size_t writesBefore = target.offsets().size();
    const PeerReply reply = peerPut(url("/up"), content.substr(row.from), row.headers);
    EXPECT_EQ(reply.status, row.status) << row.name;
    const std::vector<uint64_t> offsets = target.offsets();
    if (row.status == 416) {
      EXPECT_EQ(reply.header("Content-Range"), "bytes */5000") << row.name;
      EXPECT_EQ(offsets.size(), writesBefore) << row.name << ": the refused body was written";
      stop = true;  // lets the wait end at once
      EXPECT_FALSE(HttpServer::waitForCompletion({url("/up")})) << row.name;
      stop = false;
    } else {
      ASSERT_GT(offsets.size(), writesBefore) << row.name;
      EXPECT_EQ(offsets[writesBefore], row.from) << row.name;
      EXPECT_TRUE(target.bytes().substr(row.from) == content.substr(row.from)) << row.name;
      EXPECT_TRUE(HttpServer::waitForCompletion({url("/up")})) << row.name;
    }
  }
}

// A target that holds the whole file, registered so (an excluded file, or
// one the receiver holds whole) or completed by an earlier request, takes a
// peer's PUT of it and drops the body: nothing is written, and the file is
// reported complete. The body is still no longer than the file.
TEST_F(ServerTest, CompleteTargetTakesThePutAndWritesNothing) {
  const std::string content = patternBytes(5000, 12);
  struct Row {
    std::string name;
    uint64_t registeredStart;
    std::vector<std::string> headers;
    std::string body;
    bool chunked;
    long status;
  };
  const Row rows[] = {
      {"whole file without a range", 5000, {}, content, false, 200},
      {"whole file from 0", 5000, {"Content-Range: bytes 0-4999/5000"}, content, false, 200},
      {"part of it",
       5000,
       {"Content-Range: bytes 3000-4999/5000"},
       content.substr(3000),
       false,
       200},
      {"the empty rest", 5000, {"Content-Range: bytes 5000-4999/5000"}, "", false, 200},
      {"chunked", 5000, {}, content, true, 200},
      {"after a complete request", 0, {}, content, false, 200},
      {"longer than the file", 5000, {}, content + "x", false, 413},
      {"chunked, longer than the file", 5000, {}, content + "x", true, 0},
      {"from beyond the end", 5000, {"Content-Range: bytes 5001-5001/5002"}, "x", false, 416},
  };
  for (const Row& row : rows) {
    MemoryTarget target(5000);
    EventRecorder rowEvents;
    HttpServer::addPutTarget(url("/whole"), 5000, target.writer(), row.registeredStart,
                             rowEvents.handler(), &stop);
    size_t startsBefore = 0;
    if (row.registeredStart < 5000) {
      ASSERT_EQ(peerPut(url("/whole"), content).status, 200) << row.name;
      ASSERT_TRUE(target.bytes() == content) << row.name;
      startsBefore = 1;
    }
    const size_t writesBefore = target.offsets().size();
    PeerRequest put;
    put.method = "PUT";
    put.url = url("/whole");
    put.headers = row.headers;
    put.body = row.body;
    put.chunked = row.chunked;
    const PeerReply reply = peerRequest(put);
    EXPECT_EQ(target.offsets().size(), writesBefore) << row.name << ": written";
    if (row.status == 0) {
      EXPECT_NE(reply.status, 200) << row.name;
    } else {
      EXPECT_EQ(reply.status, row.status) << row.name;
    }
    if (row.status != 200) {
      EXPECT_EQ(rowEvents.ofType(Transfer::EVENT_START).size(), startsBefore + (row.status == 0))
          << row.name;
      stop = true;  // lets the wait end at once
      HttpServer::waitForCompletion({url("/whole")});
      stop = false;
      continue;
    }
    EXPECT_EQ(reply.body, " ") << row.name;
    EXPECT_TRUE(HttpServer::waitForCompletion({url("/whole")})) << row.name;
    const std::vector<RecordedEvent> all = rowEvents.events();
    ASSERT_GE(all.size(), 2u) << row.name;
    EXPECT_EQ(all[all.size() - 2],
              (RecordedEvent{url("/whole"), 5000, 5000, Transfer::EVENT_START}))
        << row.name;
    EXPECT_EQ(all.back(), (RecordedEvent{url("/whole"), 5000, 5000, Transfer::EVENT_END}))
        << row.name;
  }
}

// The rest of a file that the peer holds whole is empty, and goes over the
// wire like any other rest: a GET from the end is an empty 206, an empty PUT
// to a target registered from the end is taken; both end complete.
TEST_F(ServerTest, EmptyRestIsComplete) {
  MemorySource source(patternBytes(5000, 13));
  HttpServer::addGetSource(source.reader(), 0, 5000, url("/rest-get"), events.handler(), &stop);
  auto waiting = waitInBackground({url("/rest-get")});
  const PeerReply got = peerGet(url("/rest-get"), {"Range: bytes=5000-"});
  EXPECT_EQ(got.status, 206);
  EXPECT_EQ(got.header("Content-Range"), "bytes 5000-4999/5000");
  EXPECT_TRUE(got.body.empty());
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(events.ofType(Transfer::EVENT_END),
            std::vector<RecordedEvent>({{url("/rest-get"), 5000, 5000, Transfer::EVENT_END}}));

  EventRecorder putEvents;
  MemoryTarget target(5000);
  HttpServer::addPutTarget(url("/rest-put"), 5000, target.writer(), 5000, putEvents.handler(),
                           &stop);
  waiting = waitInBackground({url("/rest-put")});
  TempDir dir;
  writeFile(dir / "empty", "");
  // curl's own upload of an empty file sends Content-Length: 0.
  const CurlRun run = runCurl({"-s", "-T", (dir / "empty").string(), "-H",
                               "Content-Range: bytes 5000-4999/5000", url("/rest-put")});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.output, " ");
  EXPECT_TRUE(waiting.get());
  EXPECT_TRUE(target.offsets().empty());
  EXPECT_EQ(putEvents.events(), (std::vector<RecordedEvent>{
                                    {url("/rest-put"), 5000, 5000, Transfer::EVENT_START},
                                    {url("/rest-put"), 5000, 5000, Transfer::EVENT_END},
                                }));
}

// A PUT whose length stops short of the file's end stores what it brings, but
// the file is not complete: its length does not shrink the target.
TEST_F(ServerTest, ShortPutLeavesTheTargetIncomplete) {
  MemoryTarget target(5000);
  HttpServer::addPutTarget(url("/part"), 5000, target.writer(), 0, events.handler(), &stop);
  auto waiting = waitInBackground({url("/part")});
  const std::string content = patternBytes(3000, 4);
  EXPECT_EQ(peerPut(url("/part"), content).status, 200);
  EXPECT_FALSE(waiting.get());
  EXPECT_EQ(target.bytes().substr(0, 3000), content);
  EXPECT_EQ(events.ofType(Transfer::EVENT_END),
            std::vector<RecordedEvent>({{url("/part"), 3000, 5000, Transfer::EVENT_END}}));
}

// curl's own upload (-T) with a Content-Range, and a chunked body without a length.
TEST_F(ServerTest, PutFromTheCurlProgramAndChunked) {
  TempDir dir;
  const std::string content = patternBytes(300000, 3);
  writeFile(dir / "part", content.substr(100000));
  MemoryTarget target(300000);
  HttpServer::addPutTarget(url("/t"), 300000, target.writer(), 100000, nullptr, &stop);
  auto waiting = waitInBackground({url("/t")});
  const CurlRun run = runCurl({"-s", "-T", (dir / "part").string(), "-H",
                               "Content-Range: bytes 100000-299999/300000", url("/t")});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.output, " ");
  EXPECT_TRUE(waiting.get());
  EXPECT_TRUE(target.bytes().substr(100000) == content.substr(100000));

  MemoryTarget chunkedTarget(300000);
  HttpServer::addPutTarget(url("/c"), 300000, chunkedTarget.writer(), 0, nullptr, &stop);
  waiting = waitInBackground({url("/c")});
  PeerRequest put;
  put.method = "PUT";
  put.url = url("/c");
  put.body = content;
  put.chunked = true;
  EXPECT_EQ(peerRequest(put).status, 200);
  EXPECT_TRUE(waiting.get());
  EXPECT_TRUE(chunkedTarget.bytes() == content);
}

TEST_F(ServerTest, WaitOfUnregisteredPathsIsFalseAtOnce) {
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(HttpServer::waitForCompletion({url("/never")}));
  EXPECT_FALSE(HttpServer::waitForCompletion({}));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
}

TEST_F(ServerTest, FinishedEntryIsWithdrawnByItsWait) {
  MemorySource source(patternBytes(100));
  HttpServer::addGetSource(source.reader(), 0, 100, url("/done"), nullptr, &stop);
  EXPECT_EQ(peerGet(url("/done")).body, source.bytes());
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(HttpServer::waitForCompletion({url("/done")}));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  EXPECT_EQ(peerGet(url("/done")).status, 404);
  EXPECT_FALSE(HttpServer::waitForCompletion({url("/done")}));
}

// One wait over several paths returns only when the last of them is complete.
TEST_F(ServerTest, WaitCoversEveryPath) {
  MemorySource a(patternBytes(70000, 1)), b(patternBytes(5, 2));
  MemoryTarget c(40000);
  HttpServer::addGetSource(a.reader(), 0, 70000, url("/a"), nullptr, &stop);
  HttpServer::addGetSource(b.reader(), 0, 5, url("/b"), nullptr, &stop);
  HttpServer::addPutTarget(url("/c"), 40000, c.writer(), 0, nullptr, &stop);
  auto waiting = waitInBackground({url("/a"), url("/b"), url("/c")});
  EXPECT_EQ(peerGet(url("/a")).body, a.bytes());
  EXPECT_EQ(peerGet(url("/b")).body, b.bytes());
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  const std::string content = patternBytes(40000, 9);
  EXPECT_EQ(peerPut(url("/c"), content).status, 200);
  EXPECT_TRUE(waiting.get());
  EXPECT_TRUE(c.bytes() == content);
}

// The paths of a batch are served, reported and withdrawn as the same paths
// registered one by one and waited for by their URLs.
TEST_F(ServerTest, ABatchIsServedAndWaitedForLikeItsUrls) {
  MemorySource a(patternBytes(70000, 1));
  MemoryTarget c(40000);
  HttpServer::Batch batch(events.handler(), &stop);
  HttpServer::addGetSource(batch, a.reader(), 0, 70000, url("/batch-a"));
  HttpServer::addPutTarget(batch, url("/batch-c"), 40000, c.writer(), 0);
  auto waiting = std::async(std::launch::async, [&] { return HttpServer::waitForCompletion(batch); });
  EXPECT_EQ(peerGet(url("/batch-a")).body, a.bytes());
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  const std::string content = patternBytes(40000, 9);
  EXPECT_EQ(peerPut(url("/batch-c"), content).status, 200);
  EXPECT_TRUE(waiting.get());
  EXPECT_TRUE(c.bytes() == content);
  const auto ends = events.ofType(Transfer::EVENT_END);
  EXPECT_EQ(ends, (std::vector<RecordedEvent>{{url("/batch-a"), 70000, 70000, Transfer::EVENT_END},
                                              {url("/batch-c"), 40000, 40000, Transfer::EVENT_END}}));
  EXPECT_EQ(events.ofType(Transfer::EVENT_START).size(), 2u);
  EXPECT_EQ(peerGet(url("/batch-a")).status, 404);
  EXPECT_EQ(peerPut(url("/batch-c"), content).status, 404);
  // Emptied by its wait: a second one has nothing to watch.
  EXPECT_FALSE(HttpServer::waitForCompletion(batch));
}

// A path registered again, under the same URL or under another one that names
// the same path, is served by the new registration and reported under the new
// URL; one wait withdraws it.
TEST_F(ServerTest, APathRegisteredAgainIsServedAndReportedByTheNewRegistration) {
  const std::string port = std::to_string(share.port());
  const struct {
    const char* name;
    std::string again;
  } rows[] = {
      {"the same URL", url("/re")},
      {"a longer host", "http://localhost.localdomain:" + port + "/re"},
      {"a shorter host", "http://h:" + port + "/re"},
      {"no port", "http://localhost/re"},
  };
  for (const auto& row : rows) {
    EventRecorder recorded;
    MemorySource first(patternBytes(300, 1)), second(patternBytes(200, 2));
    HttpServer::addGetSource(first.reader(), 0, 300, url("/re"), recorded.handler(), &stop);
    HttpServer::addGetSource(second.reader(), 0, 200, row.again, recorded.handler(), &stop);
    EXPECT_EQ(peerGet(url("/re")).body, second.bytes()) << row.name;
    EXPECT_TRUE(HttpServer::waitForCompletion({row.again})) << row.name;
    EXPECT_EQ(recorded.ofType(Transfer::EVENT_END),
              (std::vector<RecordedEvent>{{row.again, 200, 200, Transfer::EVENT_END}}))
        << row.name;
    EXPECT_EQ(peerGet(url("/re")).status, 404) << row.name;
    EXPECT_FALSE(HttpServer::waitForCompletion({url("/re")})) << row.name;
  }
}

// A path of a batch that a second transport registered again, and whose wait
// withdrew it before anyone asked for it, is not watched by the batch's wait:
// looked up now, it is not registered.
TEST_F(ServerTest, ABatchDoesNotWaitForAPathWithdrawnByAnotherWait) {
  MemorySource own(patternBytes(100, 1)), shared(patternBytes(100, 2)), again(patternBytes(100, 3));
  HttpServer::Batch batch(nullptr, &stop);
  HttpServer::addGetSource(batch, own.reader(), 0, 100, url("/own"));
  HttpServer::addGetSource(batch, shared.reader(), 0, 100, url("/shared"));
  std::atomic<bool> otherStop{true};  // cancelled: its wait ends at once
  HttpServer::addGetSource(again.reader(), 0, 100, url("/shared"), nullptr, &otherStop);
  EXPECT_FALSE(HttpServer::waitForCompletion({url("/shared")}));
  EXPECT_EQ(peerGet(url("/own")).body, own.bytes());
  auto waiting = std::async(std::launch::async, [&] { return HttpServer::waitForCompletion(batch); });
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
}

// A path that the peer fetches again after it had it whole holds the wait
// until that request has ended too, though every other path is complete.
TEST_F(ServerTest, AFileFetchedAgainHoldsTheWaitUntilThatFetchEnds) {
  const uint64_t size = uint64_t{32} << 20;
  MemorySource other(patternBytes(5, 4));
  HttpServer::addGetSource(generatedReader(size), 0, size, url("/again"), nullptr, &stop);
  HttpServer::addGetSource(other.reader(), 0, 5, url("/other"), nullptr, &stop);
  EXPECT_EQ(peerGet(url("/again")).body.size(), size);
  auto waiting = waitInBackground({url("/again"), url("/other")});
  std::thread slow([&] {
    PeerRequest get;
    get.url = url("/again");
    get.maxReceiveSpeed = 8 << 20;
    EXPECT_EQ(peerRequest(get).body.size(), size);
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(peerGet(url("/other")).body, other.bytes());
  EXPECT_EQ(waiting.wait_for(500ms), std::future_status::timeout);
  EXPECT_TRUE(waiting.get());
  slow.join();
}

// The body is far larger than what the socket buffers of loopback hold, so
// that the server cannot have handed it all over when the peer goes away.
TEST_F(ServerTest, WaitIsFalseAfterAShortBody) {
  const uint64_t size = uint64_t{256} << 20;
  HttpServer::addGetSource(generatedReader(size), 0, size, url("/short"), events.handler(), &stop);
  auto waiting = waitInBackground({url("/short")});
  PeerRequest get;
  get.url = url("/short");
  get.abortAfterBytes = 100000;
  get.maxReceiveSpeed = 1 << 20;
  EXPECT_EQ(peerRequest(get).curlCode, 23);  // the peer gave up mid-body
  EXPECT_FALSE(waiting.get());
  const auto ends = events.ofType(Transfer::EVENT_END);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_LT(ends[0].done, size);
}

TEST_F(ServerTest, CancelEndsServingAndTheWait) {
  const uint64_t size = uint64_t{256} << 20;
  HttpServer::addGetSource(generatedReader(size), 0, size, url("/slow"), events.handler(), &stop);
  auto waiting = waitInBackground({url("/slow")});
  std::thread canceller([&] {
    events.waitFor(Transfer::EVENT_PROGRESS, 5);
    stop = true;
  });
  PeerRequest get;
  get.url = url("/slow");
  get.maxReceiveSpeed = 16 << 20;  // sixteen seconds for the whole body
  const auto began = std::chrono::steady_clock::now();
  const PeerReply reply = peerRequest(get);
  canceller.join();
  EXPECT_NE(reply.curlCode, 0);
  EXPECT_LT(reply.body.size(), size);
  EXPECT_FALSE(waiting.get());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 8s);
  const auto ends = events.ofType(Transfer::EVENT_END);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_LT(ends[0].done, size);

  // A cancelled source serves nothing more; a cancelled target stores nothing.
  HttpServer::addGetSource(generatedReader(10), 0, 10, url("/late"), nullptr, &stop);
  EXPECT_EQ(peerGet(url("/late")).status, 503);
  MemoryTarget target(10);
  HttpServer::addPutTarget(url("/late-put"), 10, target.writer(), 0, nullptr, &stop);
  EXPECT_EQ(peerPut(url("/late-put"), "0123456789").status, 503);
  EXPECT_TRUE(target.offsets().empty());
  EXPECT_FALSE(HttpServer::waitForCompletion({url("/late"), url("/late-put")}));
}

// A PUT cancelled in the middle of its body is never answered as stored.
TEST_F(ServerTest, CancelInTheMiddleOfAPutIsNoSuccess) {
  const uint64_t size = 1 << 20;
  MemoryTarget target(size);
  HttpServer::addPutTarget(url("/cut"), size, target.writer(), 0, events.handler(), &stop);
  RawConnection peer(share.port());
  ASSERT_TRUE(peer.connected());
  ASSERT_TRUE(peer.send("PUT /cut HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                        std::to_string(size) + "\r\n\r\n" + patternBytes(200000, 3)));
  ASSERT_TRUE(events.waitFor(Transfer::EVENT_PROGRESS, 1, 10));
  stop = true;
  peer.send(patternBytes(size - 200000, 5));
  bool closed = false;
  const std::string answer = peer.receiveAll(10s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(answer.find(" 200 "), std::string::npos) << answer;
  EXPECT_FALSE(HttpServer::waitForCompletion({url("/cut")}));
  const auto ends = events.ofType(Transfer::EVENT_END);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_LT(ends[0].done, size);
}

// Nobody ever asks: the wait gives up after its first full wait (15 + 1 s).
TEST_F(ServerTest, WaitGivesUpWhenThePeerNeverComes) {
  MemorySource source(patternBytes(10));
  HttpServer::addGetSource(source.reader(), 0, 10, url("/lonely"), events.handler(), &stop);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(HttpServer::waitForCompletion({url("/lonely")}));
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, 15s);
  EXPECT_LT(took, 18s);
  EXPECT_TRUE(events.events().empty());
  EXPECT_EQ(peerGet(url("/lonely")).status, 404);
}

// A peer that connects and says nothing, and one that stops in the middle of
// a body: the server's idle time-out ends both.
TEST_F(ServerTest, IdleTimeOutEndsSilentPeers) {
  MemoryTarget target(5000);
  HttpServer::addPutTarget(url("/stalled"), 5000, target.writer(), 0, events.handler(), &stop);
  auto waiting = waitInBackground({url("/stalled")});
  RawConnection silent(share.port());
  RawConnection stalled(share.port());
  ASSERT_TRUE(silent.connected());
  ASSERT_TRUE(stalled.connected());
  ASSERT_TRUE(stalled.send("PUT /stalled HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" +
                           std::string(1000, 'x')));
  const auto began = std::chrono::steady_clock::now();
  bool closed = false;
  stalled.receiveAll(15s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(waiting.get());
  closed = false;
  silent.receiveAll(5s, &closed);
  EXPECT_TRUE(closed);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 14s);
  EXPECT_EQ(events.ofType(Transfer::EVENT_END),
            std::vector<RecordedEvent>({{url("/stalled"), 1000, 5000, Transfer::EVENT_END}}));
  EXPECT_EQ(target.bytes().substr(0, 1000), std::string(1000, 'x'));
}

// The wait gives up on a request that is stuck inside its reader; the request
// outlives its entry and must never reach the registration again, even after
// everything the registration refers to is gone.
TEST_F(ServerTest, RequestThatOutlivesItsEntryReachesNothing) {
  std::atomic<int> calls{0};
  std::atomic<bool> late{false};
  auto source = std::make_unique<MemorySource>(patternBytes(1 << 20));
  auto recorder = std::make_unique<EventRecorder>();
  auto inner = source->reader();
  Transfer::Reader reader = [&, inner](char* buffer, uint64_t offset, unsigned size) {
    if (late) ADD_FAILURE() << "reader called after the wait";
    if (++calls == 1) std::this_thread::sleep_for(18s);
    return inner(buffer, offset, size);
  };
  Transfer::EventHandler handler = [&, inner = recorder->handler()](const std::string& u,
                                                                    uint64_t done, uint64_t total,
                                                                    Transfer::EventType type) {
    if (late) ADD_FAILURE() << "event after the wait";
    inner(u, done, total, type);
  };
  HttpServer::addGetSource(reader, 0, 1 << 20, url("/stuck"), handler, &stop);
  auto waiting = waitInBackground({url("/stuck")});
  std::thread peer([&] {
    const PeerReply reply = peerGet(url("/stuck"));
    EXPECT_NE(reply.curlCode, 0);
    EXPECT_LT(reply.body.size(), size_t{1} << 20);
  });
  EXPECT_FALSE(waiting.get());
  late = true;
  source.reset();
  const auto ends = recorder->ofType(Transfer::EVENT_END);
  ASSERT_EQ(ends.size(), 1u);  // reported by the wait on the request's behalf
  EXPECT_EQ(ends[0].done, 32768u);
  recorder.reset();
  peer.join();
  EXPECT_EQ(peerGet(url("/stuck")).status, 404);
}

}  // namespace
