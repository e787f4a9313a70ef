// The active transports against real peers on 127.0.0.1: the engine's own
// local HTTP server (a passive transport publishing files) and nginx.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "ServerTestKit.h"
#include "TempDir.h"
#include "TinyProxy.h"  // freeLoopbackPort, waitForListener
#include "transfer/ActiveHttp.h"
#include "transfer/ActiveMultiHttp.h"
#include "transfer/PassiveHttp.h"
#include "transfer/PassiveMultiHttp.h"

using namespace Quorlen;
using namespace QuorlenTest;
using QuorlenTest::TempDir;

namespace {

struct PeerFile {
  std::string name;
  std::string bytes;
  uint64_t start;  // the receiver has this much already
};

std::vector<PeerFile> peerFiles(size_t count) {
  std::vector<PeerFile> files;
  for (size_t i = 0; i < count; ++i) {
    // Zero bytes, small, and past the library's block size; every third resumed.
    const size_t size = i == 0 ? 0 : (i * 7919) % 700000 + 1;
    const uint64_t start = (i % 3 == 2) ? size / 2 : 0;
    files.push_back({"f" + std::to_string(i), patternBytes(size, unsigned(i) + 5), start});
  }
  return files;
}

// The engine's own server publishes; the active transport fetches or sends.
class LocalPeerTest : public ServerTest {
 protected:
  // Writes each file to the sending folder and what the receiver already has
  // (its first `start` bytes and then `tail`) to the receiving one; the urls.
  std::vector<std::string> prepare(const std::vector<PeerFile>& files, const std::string& tail) {
    std::vector<std::string> urls;
    for (const PeerFile& f : files) {
      writeFile(sending / f.name, f.bytes);
      writeFile(receiving / f.name, f.bytes.substr(0, f.start) + tail);
      urls.push_back(url("/key/" + f.name));
    }
    return urls;
  }
  TempDir sending, receiving;
};

TEST_F(LocalPeerTest, ParallelDownloadFromThePublishingPeer) {
  const auto files = peerFiles(40);
  PassiveMultiHttp publisher;
  ActiveMultiHttp fetcher;
  const auto urls = prepare(files, "stale bytes past the resume point");
  for (size_t i = 0; i < files.size(); ++i) {
    publisher.uploadFile(sending.wide(files[i].name), files[i].start, urls[i]);
    fetcher.downloadFile(urls[i], files[i].bytes.size(), receiving.wide(files[i].name),
                         files[i].start);
  }
  // The fetcher may begin first: it retries until the files are published.
  auto fetching = std::async(std::launch::async, [&] { return fetcher.runAll(5); });
  auto publishing = std::async(std::launch::async, [&] { return publisher.runAll(5); });
  EXPECT_TRUE(fetching.get());
  EXPECT_TRUE(publishing.get());
  for (const PeerFile& f : files) {
    const std::string got = readFile(receiving / f.name);
    // The stale tail is past the file's end only where the file is shorter.
    EXPECT_EQ(got.substr(0, f.bytes.size()), f.bytes) << f.name;
  }
}

TEST_F(LocalPeerTest, ParallelUploadToTheReceivingPeer) {
  const auto files = peerFiles(30);
  PassiveMultiHttp receiver;
  ActiveMultiHttp sender;
  const auto urls = prepare(files, "");
  for (size_t i = 0; i < files.size(); ++i) {
    receiver.downloadFile(urls[i], files[i].bytes.size(), receiving.wide(files[i].name),
                          files[i].start);
    sender.uploadFile(sending.wide(files[i].name), files[i].start, urls[i]);
  }
  auto received = std::async(std::launch::async, [&] { return receiver.runAll(5); });
  auto sent = std::async(std::launch::async, [&] { return sender.runAll(5); });
  EXPECT_TRUE(sent.get());
  EXPECT_TRUE(received.get());
  for (const PeerFile& f : files) EXPECT_EQ(readFile(receiving / f.name), f.bytes) << f.name;
}

// A publisher that registered the file from a later byte (the relay's larger
// "sent") and a receiver that asks from 0: the receiver gets the file from 0,
// never the bytes of offset 1000 at offset 0.
TEST_F(LocalPeerTest, ADownloadFromZeroGetsTheFileFromZero) {
  const std::string bytes = patternBytes(300000, 3);
  writeFile(sending / "f", bytes);
  const std::string fileUrl = url("/key/f");
  PassiveHttp publisher;
  ActiveHttp fetcher;
  auto publishing = std::async(
      std::launch::async, [&] { return publisher.uploadFile(sending.wide("f"), 1000, fileUrl); });
  EXPECT_TRUE(fetcher.downloadFile(fileUrl, bytes.size(), receiving.wide("f"), 0));
  EXPECT_TRUE(publishing.get());
  EXPECT_EQ(readFile(receiving / "f"), bytes);
}

// A file that the receiver holds whole goes over the wire as its empty rest,
// either way round, and both sides count it complete without moving a byte.
TEST_F(LocalPeerTest, TheEmptyRestOfAFileIsComplete) {
  // One byte: as long as the server's one-byte answer to a PUT.
  for (const size_t size : {size_t{5000}, size_t{1}}) {
    const std::string bytes = patternBytes(size, 4);
    const std::string fileUrl = url("/key/whole");
    for (const bool activeReceives : {true, false}) {
      SCOPED_TRACE(testing::Message() << size << " bytes, the passive side "
                                      << (activeReceives ? "publishes" : "receives"));
      writeFile(sending / "whole", bytes);
      writeFile(receiving / "whole", bytes);
      PassiveHttp passive;
      ActiveHttp active;
      EventRecorder passiveEvents, activeEvents;
      passive.eventHandler = passiveEvents.handler();
      active.eventHandler = activeEvents.handler();
      auto waiting = std::async(std::launch::async, [&] {
        return activeReceives ? passive.uploadFile(sending.wide("whole"), size, fileUrl)
                              : passive.downloadFile(fileUrl, size, receiving.wide("whole"), size);
      });
      EXPECT_TRUE(activeReceives ? active.downloadFile(fileUrl, size, receiving.wide("whole"), size)
                                 : active.uploadFile(sending.wide("whole"), size, fileUrl));
      EXPECT_TRUE(waiting.get());
      EXPECT_EQ(readFile(receiving / "whole"), bytes);
      EXPECT_EQ(activeEvents.events().front(),
                (RecordedEvent{fileUrl, size, size, Transfer::EVENT_START}));
      for (const EventRecorder* seen : {&passiveEvents, &activeEvents})
        EXPECT_EQ(seen->ofType(Transfer::EVENT_END),
                  (std::vector<RecordedEvent>{{fileUrl, size, size, Transfer::EVENT_END}}));
    }
  }
}

// nginx on a free loopback port, serving and accepting files in a folder.
class Nginx {
 public:
  Nginx() {
    for (int tries = 0; tries < 5 && pid_ < 0; ++tries) {
      port_ = freeLoopbackPort();
      start();
      if (!waitForListener(port_, 5000)) stop();
    }
  }
  ~Nginx() { stop(); }
  bool running() const { return pid_ > 0; }
  std::string url(const std::string& name) const { return localUrl(port_, "/" + name); }
  std::filesystem::path root() const { return dir_ / "root"; }

