#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <limits>

#include "TempDir.h"
#include "util/File.h"
#include "util/Text.h"

using namespace Quorlen;
using QuorlenTest::readFile;
using QuorlenTest::TempDir;
using QuorlenTest::writeFile;

namespace {

constexpr uint64_t kAllBits = std::numeric_limits<uint64_t>::max();

TEST(FilePaths, SizeAndExists) {
  TempDir dir;
  writeFile(dir / "a.bin", std::string(1234, 'x'));
  writeFile(dir / "empty", "");
  EXPECT_EQ(File::size(dir.wide("a.bin")), 1234u);
  EXPECT_EQ(File::size(dir.wide("empty")), 0u);
  EXPECT_EQ(File::size(dir.wide()), kAllBits);  // a folder
  EXPECT_EQ(File::size(dir.wide("missing")), kAllBits);
  EXPECT_TRUE(File::exists(dir.wide()));
  EXPECT_TRUE(File::exists(dir.wide("a.bin")));
  EXPECT_FALSE(File::exists(dir.wide("missing")));
  EXPECT_FALSE(File::exists(dir.wide("a.bin/below")));
}

TEST(FilePaths, NonAsciiNames) {
  TempDir dir;
  const std::wstring name = dir.wide() + L"/caf\u00e9 \u65e5\u672c.txt";
  ASSERT_TRUE(File::createEmpty(name));
  EXPECT_TRUE(std::filesystem::exists(dir / "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.txt"));
  EXPECT_EQ(File::size(name), 0u);
}

TEST(FilePaths, CreateDirectories) {
  TempDir dir;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(File::createDirectories(dir.wide("x/y/z")));
  EXPECT_FALSE(File::createDirectories(dir.wide("x/y/z")));  // already there
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "x/y/z"));

  writeFile(dir / "file", "x");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(File::createDirectories(dir.wide("file/sub")));
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("File::createDirectories failed: ", 0),
            0u);
}

TEST(FilePaths, CreateEmptyTruncates) {
  TempDir dir;
  writeFile(dir / "f", "content");
  EXPECT_TRUE(File::createEmpty(dir.wide("f")));
  EXPECT_EQ(File::size(dir.wide("f")), 0u);
  EXPECT_FALSE(File::createEmpty(dir.wide("missing/f")));
}

TEST(FilePaths, RenameReplacesTarget) {
  TempDir dir;
  writeFile(dir / "from", "new");
  writeFile(dir / "to", "old content");
  File::rename(dir.wide("from"), dir.wide("to"));
  EXPECT_EQ(readFile(dir / "to"), "new");
  EXPECT_FALSE(File::exists(dir.wide("from")));

  testing::internal::CaptureStderr();
  File::rename(dir.wide("from"), dir.wide("to"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "File::rename failed: 2, No such file or directory\n");
  EXPECT_EQ(readFile(dir / "to"), "new");
}

TEST(FilePaths, TryRenameReportsWithoutPrinting) {
  TempDir dir;
  std::error_code result = std::make_error_code(std::errc::io_error);
  writeFile(dir / "a", "a");
  File::tryRename(dir.wide("a"), dir.wide("b"), result);
  EXPECT_FALSE(result);
  testing::internal::CaptureStderr();
  File::tryRename(dir.wide("a"), dir.wide("c"), result);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(result.value(), ENOENT);
}

TEST(FilePaths, LastWriteTime) {
  TempDir dir;
  writeFile(dir / "f", "x");
  File::lastWriteTime(dir.wide("f"), 1000000000);
  EXPECT_EQ(File::lastWriteTime(dir.wide("f")), 1000000000);
  File::lastWriteTime(dir.wide("f"), 4102444800);  // 2100-01-01, beyond 32 bits
  EXPECT_EQ(File::lastWriteTime(dir.wide("f")), 4102444800);

  testing::internal::CaptureStderr();
  EXPECT_EQ(File::lastWriteTime(dir.wide("missing")), -1);
  File::lastWriteTime(dir.wide("missing"), 5);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "File::lastWriteTime failed: 2, No such file or directory\n"
            "File::lastWriteTime failed: 2, No such file or directory\n");
}

TEST(FilePaths, AvailableSpace) {
  TempDir dir;
  EXPECT_GT(File::availableSpace(dir.wide()), 0u);
  testing::internal::CaptureStderr();
  EXPECT_EQ(File::availableSpace(L"/no/such/drive/here"), 0u);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("File::availableSpace failed: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST(FileDescriptors, ReadWriteSeekClose) {
  TempDir dir;
  const int fd = File::open(dir.wide("d"), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(File::write(fd, "hello world", 11), 11);
  EXPECT_EQ(File::seek(fd, 6, SEEK_SET), 6);
  char buf[16] = {};
  EXPECT_EQ(File::read(fd, buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "world");
  EXPECT_EQ(File::read(fd, buf, sizeof buf), 0);  // end
  EXPECT_EQ(File::close(fd), 0);
  EXPECT_EQ(File::close(fd), -1);
  EXPECT_EQ(File::open(dir.wide("missing/x"), O_RDONLY, 0), -1);
  EXPECT_EQ(File::read(-1, buf, 1), -1);
  EXPECT_EQ(File::seek(-1, 0, SEEK_SET), -1);
}

TEST(FileDescriptors, DescriptorsAreNotInherited) {
  TempDir dir;
  const int fd = File::open(dir.wide("d"), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  File::close(fd);
}

// A sparse file beyond 4 GiB: offsets above 32 bits reach the right bytes.
TEST(FileDescriptors, SparseBeyondFourGiB) {
  TempDir dir;
  const int64_t offset = (int64_t(5) << 30) + 12345;  // 5 GiB and a bit
  int fd = File::open(dir.wide("big"), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(File::seek(fd, offset, SEEK_SET), offset);
  ASSERT_EQ(File::write(fd, "tail", 4), 4);
  File::close(fd);
  EXPECT_EQ(File::size(dir.wide("big")), uint64_t(offset) + 4);

  fd = File::open(dir.wide("big"), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(File::seek(fd, offset - 2, SEEK_SET), offset - 2);
  char buf[8] = {};
  EXPECT_EQ(File::read(fd, buf, 8), 6);
  EXPECT_EQ(std::memcmp(buf, "\0\0tail", 6), 0);
  EXPECT_EQ(File::seek(fd, 0, SEEK_END), offset + 4);
  File::close(fd);
}

}  // namespace
