// What a peer can send that the server must survive: every such request gets
// a clear answer, and afterwards the server still serves, the registry still
// holds what it held, and no descriptor is left open.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "ServerTestKit.h"
#include "TempDir.h"
#include "transfer/FileCallback.h"

using namespace Quorlen;
using namespace QuorlenTest;
using QuorlenTest::TempDir;
using namespace std::chrono_literals;

namespace {

class BadInput : public ServerTest {
 protected:
  BadInput() : source(patternBytes(5000, 5)), target(5000) {
    HttpServer::addGetSource(source.reader(), 0, 5000, url("/src"), events.handler(), &stop);
    HttpServer::addPutTarget(url("/dst"), 5000, target.writer(), 0, events.handler(), &stop);
  }
  // Cancelled first, so that paths nobody asked for count as done at once.
  ~BadInput() override {
    stop = true;
    HttpServer::waitForCompletion({url("/src"), url("/dst")});
  }

  // The registrations still serve as registered.
  void expectStillServing(const std::string& row) {
    const PeerReply reply = peerGet(url("/src"));
    EXPECT_EQ(reply.status, 200) << row;
    EXPECT_TRUE(reply.body == source.bytes()) << row;
    EXPECT_EQ(target.bytes().size(), 5000u) << row << ": nothing stored beyond the target";
  }

