// Peers that are slow, stubborn or many: none of them may reach a transport
// after its wait has ended, hold a published path against a working peer, or
// take all the server's threads and descriptors.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "ServerTestKit.h"
#include "TempDir.h"
#include "transfer/PassiveHttp.h"

using namespace Quorlen;
using namespace QuorlenTest;
using QuorlenTest::TempDir;
using namespace std::chrono_literals;

namespace {

int threadCount() {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)task;
    ++count;
  }
  return count;
}

// The thread count once it has not changed for a while: the server starts
// and ends a thread per connection a little after the peer's move.
int settledThreadCount() {
  int last = threadCount();
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(100ms);
    const int now = threadCount();
    if (now == last && i >= 3) break;
    last = now;
  }
  return last;
}

// A peer that takes the server's answer at about 1 KiB per second. The
// server's end of the connection gets a small send buffer, so that the
// server's sends follow that pace.
class SlowReader {
 public:
  SlowReader(int port, const std::string& path) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      peer_ = std::make_unique<SocketPeer>(port, "127.0.0.1", true);
      for (int i = 0; i < 100 && !peer_->shrinkServerSendBuffer(); ++i)
        std::this_thread::sleep_for(10ms);
      peer_->send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
      peer_->read(1024, 5000ms);
      // 404: not published yet.
      if (peer_->received().compare(0, 12, "HTTP/1.1 404") != 0) return;
      std::this_thread::sleep_for(20ms);
    }
  }
  SocketPeer& peer() { return *peer_; }
  // One second's worth.
  void readOneSecond() {
    std::this_thread::sleep_for(1s);
    peer_->read(1024, 0ms);
  }

 private:
  std::unique_ptr<SocketPeer> peer_;
};

// The wait gives up on the slow reader for lack of progress while its
// connection is still open, and the transport is destroyed. When the peer
// then reads on at full speed, the server must end the body without touching
// anything of that transport (AddressSanitizer tells).
TEST_F(ServerTest, SlowReaderOutlivesTheTransport) {
  TempDir dir;
  const uint64_t size = uint64_t{8} << 20;
  writeFile(dir / "file", patternBytes(size, 3));
  auto transport = std::make_unique<PassiveHttp>();
  transport->eventHandler = events.handler();
  auto serving = std::async(
      std::launch::async, [&] { return transport->uploadFile(dir.wide("file"), 0, url("/slow")); });
  SlowReader reader(share.port(), "/slow");
  EXPECT_EQ(reader.peer().received().substr(0, 12), "HTTP/1.1 200");
  const auto began = std::chrono::steady_clock::now();
  while (serving.wait_for(0s) == std::future_status::timeout) {
    reader.readOneSecond();
    ASSERT_LT(std::chrono::steady_clock::now() - began, 100s);
  }
  EXPECT_FALSE(serving.get());
  ASSERT_FALSE(reader.peer().closed()) << "the request ended before the wait gave up";
  transport.reset();
  reader.peer().readToEnd(20s);
  EXPECT_TRUE(reader.peer().closed());
  EXPECT_LT(reader.peer().received().size(), size);
  const auto ends = events.ofType(Transfer::EVENT_END);
  ASSERT_EQ(ends.size(), 1u);  // reported by the wait, on the request's behalf
  EXPECT_LT(ends[0].done, size);
}

