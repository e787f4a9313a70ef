#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "ServerTestKit.h"
#include "TempDir.h"
#include "transfer/PassiveHttp.h"
#include "transfer/PassiveMultiHttp.h"

using namespace Quorlen;
using namespace QuorlenTest;
using QuorlenTest::TempDir;
using namespace std::chrono_literals;

namespace {

class PassiveTest : public ServerTest {
 protected:
  template <class T>
  size_t openCount(T& transport) {
    std::lock_guard<std::mutex> lock(transport.openFilesMutex);
    return transport.openFiles.size();
  }
  TempDir dir;
};

TEST_F(PassiveTest, UploadServesTheFileOnce) {
  writeFile(dir / "ten", "0123456789");
  PassiveHttp transport;
  transport.eventHandler = events.handler();
  const std::string fileUrl = url("/k/ten");
  auto serving = std::async(std::launch::async,
                            [&] { return transport.uploadFile(dir.wide("ten"), 0, fileUrl); });
  const PeerReply reply = getWhenPublished(fileUrl);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "0123456789");
  EXPECT_TRUE(serving.get());
  EXPECT_EQ(events.events(), (std::vector<RecordedEvent>{
                                 {fileUrl, 0, 10, Transfer::EVENT_START},
                                 {fileUrl, 10, 10, Transfer::EVENT_PROGRESS},
                                 {fileUrl, 10, 10, Transfer::EVENT_END},
                             }));
  EXPECT_EQ(openCount(transport), 0u);
  EXPECT_EQ(peerGet(fileUrl).status, 404) << "still published after the call";
}

TEST_F(PassiveTest, DownloadStoresFromTheResumePoint) {
  const std::string old = patternBytes(10000, 1), fresh = patternBytes(10000, 2);
  struct Row {
    std::vector<std::string> headers;
    uint64_t from;
  };
  const Row rows[] = {{{}, 4000}, {{"Content-Range: bytes 2000-9999/10000"}, 2000}};
  for (const Row& row : rows) {
    writeFile(dir / "part", old.substr(0, 4000));
    PassiveHttp transport;
    transport.eventHandler = events.handler();
    const std::string fileUrl = url("/k/part");
    auto receiving = std::async(std::launch::async, [&] {
      return transport.downloadFile(fileUrl, 10000, dir.wide("part"), 4000);
    });
    const PeerReply reply = putWhenPublished(fileUrl, fresh.substr(row.from), row.headers);
    EXPECT_EQ(reply.status, 200) << row.from;
    EXPECT_TRUE(receiving.get()) << row.from;
    const std::string stored = readFile(dir / "part");
    EXPECT_TRUE(stored == old.substr(0, row.from) + fresh.substr(row.from)) << row.from;
    EXPECT_EQ(openCount(transport), 0u);
  }
}

// A body that starts beyond what the receiver holds is refused before the
// file is even created; one that joins on is stored.
TEST_F(PassiveTest, DownloadRefusesABodyThatLeavesAHole) {
  const std::string content = patternBytes(10000, 6);
  PassiveHttp transport;
  const std::string fileUrl = url("/k/hole");
  auto receiving = std::async(std::launch::async, [&] {
    return transport.downloadFile(fileUrl, 10000, dir.wide("hole"), 0);
  });
  const PeerReply refused =
      putWhenPublished(fileUrl, content.substr(1000), {"Content-Range: bytes 1000-9999/10000"});
  EXPECT_EQ(refused.status, 416);
  EXPECT_FALSE(std::filesystem::exists(dir / "hole"));
  EXPECT_EQ(peerPut(fileUrl, content).status, 200);
  EXPECT_TRUE(receiving.get());
  EXPECT_TRUE(readFile(dir / "hole") == content);
  EXPECT_EQ(openCount(transport), 0u);
}

// A file that needs nothing more takes the peer's PUT of it without writing
// anything: an excluded file (a counting target registered from its end, and
// a peer told that nothing is here sends it all), and a file that an earlier
// request of the same wait completed and the receiver already moved away.
TEST_F(PassiveTest, CompleteFilesAreNotWrittenAgain) {
  const std::string content = patternBytes(3003, 7);
  PassiveMultiHttp transport;
  transport.eventHandler = events.handler();
  EXPECT_TRUE(transport.downloadFile(url("/s/excluded"), 3003, std::wstring(), 3003));
  EXPECT_TRUE(transport.downloadFile(url("/s/f3.txt"), 3003, dir.wide("f3.txt.part"), 0));
  // Fetched last, so that the wait still runs when f3.txt is sent again.
  writeFile(dir / "other", "other");
  EXPECT_TRUE(transport.uploadFile(dir.wide("other"), 0, url("/s/other")));
  auto running = std::async(std::launch::async, [&] { return transport.runAll(2); });
  EXPECT_EQ(putWhenPublished(url("/s/excluded"), content).body, " ");
  EXPECT_EQ(peerPut(url("/s/f3.txt"), content).body, " ");
  ASSERT_TRUE(events.waitFor(Transfer::EVENT_END, 2));
  std::filesystem::rename(dir / "f3.txt.part", dir / "f3.txt");
  EXPECT_EQ(peerPut(url("/s/f3.txt"), content).body, " ");
  EXPECT_FALSE(std::filesystem::exists(dir / "f3.txt.part"));
  EXPECT_EQ(peerGet(url("/s/other")).body, "other");
  EXPECT_TRUE(running.get());
  EXPECT_FALSE(std::filesystem::exists(dir / "f3.txt.part"));
  EXPECT_TRUE(readFile(dir / "f3.txt") == content);
  EXPECT_EQ(openCount(transport), 0u);
}