  MemorySource source;
  MemoryTarget target;
};

TEST_F(BadInput, RefusedRequests) {
  struct Row {
    std::string method;
    std::string path;
    std::vector<std::string> headers;
    std::string body;
    long status;
    std::string contentRange;
  };
  const Row rows[] = {
      {"HEAD", "/src", {}, "", 404, ""},
      {"POST", "/src", {}, "x", 404, ""},
      {"DELETE", "/src", {}, "", 404, ""},
      {"OPTIONS", "/dst", {}, "", 404, ""},
      {"PUT", "/src", {}, "12345", 404, ""},  // a GET source takes no body
      {"GET", "/dst", {}, "", 404, ""},       // a PUT target gives none
      {"GET", "/nothing", {}, "", 404, ""},
      {"GET", "/src/", {}, "", 404, ""},
      {"GET", "/SRC", {}, "", 404, ""},
      {"GET", "/%2e%2e/src", {}, "", 404, ""},
      {"GET", "/src", {"Range: bytes=5001-"}, "", 416, "bytes */5000"},
      {"GET", "/src", {"Range: bytes=18446744073709551616-"}, "", 416, "bytes */5000"},
      {"GET", "/src", {"Range: bytes=99999999999999999999999999-1"}, "", 416, "bytes */5000"},
      {"PUT", "/dst", {}, std::string(5001, 'L'), 413, ""},
      {"PUT", "/dst", {"Content-Range: bytes 0-4999/5000"}, std::string(5001, 'L'), 413, ""},
      // Further on than the target holds (nothing yet).
      {"PUT", "/dst", {"Content-Range: bytes 4000-4999/5000"}, "x", 416, "bytes */5000"},
      {"PUT", "/dst", {"Content-Range: bytes 5001-5001/5002"}, "x", 416, "bytes */5000"},
      {"PUT", "/dst", {"Content-Range: bytes 18446744073709551616-1/2"}, "x", 416, "bytes */5000"},
  };
  for (const Row& row : rows) {
    const std::string name =
        row.method + " " + row.path + (row.headers.empty() ? "" : " " + row.headers[0]);
    PeerRequest request;
    request.method = row.method;
    request.url = url(row.path);
    request.headers = row.headers;
    request.body = row.body;
    if (row.method == "POST") request.headers.push_back("Content-Type: text/plain");
    const PeerReply reply = peerRequest(request);
    EXPECT_EQ(reply.status, row.status) << name;
    EXPECT_EQ(reply.header("Content-Range"), row.contentRange) << name;
    EXPECT_TRUE(reply.body.empty()) << name;
    expectStillServing(name);
  }
  EXPECT_TRUE(target.offsets().empty()) << "a refused PUT stored something";
  // Refused requests were never accepted: the only events are the good GETs'.
  for (const RecordedEvent& e : events.events()) EXPECT_EQ(e.url, url("/src"));
}

// A registered URL with a query or percent-escapes is never matched: the
// server looks up the decoded path without its query.
TEST_F(BadInput, EscapesAndQueries) {
  MemorySource other(patternBytes(10, 6));
  std::atomic<bool> withdrawn{true};  // lets the wait below end at once
  HttpServer::addGetSource(other.reader(), 0, 10, url("/q?x=1"), nullptr, &withdrawn);
  HttpServer::addGetSource(other.reader(), 0, 10, url("/a%20b"), nullptr, &withdrawn);
  EXPECT_EQ(peerGet(url("/q?x=1")).status, 404);
  EXPECT_EQ(peerGet(url("/a%20b")).status, 404);
  // A query on a registered path is not part of the path.
  EXPECT_EQ(peerGet(url("/src?x=1")).body, source.bytes());
  EXPECT_TRUE(other.offsets().empty());
  EXPECT_FALSE(HttpServer::waitForCompletion({url("/q?x=1"), url("/a%20b")}));
  expectStillServing("escapes");
}

// A chunked body has no length to check up front: the piece that would run
// past the target's end closes the connection, and nothing lands beyond it.
TEST_F(BadInput, ChunkedBodyLongerThanTheTarget) {
  PeerRequest put;
  put.method = "PUT";
  put.url = url("/dst");
  put.body = std::string(300000, 'C');
  put.chunked = true;
  const PeerReply reply = peerRequest(put);
  EXPECT_NE(reply.status, 200);
  expectStillServing("chunked");
  const auto ends = events.ofType(Transfer::EVENT_END);
  ASSERT_FALSE(ends.empty());
  EXPECT_EQ(ends.front().url, url("/dst"));
  EXPECT_LE(ends.front().done, 5000u);
}

TEST_F(BadInput, RawRequests) {
  struct Row {
    std::string name;
    std::string bytes;
    std::string replyStart;  // the status line the server answers with
    // The server answers before it has read all: the reset that its close
    // sends may overtake the answer.
    bool replyMayBeLost = false;
  };
  const std::string put10 = "PUT /dst HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n";
  const Row rows[] = {
      {"garbage", "GARBAGE\r\n\r\n", ""},  // closed without a word
      {"dot segments", "GET /../src HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404"},
      {"two ranges",
       "GET /src HTTP/1.1\r\nHost: x\r\nConnection: close\r\nRange: bytes=4990-\r\nRange: "
       "bytes=1-\r\n\r\n",
       "HTTP/1.1 206"},  // the first one counts
      {"bad length", "PUT /dst HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", "HTTP/1.1 400"},
      {"huge length",
       "PUT /dst HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       "HTTP/1.1 4"},
      {"huge head", "GET /src HTTP/1.1\r\nHost: x\r\nX: " + std::string(1500000, 'h') + "\r\n\r\n",
       "HTTP/1.1 431", true},
      {"method only", "GET\r\n\r\n", ""},
      // A GET takes no body: refused, whatever follows it on the connection.
      {"get with a body",
       "GET /src HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhelloGET /src HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400"},
      {"get with a chunked body",
       "GET /src HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
       "HTTP/1.1 400"},
      {"get with an empty body",
       "GET /src HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200"},
      // The bytes after the announced body are the next request, which is garbage.
      {"body longer than announced", put10 + "0123456789ABCDEFGHIJ\r\n\r\n", "HTTP/1.1 200"},
  };
  for (const Row& row : rows) {
    RawConnection connection(share.port());
    ASSERT_TRUE(connection.connected()) << row.name;
    connection.send(row.bytes);
    bool closed = false;
    const std::string reply = connection.receiveAll(5s, &closed);
    if (!(row.replyMayBeLost && reply.empty())) {
      EXPECT_EQ(reply.substr(0, row.replyStart.size()), row.replyStart)
          << row.name << ": " << reply;
    }
    EXPECT_TRUE(closed) << row.name << ": the server keeps a broken connection";
    expectStillServing(row.name);
  }
  EXPECT_EQ(target.bytes().substr(0, 10), "0123456789");
  EXPECT_EQ(target.bytes().substr(10), std::string(4990, '.'));
}

// Request heads put together at random from the pieces a hostile peer would
// vary (methods, paths, ranges, lengths, codings, bodies), a fixed seed so
// that a failure repeats. Each gets an answer that is a status line, or
// none; nothing lands outside the target, and the server still serves.
TEST_F(BadInput, RandomRequests) {
  std::mt19937 random(20240611);
  const auto pick = [&](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(random)];
  };
  const auto number = [&] {
    return pick({"0", "1", "499", "4999", "5000", "5001", "18446744073709551615",
                 "18446744073709551616", "99999999999999999999999999", "-1", "", "x"});
  };
  const std::vector<std::string> methods = {"GET", "PUT", "HEAD", "POST", "get", "G\x01T", ""};
  const std::vector<std::string> paths = {
      "/src", "/dst", "/src?x", "/x", "*", "/src/../dst", "", "/%00", "/" + std::string(300, 'p')};
  for (int i = 0; i < 500; ++i) {
    // Mostly what reaches a registration, now and then what does not.
    const bool aimed = std::uniform_int_distribution<int>(0, 9)(random) < 7;
    const bool isGet = std::uniform_int_distribution<int>(0, 1)(random) == 0;
    std::string head =
        (aimed ? std::string(isGet ? "GET /src" : "PUT /dst") : pick(methods) + " " + pick(paths)) +
        " " + pick({"HTTP/1.1", "HTTP/1.1", "HTTP/1.1", "HTTP/1.0", "HTTP/9.9"}) +
        "\r\nHost: x\r\n";
    std::string body;
    for (int h = std::uniform_int_distribution<int>(0, 3)(random); h > 0; --h) {
      switch (std::uniform_int_distribution<int>(0, 5)(random)) {
        case 0:
          head += "Range: bytes=" + number() + "-" + number() +
                  pick({"", ",", "," + number() + "-", "-", " "}) + "\r\n";
          break;
        case 1:
          head += "Content-Range: bytes " + number() + "-" + number() + "/" + number() + "\r\n";
          break;
        case 2: head += "Content-Length: " + number() + "\r\n"; break;
        case 3:
          head += "Transfer-Encoding: " + pick({"chunked", "gzip", "chunked, chunked"}) + "\r\n";
          break;
        case 4:
          body = std::string(std::uniform_int_distribution<size_t>(0, 6000)(random), 'b');
          break;
        default:
          head += pick({"Expect: 100-continue", "Connection: keep-alive", ": x", "X:"}) + "\r\n";
      }
    }
    const std::string request = head + "Connection: close\r\n\r\n" + body;
    SocketPeer peer(share.port());
    ASSERT_TRUE(peer.connected());
    peer.send(request);
    const auto deadline = std::chrono::steady_clock::now() + 300ms;
    while (!peer.closed() && std::chrono::steady_clock::now() < deadline) peer.read(1 << 16, 50ms);
    const std::string& reply = peer.received();
    EXPECT_TRUE(reply.empty() || reply.compare(0, 9, "HTTP/1.1 ") == 0 ||
                reply.compare(0, 9, "HTTP/1.0 ") == 0)
        << i << ": " << request.substr(0, 200) << "\n-> " << reply.substr(0, 100);
  }
  expectStillServing("random");
  for (const uint64_t offset : target.offsets()) EXPECT_LT(offset, 5000u);
}

// A peer that goes away in the middle of a body, in either direction: the
// request ends short, its end is reported, the wait says so.
TEST_F(BadInput, PeerLeavesInTheMiddleOfABody) {
  PeerRequest put;
  put.method = "PUT";
  put.url = url("/dst");
  put.body = patternBytes(5000, 8);
  put.abortAfterBytes = 2000;
  EXPECT_NE(peerRequest(put).curlCode, 0);
  ASSERT_TRUE(events.waitFor(Transfer::EVENT_END, 1));
  const RecordedEvent end = events.ofType(Transfer::EVENT_END).front();
  EXPECT_EQ(end.url, url("/dst"));
  EXPECT_LE(end.done, 2000u);
  EXPECT_TRUE(target.bytes().substr(0, end.done) == put.body.substr(0, end.done));

  RawConnection raw(share.port());
  raw.send("PUT /dst HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(100, 'r'));
  ASSERT_TRUE(events.waitFor(Transfer::EVENT_PROGRESS, 1));
  raw.close();
  ASSERT_TRUE(events.waitFor(Transfer::EVENT_END, 2));
  EXPECT_EQ(events.ofType(Transfer::EVENT_END)[1].done, 100u);
  expectStillServing("left");
  EXPECT_FALSE(HttpServer::waitForCompletion({url("/dst")}));
}

// A path serves one request at a time, and a request after the first one
// ended gets a descriptor of its own: the first one's end closed its file.
TEST_F(ServerTest, OneRequestAtATimeEachWithItsOwnDescriptor) {
  TempDir dir;
  const uint64_t size = uint64_t{32} << 20;
  std::string content(size, '\0');
  for (uint64_t i = 0; i < size; ++i) content[i] = generatedByte(i);
  writeFile(dir / "file", content);
  const std::wstring path = dir.wide("file");
  OwnerTransport owner;
  owner.eventHandler = events.handler();
  const std::string fileUrl = url("/file");
  HttpServer::addGetSource(FileCallback(fileUrl, path, &owner).asReader(), 0, size, fileUrl,
                           owner.forward(), &owner.canceled);

  std::thread first([&] {
    PeerRequest get;
    get.url = fileUrl;
    get.maxReceiveSpeed = 8 << 20;  // about four seconds
    const PeerReply reply = peerRequest(get);
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.body == content);
  });
  ASSERT_TRUE(events.waitFor(Transfer::EVENT_PROGRESS, 1));
  EXPECT_EQ(owner.openCount(), 1u);
  // Busy for longer than a request waits for it: 404, which the peer's
  // client retries.
  EXPECT_EQ(peerGet(fileUrl).status, 404);
  first.join();
  ASSERT_TRUE(events.waitFor(Transfer::EVENT_END, 1));
  EXPECT_EQ(owner.openCount(), 0u);

  // Still registered, already finished: served again from a fresh descriptor.
  const PeerReply again = peerGet(fileUrl, {"Range: bytes=1000000-"});
  EXPECT_EQ(again.status, 206);
  EXPECT_TRUE(again.body == content.substr(1000000));
  ASSERT_TRUE(events.waitFor(Transfer::EVENT_END, 2));
  EXPECT_EQ(owner.openCount(), 0u);
  EXPECT_EQ(events.ofType(Transfer::EVENT_START).size(), 2u);
  EXPECT_TRUE(HttpServer::waitForCompletion({fileUrl}));
}

}  // namespace