 private:
  void start() {
    std::filesystem::create_directories(root());
    const auto conf = dir_ / "nginx.conf";
    std::ofstream(conf) << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                        << "error_log " << (dir_ / "error.log").string() << ";\n"
                        << "pid " << (dir_ / "nginx.pid").string() << ";\n"
                        << "events { worker_connections 64; }\nhttp {\n  access_log off;\n"
                        << "  client_body_temp_path " << (dir_ / "body").string() << ";\n"
                        << "  client_max_body_size 0;\n"
                        << "  server {\n    listen 127.0.0.1:" << port_ << ";\n"
                        << "    root " << root().string() << ";\n"
                        << "    dav_methods PUT;\n    create_full_put_path on;\n  }\n}\n";
    pid_ = fork();
    if (pid_ == 0) {
      execlp("nginx", "nginx", "-p", dir_.path().c_str(), "-c", conf.c_str(), nullptr);
      _exit(127);
    }
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

class NginxPeerTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!nginx.running()) GTEST_SKIP() << "nginx is not installed (scripts/setup.sh installs it)";
  }
  Nginx nginx;
  TempDir dir;
};

TEST_F(NginxPeerTest, WholeAndResumedDownloadsAndUpload) {
  const std::string bytes = patternBytes(3000000, 9);
  writeFile(nginx.root() / "big", bytes);
  ActiveHttp http;
  ASSERT_TRUE(http.downloadFile(nginx.url("big"), bytes.size(), dir.wide("whole"), 0));
  EXPECT_EQ(readFile(dir / "whole"), bytes);
  // nginx answers the Range with 206 and the rest.
  writeFile(dir / "resumed", bytes.substr(0, 1234567));
  ASSERT_TRUE(http.downloadFile(nginx.url("big"), bytes.size(), dir.wide("resumed"), 1234567));
  EXPECT_EQ(readFile(dir / "resumed"), bytes);
  // A PUT of the whole file; nginx answers a new file with 201, which the
  // peer engine never does: only 200 counts.
  EXPECT_FALSE(http.uploadFile(dir.wide("whole"), 0, nginx.url("put/new")));
  EXPECT_EQ(readFile(nginx.root() / "put/new"), bytes) << "the body arrived all the same";
  // Replacing it answers 204: not a success either.
  EXPECT_FALSE(http.uploadFile(dir.wide("whole"), 0, nginx.url("put/new")));
  // The empty rest of a file held whole: nginx answers 416 with the size.
  ASSERT_TRUE(http.downloadFile(nginx.url("big"), bytes.size(), dir.wide("whole"), bytes.size()));
  EXPECT_EQ(readFile(dir / "whole"), bytes);
  EXPECT_FALSE(
      http.downloadFile(nginx.url("big"), bytes.size() + 1, dir.wide("whole"), bytes.size() + 1))
      << "the 416 names another size";
  EXPECT_EQ(readFile(dir / "whole"), bytes);
}

TEST_F(NginxPeerTest, ParallelDownloadOfManyFiles) {
  const auto files = peerFiles(60);
  ActiveMultiHttp multi;
  for (const PeerFile& f : files) {
    writeFile(nginx.root() / f.name, f.bytes);
    writeFile(dir / f.name, f.bytes.substr(0, f.start));
    multi.downloadFile(nginx.url(f.name), f.bytes.size(), dir.wide(f.name), f.start);
  }
  EXPECT_TRUE(multi.runAll(5));
  for (const PeerFile& f : files) EXPECT_EQ(readFile(dir / f.name), f.bytes) << f.name;
}

}  // namespace
