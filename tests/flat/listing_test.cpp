// The file listing: given paths in order, the files of a folder sorted by
// their wide units, links to folders not walked, paths that give no entry, and
// names that keep their own form.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "FlatTestUtil.h"
#include "TempDir.h"
#include "flat/FlatInterface.h"
#include "util/Text.h"

using namespace QuorlenTest;
namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string path;  // relative to the test's folder when below it
  uint64_t size;
  uint32_t time;
};

class Listing : public testing::Test {
 protected:
  std::wstring wide(const std::string& name) const { return dir.wide(name); }

  void file(const std::string& name, const std::string& bytes = "x", int64_t time = 1700000000) {
    writeFile(dir / name, bytes);
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(time), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / name).c_str(), times, 0), 0) << name;
  }

  // The listing of the given names (relative to the folder, or absolute).
  std::vector<Entry> list(const std::vector<std::string>& names) {
    std::vector<std::wstring> texts;
    for (const std::string& n : names)
      texts.push_back(n.rfind('/', 0) == 0 ? Quorlen::fromUtf8(n) : wide(n));
    std::vector<const wchar_t*> pointers;
    for (const std::wstring& t : texts) pointers.push_back(t.c_str());
    FilePathList* listed =
        engineGetAllFilePaths(pointers.data(), static_cast<unsigned>(pointers.size()));
    std::vector<Entry> out;
    EXPECT_NE(listed, nullptr);
    if (!listed) return out;
    const std::string prefix = dir.path().string() + "/";
    for (uint32_t i = 0; i < listed->count; ++i) {
      std::string path = utf8(listed->entries[i].path);
      if (path.rfind(prefix, 0) == 0) path = path.substr(prefix.size());
      out.push_back({path, listed->entries[i].size, listed->entries[i].time});
    }
    engineFreeFilePaths(listed);
    return out;
  }

  std::vector<std::string> paths(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (const Entry& e : list(names)) out.push_back(e.path);
    return out;
  }

  TempDir dir;
};

using Paths = std::vector<std::string>;

TEST_F(Listing, FolderFilesSortedByWideUnits) {
  for (const char* name : {"d/b.txt", "d/a.txt", "d/B.txt", "d/sub/c.txt", "d/a.txt.bak",
                           "d/\xc3\xa9.txt", "d/\xef\xbf\xbd.txt", "d/\xf0\x9f\x98\x80.txt"})
    file(name);
  // One unit per code point here: U+FFFD sorts before U+1F600.
  EXPECT_EQ(paths({"d"}),
            (Paths{"d/B.txt", "d/a.txt", "d/a.txt.bak", "d/b.txt", "d/sub/c.txt", "d/\xc3\xa9.txt",
                   "d/\xef\xbf\xbd.txt", "d/\xf0\x9f\x98\x80.txt"}));
  // One separator between the given path and the names below it.
  EXPECT_EQ(paths({"d/sub/"}), (Paths{"d/sub/c.txt"}));
}

TEST_F(Listing, GivenPathsKeepTheirOrder) {
  file("z.txt");
  file("d/b.txt");
  file("d/a.txt");
  EXPECT_EQ(paths({"z.txt", "d"}), (Paths{"z.txt", "d/a.txt", "d/b.txt"}));
  EXPECT_EQ(paths({"d", "z.txt"}), (Paths{"d/a.txt", "d/b.txt", "z.txt"}));
  // Duplicates stay.
  EXPECT_EQ(paths({"z.txt", "d/a.txt", "z.txt"}), (Paths{"z.txt", "d/a.txt", "z.txt"}));
}

TEST_F(Listing, PathsThatGiveNoEntry) {
  file("a.txt");
  fs::create_directories(dir / "empty/deeper");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(paths({"missing.txt", "a.txt", "empty", "missing/b.txt", "fifo"}), (Paths{"a.txt"}));
  EXPECT_TRUE(paths({"empty"}).empty());
  for (unsigned count : {0u, 3u}) {
    FilePathList* none = engineGetAllFilePaths(nullptr, count);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->count, 0u);
    engineFreeFilePaths(none);
  }
  const wchar_t* one = L"/nonexistent-quorlen-path";
  FilePathList* missing = engineGetAllFilePaths(&one, 0);
  EXPECT_EQ(missing->count, 0u);
  engineFreeFilePaths(missing);
}

TEST_F(Listing, LinksToFoldersAreNotWalked) {
  file("outside/secret.txt");
  file("d/real.txt");
  file("target.txt", "linked bytes");
  fs::create_directory_symlink(dir / "outside", dir / "d/folder-link");
  fs::create_symlink(dir / "target.txt", dir / "d/file-link");
  fs::create_symlink(dir / "nowhere", dir / "d/broken-link");
  const std::vector<Entry> found = list({"d"});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].path, "d/file-link");
  EXPECT_EQ(found[0].size, 12u);  // the link's target
  EXPECT_EQ(found[1].path, "d/real.txt");
  // A link to a folder given itself is that folder.
  EXPECT_EQ(paths({"d/folder-link"}), (Paths{"d/folder-link/secret.txt"}));
}

// A backslash is a character of a name here: the entry names that file.
TEST_F(Listing, BackslashIsPartOfTheName) {
  file("d/a\\b.txt", "the backslash file");
  file("d/a/b.txt", "another");
  const std::vector<Entry> found = list({"d", "d/a\\b.txt"});
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].path, "d/a/b.txt");
  EXPECT_EQ(found[1].path, "d/a\\b.txt");
  EXPECT_EQ(found[1].size, 18u);
  EXPECT_EQ(found[2].path, "d/a\\b.txt");
  EXPECT_EQ(found[2].size, 18u);
  EXPECT_EQ(paths({"d\\a\\b.txt"}), Paths{});
}

TEST_F(Listing, SizesAndLowBitsOfTheTime) {
  file("d/a.bin", std::string(70000, 'a'), 1700000123);
  file("d/later.bin", "", (int64_t(1) << 32) + 5);
  const std::vector<Entry> found = list({"d"});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].size, 70000u);
  EXPECT_EQ(found[0].time, 1700000123u);
  EXPECT_EQ(found[1].size, 0u);
  EXPECT_EQ(found[1].time, 5u);
}

}  // namespace
