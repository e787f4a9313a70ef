#include <gtest/gtest.h>

#include "ServerTestKit.h"
#include "TempDir.h"
#include "transfer/HttpServer.h"
#include "transfer/MultiTransfer.h"

using namespace Quorlen;
using namespace QuorlenTest;
using QuorlenTest::TempDir;

namespace {

// Runs what the base hands to its pure operations straight away.
class Direct : public Transfer {
 public:
  bool download(const std::string& url, uint64_t total, const Writer& writer,
                uint64_t start) override {
    calls.push_back("download " + url + " " + std::to_string(total) + " " + std::to_string(start));
    Writer w = writer;
    return w("data", start, 4) == 4;
  }
  bool upload(const Reader& reader, uint64_t start, uint64_t total,
              const std::string& url) override {
    calls.push_back("upload " + url + " " + std::to_string(start) + " " + std::to_string(total));
    Reader r = reader;
    char buffer[64];
    const int n = r(buffer, start, sizeof buffer);
    read.assign(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    return n > 0;
  }
  std::vector<std::string> calls;
  std::string read;
};

class Queue : public MultiTransfer {
 public:
  bool runAll(int) override { return true; }
  const std::deque<FileInfo>& queued() const { return jobs; }
};

class TransferTest : public DescriptorCheck {
 protected:
  TempDir dir;
};

TEST_F(TransferTest, FileOperationsBindFiles) {
  Direct transfer;
  EventRecorder events;
  transfer.eventHandler = events.handler();
  writeFile(dir / "up.txt", "0123456789");
  EXPECT_TRUE(transfer.uploadFile(dir.wide("up.txt"), 3, "u1"));
  EXPECT_EQ(transfer.read, "3456789");
  EXPECT_TRUE(transfer.downloadFile("d1", 100, dir.wide("down.bin"), 6));
  EXPECT_EQ(transfer.calls, (std::vector<std::string>{"upload u1 3 10", "download d1 100 6"}));
  EXPECT_EQ(readFile(dir / "down.bin"), std::string(6, '\0') + "data");

  // Both files stay open until their urls end.
  {
    std::lock_guard<std::mutex> lock(transfer.openFilesMutex);
    EXPECT_EQ(transfer.openFiles.size(), 2u);
  }
  transfer.onEvent("u1", 10, 10, Transfer::EVENT_END);
  transfer.onEvent("d1", 10, 100, Transfer::EVENT_END);
  transfer.onEvent("d1", 10, 100, Transfer::EVENT_END);  // nothing left to close: only passed on
  {
    std::lock_guard<std::mutex> lock(transfer.openFilesMutex);
    EXPECT_TRUE(transfer.openFiles.empty());
  }
  EXPECT_EQ(events.events().size(), 3u);
}

TEST_F(TransferTest, UploadOfAMissingFileIsFalseWithoutAnyEvent) {
  Direct transfer;
  EventRecorder events;
  transfer.eventHandler = events.handler();
  EXPECT_FALSE(transfer.uploadFile(dir.wide("missing"), 0, "u"));
  EXPECT_TRUE(transfer.calls.empty());
  EXPECT_TRUE(events.events().empty());
}

TEST_F(TransferTest, DestroyingATransportClosesWhatNoEndClosed) {
  const int before = openDescriptorCount();
  {
    Direct transfer;
    writeFile(dir / "f", "x");
    transfer.downloadFile("d", 4, dir.wide("f"), 0);
    EXPECT_EQ(openDescriptorCount(), before + 1);
  }
  EXPECT_EQ(openDescriptorCount(), before);
}

TEST_F(TransferTest, MultiTransferQueuesInOrder) {
  Queue queue;
  writeFile(dir / "a", "aaaa");
  EXPECT_TRUE(queue.uploadFile(dir.wide("a"), 1, "ua"));
  EXPECT_TRUE(queue.downloadFile("db", 50, dir.wide("b"), 7));
  EXPECT_FALSE(queue.uploadFile(dir.wide("missing"), 0, "um"));
  ASSERT_EQ(queue.queued().size(), 2u);
  const auto& first = queue.queued().front();
  const auto& second = queue.queued().back();
  EXPECT_EQ(first.url, "ua");
  EXPECT_TRUE(first.reader && !first.writer);
  EXPECT_EQ(first.start, 1u);
  EXPECT_EQ(first.total, 4u);
  EXPECT_EQ(second.url, "db");
  EXPECT_TRUE(second.writer && !second.reader);
  EXPECT_EQ(second.start, 7u);
  EXPECT_EQ(second.total, 50u);
  // Queueing opens nothing.
  std::lock_guard<std::mutex> lock(queue.openFilesMutex);
  EXPECT_TRUE(queue.openFiles.empty());
}

TEST(UrlPath, KeyOfAUrl) {
  const std::pair<std::string, std::string> rows[] = {
      {"http://host:8080/dir/file", "/dir/file"},
      {"http://host/dir/file", "/dir/file"},
      {"http://10.1.2.3:8000/k/0", "/k/0"},
      {"http://host:8080/a%20b?x=1#f", "/a%20b?x=1#f"},
      {"http://[::1]:8080/v6", "/v6"},
      {"http://[::1]/v6", "/v6"},
      {"http://host:8080", ""},
      {"/only/a/path", ""},
      {"not a url", ""},
      {"", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(HttpServer::urlPath(row.first), row.second) << row.first;
}

}  // namespace
