#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ServerTestKit.h"
#include "TempDir.h"
#include "transfer/FileCallback.h"
#include "util/Text.h"

using namespace Quorlen;
using namespace QuorlenTest;
using QuorlenTest::TempDir;
using namespace std::chrono_literals;

namespace {

class FileCallbackTest : public DescriptorCheck {
 protected:
  TempDir dir;
  OwnerTransport owner;
  const std::string url = "http://127.0.0.1:8080/f";
};

TEST_F(FileCallbackTest, CountingWriterStoresNothing) {
  FileCallback counter(url, L"", &owner);
  EXPECT_EQ(counter.write("abc", 0, 3), 3);
  EXPECT_EQ(counter.write("defg", 10, 4), 4);
  EXPECT_EQ(counter.position, 14u);
  EXPECT_EQ(counter.fd, -1);
  EXPECT_EQ(owner.openCount(), 0u);
  // There is no counting reader.
  char buffer[4];
  EXPECT_EQ(FileCallback(url, L"", &owner).read(buffer, 0, 4), -1);
}

// A url and path kept (the path as UTF-8) or lent by their owner name the
// same file, whatever its characters; a lent empty path counts like an empty one.
TEST_F(FileCallbackTest, AKeptOrALentPathNamesTheSameFile) {
  const std::vector<std::wstring> names = {L"plain", L"\u00e4 b\u4e2d", L"\U0001F600 x"};
  for (const std::wstring& name : names) {
    const std::wstring path = dir.wide() + L"/" + name;
    for (const bool lent : {false, true}) {
      SCOPED_TRACE(testing::Message() << toUtf8(name) << (lent ? " lent" : " kept"));
      std::filesystem::remove(std::filesystem::path(toUtf8(path)));
      FileCallback writer = lent ? FileCallback(&url, &path, &owner) : FileCallback(url, path, &owner);
      EXPECT_EQ(writer.write("bytes", 0, 5), 5);
      // Recorded under its url, lent or kept, for the url's end to close.
      EXPECT_EQ(writer.url(), url);
      EXPECT_EQ(owner.openFiles.count(url), 1u);
      owner.onEvent(url, 5, 5, Transfer::EVENT_END);
      EXPECT_EQ(readFile(std::filesystem::path(toUtf8(path))), "bytes");
      FileCallback reader = lent ? FileCallback(&url, &path, &owner) : FileCallback(url, path, &owner);
      char buffer[8] = {};
      EXPECT_EQ(reader.read(buffer, 1, 8), 4);
      EXPECT_EQ(std::string(buffer, 4), "ytes");
      owner.onEvent(url, 5, 5, Transfer::EVENT_END);
    }
  }
  const std::wstring none;
  FileCallback counter(&url, &none, &owner);
  EXPECT_EQ(counter.write("abc", 7, 3), 3);
  EXPECT_EQ(counter.position, 10u);
  char buffer[4];
  EXPECT_EQ(FileCallback(&url, &none, &owner).read(buffer, 0, 4), -1);
  EXPECT_EQ(owner.openCount(), 0u);
}

TEST_F(FileCallbackTest, FirstWriteAtZeroTruncates) {
  writeFile(dir / "f", std::string(1000, 'o'));
  struct stat st;
  ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
  const mode_t mode = st.st_mode & 0777;
  FileCallback writer(url, dir.wide("f"), &owner);
  EXPECT_EQ(writer.write("new", 0, 3), 3);
  EXPECT_EQ(writer.write("er", 3, 2), 2);
  EXPECT_EQ(readFile(dir / "f"), "newer");
  // Recorded for the url's end, which closes it.
  EXPECT_EQ(owner.openCount(), 1u);
  EXPECT_EQ(owner.openFiles[url], writer.fd);
  owner.onEvent(url, 5, 5, Transfer::EVENT_END);
  EXPECT_EQ(owner.openCount(), 0u);
  ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, mode) << "the existing file keeps its mode";
}