// A peer that trickles a PUT (a byte a second) or reads a GET that slowly
// holds its path only until a working peer asks for it: then the trickler's
// request is ended and the new one is served whole. One request at a time
// still: the trickler's end is reported before the new one starts.
TEST_F(ServerTest, TricklingPeerGivesThePathUp) {
  for (const bool isPut : {true, false}) {
    const std::string name = isPut ? "PUT" : "GET";
    const uint64_t size = isPut ? 5000 : uint64_t{8} << 20;
    const std::string content = patternBytes(size, 21);
    MemorySource source(content);
    MemoryTarget target(size);
    EventRecorder rowEvents;
    const std::string path = isPut ? "/trickled-put" : "/trickled-get";
    if (isPut)
      HttpServer::addPutTarget(url(path), size, target.writer(), 0, rowEvents.handler(), &stop);
    else
      HttpServer::addGetSource(source.reader(), 0, size, url(path), rowEvents.handler(), &stop);
    auto waiting = waitInBackground({url(path)});

    std::unique_ptr<SlowReader> reader;
    std::unique_ptr<SocketPeer> putter;
    if (isPut) {
      putter = std::make_unique<SocketPeer>(share.port());
      putter->send("PUT " + path +
                   " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
    } else {
      reader = std::make_unique<SlowReader>(share.port(), path);
    }
    SocketPeer& slow = isPut ? *putter : reader->peer();
    ASSERT_TRUE(rowEvents.waitFor(Transfer::EVENT_START, 1, 5)) << name;
    // The working peer comes while the slow one still moves a little.
    std::future<PeerReply> working = std::async(std::launch::async, [&] {
      std::this_thread::sleep_for(6s);
      return isPut ? peerPut(url(path), content) : peerGet(url(path));
    });
    size_t trickled = 0;
    const auto began = std::chrono::steady_clock::now();
    while (!slow.closed() && std::chrono::steady_clock::now() - began < 15s) {
      if (isPut) {
        std::this_thread::sleep_for(1s);
        if (!slow.send(std::string(1, content[trickled]))) break;
        ++trickled;
        slow.read(1024, 0ms);
      } else {
        reader->readOneSecond();
      }
      if (working.wait_for(0s) == std::future_status::ready) break;
    }
    const PeerReply reply = working.get();
    EXPECT_EQ(reply.status, 200) << name;
    EXPECT_TRUE(reply.body == (isPut ? std::string(" ") : content)) << name << reply.body.size();
    EXPECT_TRUE(waiting.get()) << name;
    EXPECT_TRUE(!isPut || target.bytes() == content) << name;

    // The slow one is ended at its next move, and never told that it was served.
    if (isPut) {
      for (int i = 0; i < 5 && slow.send("x"); ++i) std::this_thread::sleep_for(500ms);
    }
    slow.readToEnd(10s);
    EXPECT_TRUE(slow.closed()) << name;
    if (isPut) {
      EXPECT_EQ(slow.received().find(" 200 "), std::string::npos) << name << slow.received();
    } else {
      EXPECT_LT(slow.received().size(), size) << name;
    }
    const std::vector<RecordedEvent> all = rowEvents.events();
    std::vector<Transfer::EventType> edges;
    for (const RecordedEvent& e : all)
      if (e.type != Transfer::EVENT_PROGRESS) edges.push_back(e.type);
    EXPECT_EQ(edges, (std::vector<Transfer::EventType>{Transfer::EVENT_START, Transfer::EVENT_END,
                                                       Transfer::EVENT_START, Transfer::EVENT_END}))
        << name;
    EXPECT_EQ(all.back(), (RecordedEvent{url(path), size, size, Transfer::EVENT_END})) << name;
  }
}

// Connections are bounded per peer address and in all, so that peers that
// open many and say little never exhaust the server's threads and
// descriptors; a peer from another address is still served, and once they
// leave every peer is.
TEST_F(ServerTest, ConnectionsAreBounded) {
  MemorySource source(patternBytes(1000, 22));
  HttpServer::addGetSource(source.reader(), 0, 1000, url("/served"), nullptr, &stop);
  const std::string get = "GET /served HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const auto served = [&](const std::string& from) {
    SocketPeer peer(share.port(), from);
    peer.send(get);
    peer.readToEnd(5s);
    return peer.received().compare(0, 12, "HTTP/1.1 200") == 0;
  };
  const int before = settledThreadCount();

  // Half-sent requests from one address, more than it may have open.
  std::vector<std::unique_ptr<SocketPeer>> held;
  for (int i = 0; i < 100; ++i) {
    held.push_back(std::make_unique<SocketPeer>(share.port(), "127.0.0.1"));
    held.back()->send("GET /served HTTP/1.1\r\n");
  }
  const int perAddress = settledThreadCount() - before;
  EXPECT_LE(perAddress, 64 + 2);
  EXPECT_GE(perAddress, 60);
  EXPECT_FALSE(served("127.0.0.1")) << "a connection over the address's share was served";
  EXPECT_TRUE(served("127.0.0.2"));

  // Many addresses: the server's total holds.
  for (int address = 3; address < 10; ++address) {
    for (int i = 0; i < 64; ++i) {
      held.push_back(
          std::make_unique<SocketPeer>(share.port(), "127.0.0." + std::to_string(address)));
      held.back()->send("GET /served HTTP/1.1\r\n");
    }
  }
  const int inAll = settledThreadCount() - before;
  EXPECT_LE(inAll, 256 + 2);
  EXPECT_GE(inAll, 250);

  held.clear();
  EXPECT_LE(settledThreadCount(), before + 2);
  EXPECT_TRUE(served("127.0.0.1"));
  EXPECT_TRUE(served("127.0.0.20"));
  EXPECT_TRUE(HttpServer::waitForCompletion({url("/served")}));
}

}  // namespace