// Three files of both directions are all published at once, whatever the
// parallel number; the call returns only when the last one is complete.
TEST_F(PassiveTest, MultiPublishesEveryJobAtOnce) {
  writeFile(dir / "a", patternBytes(100000, 3));
  writeFile(dir / "b", patternBytes(7, 4));
  PassiveMultiHttp transport;
  transport.eventHandler = events.handler();
  EXPECT_TRUE(transport.uploadFile(dir.wide("a"), 0, url("/m/a")));
  EXPECT_TRUE(transport.uploadFile(dir.wide("b"), 0, url("/m/b")));
  EXPECT_TRUE(transport.downloadFile(url("/m/c"), 50000, dir.wide("c"), 0));
  EXPECT_EQ(peerGet(url("/m/a")).status, 404) << "queued jobs are not published yet";
  auto running = std::async(std::launch::async, [&] { return transport.runAll(1); });
  const PeerReply a = getWhenPublished(url("/m/a"));
  const PeerReply b = peerGet(url("/m/b"));
  EXPECT_TRUE(a.body == patternBytes(100000, 3));
  EXPECT_EQ(b.body, patternBytes(7, 4));
  EXPECT_EQ(running.wait_for(300ms), std::future_status::timeout);
  const std::string c = patternBytes(50000, 5);
  EXPECT_EQ(peerPut(url("/m/c"), c).status, 200);
  EXPECT_TRUE(running.get());
  EXPECT_TRUE(readFile(dir / "c") == c);
  EXPECT_EQ(openCount(transport), 0u);
  EXPECT_EQ(events.ofType(Transfer::EVENT_END).size(), 3u);
}

// Fifty peers at once, each fetching a file of its own. Each request, once
// accepted, holds on until all fifty are accepted: the server must serve them
// side by side, not one after another.
TEST_F(PassiveTest, FiftyConcurrentGets) {
  constexpr int kFiles = 50;
  PassiveMultiHttp transport;
  std::mutex mutex;
  std::condition_variable allIn;
  int started = 0;
  bool together = true;
  transport.eventHandler = [&](const std::string&, uint64_t, uint64_t, Transfer::EventType type) {
    if (type != Transfer::EVENT_START) return;
    std::unique_lock<std::mutex> lock(mutex);
    ++started;
    allIn.notify_all();
    if (!allIn.wait_for(lock, 30s, [&] { return started >= kFiles; })) together = false;
  };
  std::vector<std::string> urls, contents;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i);
    contents.push_back(patternBytes(300000 + 1000 * i, i));
    writeFile(dir / name, contents.back());
    urls.push_back(url("/many/" + name));
    EXPECT_TRUE(transport.uploadFile(dir.wide(name), 0, urls.back()));
  }
  auto running = std::async(std::launch::async, [&] { return transport.runAll(5); });
  std::vector<PeerReply> replies(kFiles);
  std::vector<std::thread> peers;
  for (int i = 0; i < kFiles; ++i)
    peers.emplace_back([&, i] { replies[i] = getWhenPublished(urls[i]); });
  for (std::thread& peer : peers) peer.join();
  EXPECT_TRUE(together) << "only " << started << " requests were open at once";
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(replies[i].status, 200) << i;
    EXPECT_TRUE(replies[i].body == contents[i]) << i;
  }
  EXPECT_TRUE(running.get());
  EXPECT_EQ(openCount(transport), 0u);
}