TEST_F(FileCallbackTest, FirstWriteElsewhereKeepsOrCreates) {
  // A resumed download keeps what it has.
  writeFile(dir / "resumed", std::string(10, 'o'));
  FileCallback resumed(url, dir.wide("resumed"), &owner);
  EXPECT_EQ(resumed.write("xy", 4, 2), 2);
  EXPECT_EQ(readFile(dir / "resumed"), "ooooxyoooo");

  // A missing file is created with only its owner's rights, and written there.
  FileCallback fresh(url + "2", dir.wide("fresh"), &owner);
  EXPECT_EQ(fresh.write("z", 1000000, 1), 1);
  EXPECT_EQ(std::filesystem::file_size(dir / "fresh"), 1000001u);
  EXPECT_EQ(readFile(dir / "fresh"), std::string(1000000, '\0') + "z");
  struct stat st;
  ASSERT_EQ(::stat((dir / "fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  owner.onEvent(url, 0, 0, Transfer::EVENT_END);
  owner.onEvent(url + "2", 0, 0, Transfer::EVENT_END);
}

TEST_F(FileCallbackTest, ReaderEndsAtTheFilesEnd) {
  writeFile(dir / "r", "0123456789");
  FileCallback reader(url, dir.wide("r"), &owner);
  char buffer[8];
  EXPECT_EQ(reader.read(buffer, 0, 8), 8);
  EXPECT_EQ(std::string(buffer, 8), "01234567");
  EXPECT_EQ(reader.read(buffer, 8, 8), 2);
  EXPECT_EQ(reader.read(buffer, 10, 8), 0);
  EXPECT_EQ(reader.read(buffer, 3, 2), 2);  // back: a seek
  EXPECT_EQ(std::string(buffer, 2), "34");
  // The file shrinks under the reader: 0 at the new end.
  std::filesystem::resize_file(dir / "r", 4);
  EXPECT_EQ(reader.read(buffer, 5, 8), 0);
  owner.onEvent(url, 0, 0, Transfer::EVENT_END);

  EXPECT_EQ(FileCallback(url, dir.wide("missing"), &owner).read(buffer, 0, 8), -1);
  EXPECT_EQ(owner.openCount(), 0u);
}

// On a FIFO every seek fails: so reading and writing it in order shows that a
// sequential transfer never seeks, and a jump shows that a failed seek is -1.
TEST_F(FileCallbackTest, SeeksOnlyWhenTheOffsetJumps) {
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread feeder([&] {
    std::ofstream out(fifo, std::ios::binary);
    out << std::string(100, 'p');
  });
  FileCallback reader(url, dir.wide("fifo"), &owner);
  char buffer[100];
  int got = 0;
  while (got < 40) {
    const int n = reader.read(buffer, static_cast<uint64_t>(got), 40 - got);
    ASSERT_GT(n, 0);
    got += n;
  }
  EXPECT_EQ(reader.read(buffer, 60, 10), -1);  // a jump needs a seek
  feeder.join();
  owner.onEvent(url, 0, 0, Transfer::EVENT_END);

  std::string drained;
  std::thread drainer([&] { drained = readFile(fifo); });
  FileCallback writer(url, dir.wide("fifo"), &owner);
  EXPECT_EQ(writer.write("abc", 0, 3), 3);
  EXPECT_EQ(writer.write("def", 3, 3), 3);
  EXPECT_EQ(writer.write("x", 100, 1), -1);
  owner.onEvent(url, 0, 0, Transfer::EVENT_END);
  drainer.join();
  EXPECT_EQ(drained, "abcdef");
}

TEST_F(FileCallbackTest, OffsetsBeyondFourGiB) {
  const uint64_t far = (uint64_t{5} << 30) + 12345;
  FileCallback writer(url, dir.wide("sparse"), &owner);
  EXPECT_EQ(writer.write("far", far, 3), 3);
  EXPECT_EQ(std::filesystem::file_size(dir / "sparse"), far + 3);
  owner.onEvent(url, 0, 0, Transfer::EVENT_END);
  FileCallback reader(url, dir.wide("sparse"), &owner);
  char buffer[4] = {};
  EXPECT_EQ(reader.read(buffer, far - 1, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), std::string("\0far", 4));
  owner.onEvent(url, 0, 0, Transfer::EVENT_END);
}

// Blocks of 1 MiB against a limit of 10 MiB/s: the window counts from the
// first block on, so the third one may only leave 300 ms after the first.
TEST_F(FileCallbackTest, ThrottleHoldsTheAverage) {
  const std::string block(1 << 20, 't');
  FileCallback unlimited(url, L"", &owner);
  auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(2ms);
    unlimited.write(block.data(), uint64_t(i) << 20, 1 << 20);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, 200ms) << "no limit, no wait";

  owner.setSpeedLimit(10 << 20);
  FileCallback limited(url, L"", &owner);
  began = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(2ms);
    limited.write(block.data(), uint64_t(i) << 20, 1 << 20);
  }
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 700ms);
}

// A low limit with blocks of a size that the active transports move: the
// average over the file stays within a fifth of the limit, for a writer and
// for a reader.
TEST_F(FileCallbackTest, ThrottleHoldsALowLimitWithinAFifth) {
  constexpr uint64_t limit = 102400;
  constexpr unsigned block = 64 * 1024;
  constexpr int blocks = 5;
  owner.setSpeedLimit(limit);
  writeFile(dir / "source", std::string(block * blocks, 's'));
  std::string buffer(block, 'b');
  for (const bool reading : {false, true}) {
    SCOPED_TRACE(reading ? "reader" : "writer");
    FileCallback callback(url, reading ? dir.wide("source") : std::wstring(), &owner);
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < blocks; ++i) {
      const uint64_t at = uint64_t(i) * block;
      const int n = reading ? callback.read(&buffer[0], at, block)
                            : callback.write(buffer.data(), at, block);
      ASSERT_EQ(n, int(block));
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const double rate = block * blocks / seconds;
    EXPECT_GT(rate, 0.8 * limit);
    EXPECT_LT(rate, 1.2 * limit);
    owner.onEvent(url, 0, 0, Transfer::EVENT_END);
  }
}

// A retried request goes back before where the window began (a reply that
// brings the whole file again): a new window begins there and holds the limit
// from its own start. Measured from the old start, the rate would look endless
// and every block would wait its full 10 s.
TEST_F(FileCallbackTest, ThrottleBeginsAgainAfterAStepBack) {
  owner.setSpeedLimit(10 << 20);
  const std::string block(1 << 20, 't');
  FileCallback retried(url, L"", &owner);
  // The first attempt: two blocks from 2 MiB on; the window begins at 2 MiB.
  retried.write(block.data(), 2 << 20, 1 << 20);
  retried.write(block.data(), 3 << 20, 1 << 20);
  // The retry: three blocks from 0, all before the old window's start.
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(2ms);
    retried.write(block.data(), uint64_t(i) << 20, 1 << 20);
  }
  const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - began)
                          .count();
  EXPECT_GE(tookMs, 250) << "the new window holds the limit";
  EXPECT_LT(tookMs, 1000);
}

TEST_F(FileCallbackTest, CancelEndsAThrottledBlock) {
  owner.setSpeedLimit(1);
  FileCallback limited(url, L"", &owner);
  const std::string block(65536, 't');
  limited.write(block.data(), 0, 65536);  // begins the window
  std::this_thread::sleep_for(2ms);
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    owner.cancel();
  });
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(limited.write(block.data(), 65536, 65536), 65536);
  const auto took = std::chrono::steady_clock::now() - began;
  canceller.join();
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 1s);
}

}  // namespace