// A sparse file of more than 4 GiB, served and received at offsets above 4 GiB.
TEST_F(PassiveTest, OffsetsAboveFourGiB) {
  const uint64_t size = (uint64_t{4} << 30) + (3 << 20);
  const uint64_t from = (uint64_t{4} << 30) + 1000;
  const std::string tail = patternBytes(size - from, 9);
  {
    std::ofstream out(dir / "big", std::ios::binary);
    out.seekp(static_cast<std::streamoff>(from));
    out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
  }
  ASSERT_EQ(std::filesystem::file_size(dir / "big"), size);

  PassiveHttp source;
  auto serving = std::async(std::launch::async,
                            [&] { return source.uploadFile(dir.wide("big"), 0, url("/big")); });
  CurlRun run;
  for (int i = 0; i < 100; ++i) {
    run = runCurl({"-s", "-f", "-r", std::to_string(from) + "-", url("/big")});
    if (run.exitCode != 22) break;  // 404: not published yet
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(run.output == tail) << run.output.size();
  EXPECT_TRUE(serving.get()) << "every byte from the range start to the end moved";

  PassiveHttp target;
  const std::string fresh = patternBytes(size - from, 10);
  auto receiving = std::async(std::launch::async, [&] {
    return target.downloadFile(url("/big-in"), size, dir.wide("big-in"), from);
  });
  const std::string range = "Content-Range: bytes " + std::to_string(from) + "-" +
                            std::to_string(size - 1) + "/" + std::to_string(size);
  EXPECT_EQ(putWhenPublished(url("/big-in"), fresh, {range}).status, 200);
  EXPECT_TRUE(receiving.get());
  EXPECT_EQ(std::filesystem::file_size(dir / "big-in"), size);
  std::ifstream in(dir / "big-in", std::ios::binary);
  in.seekg(static_cast<std::streamoff>(from));
  std::string stored(fresh.size(), '\0');
  in.read(stored.data(), static_cast<std::streamsize>(stored.size()));
  EXPECT_TRUE(stored == fresh);
}

// Cancel while one file is being fetched and another was never asked for: the
// fetch ends at its next block, the other counts as done, the call returns
// false at once rather than after a stall.
TEST_F(PassiveTest, CancelEndsTheCallPromptly) {
  const uint64_t size = uint64_t{64} << 20;
  {
    std::ofstream out(dir / "large", std::ios::binary);
    const std::string chunk = patternBytes(1 << 20, 11);
    for (uint64_t i = 0; i < size >> 20; ++i) out << chunk;
  }
  writeFile(dir / "unasked", "never fetched");
  PassiveMultiHttp transport;
  transport.eventHandler = events.handler();
  transport.uploadFile(dir.wide("large"), 0, url("/c/large"));
  transport.uploadFile(dir.wide("unasked"), 0, url("/c/unasked"));
  auto running = std::async(std::launch::async, [&] { return transport.runAll(2); });
  std::thread peer([&] {
    PeerRequest get;
    get.url = url("/c/large");
    get.maxReceiveSpeed = 4 << 20;
    EXPECT_LT(requestWhenPublished(get).body.size(), size);
  });
  ASSERT_TRUE(events.waitFor(Transfer::EVENT_PROGRESS, 3));
  const auto cancelled = std::chrono::steady_clock::now();
  transport.cancel();
  EXPECT_FALSE(running.get());
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 3s);
  peer.join();
  EXPECT_EQ(openCount(transport), 0u);
  EXPECT_EQ(peerGet(url("/c/unasked")).status, 404);
}

// Cancel while no peer has reached the published files, on every passive
// road: the wait ends at the cancel, not after its stall time of 15 s.
TEST_F(PassiveTest, CancelWithoutAPeerEndsTheWait) {
  writeFile(dir / "file", "0123456789");
  struct Row {
    const char* name;
    std::function<bool(Transfer&, const std::string& fileUrl)> call;
  };
  const Row rows[] = {
      {"upload", [&](Transfer& t, const std::string& u) { return t.uploadFile(dir.wide("file"), 0, u); }},
      {"download",
       [&](Transfer& t, const std::string& u) { return t.downloadFile(u, 10, dir.wide("in"), 0); }},
      {"multi", [&](Transfer& t, const std::string& u) {
         auto& multi = static_cast<PassiveMultiHttp&>(t);
         multi.uploadFile(dir.wide("file"), 0, u);
         multi.downloadFile(u + "-in", 10, dir.wide("in"), 0);
         return multi.runAll(2);
       }}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<Transfer> transport;
    if (std::string(row.name) == "multi")
      transport = std::make_unique<PassiveMultiHttp>();
    else
      transport = std::make_unique<PassiveHttp>();
    const std::string fileUrl = url(std::string("/n/") + row.name);
    auto waiting = std::async(std::launch::async, [&] { return row.call(*transport, fileUrl); });
    // The call is in its wait by now; nobody ever asks for the file.
    EXPECT_EQ(waiting.wait_for(500ms), std::future_status::timeout);
    const auto cancelled = std::chrono::steady_clock::now();
    transport->cancel();
    EXPECT_FALSE(waiting.get());
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 5s);
  }
}

}  // namespace
