// The download: the key lookup, the "query" step of a resumed download, the
// preparation of every file's target and temporary names (selection, resume
// by size, free names, long names), the temporary file at a file's start and
// its rename at the end, the folder checks, and the refusal of names from the
// network that would leave the receiving folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "UpDownTestKit.h"
#include "transfer/DownloadTask.h"
#include "util/Md5.h"
#include "util/Text.h"

using namespace Quorlen;
using namespace QuorlenTest;

namespace fs = std::filesystem;

namespace {

using FileState = TransferTask::FileState;

// Opens the task's protected pieces to the tests.
class DownloadProbe : public DownloadTask {
 public:
  explicit DownloadProbe(const std::wstring& folder, const std::vector<std::wstring>& names = {},
                         const std::wstring& pattern = L"", const std::wstring& key = L"k")
      : DownloadTask(key, names, pattern) {
    if (!folder.empty()) defaultDownloadPath = folder;
  }
  using DownloadTask::defaultDownloadPath;
  using DownloadTask::fileMutex;
  using DownloadTask::keepFileTime;
  using DownloadTask::makeUniqueName;
  using DownloadTask::onFileComplete;
  using DownloadTask::onFileStart;
  using DownloadTask::onTransferEvent;
  using DownloadTask::prepareFiles;
  using DownloadTask::refusedFiles;
  using DownloadTask::renameOnConflict;
  using DownloadTask::resume;
  using DownloadTask::transferFile;
  using DownloadTask::followList;

  // A file as a mode reply lists it (owned by the task).
  FileState* addFile(const std::wstring& name, uint64_t size, uint32_t time = 0) {
    auto* file = new FileState;
    file->name = name;
    file->size = size;
    file->time = time;
    files.push_back(file);
    return file;
  }
};

// A transport that records what it is asked to receive and writes the given
// bytes through the writer it is handed, from the asked start on.
class RecordingTransport : public Transfer {
 public:
  explicit RecordingTransport(std::string bytes = "") : bytes(std::move(bytes)) {}
  bool download(const std::string& url, uint64_t total, const Writer& writer,
                uint64_t start) override {
    calls.push_back({url, total, start});
    lastWriter = writer;
    for (uint64_t at = start; at < bytes.size(); ++at)
      if (writer(&bytes[at], at, 1) != 1) return false;
    return true;
  }
  bool upload(const Reader&, uint64_t, uint64_t, const std::string&) override { return false; }

  struct Call {
    std::string url;
    uint64_t total, start;
  };
  std::vector<Call> calls;
  std::string bytes;
  Writer lastWriter;  // the writer of the last call
};

// What a run of `key` that was stopped while it received the file leaves in
// the folder: the temporary file with the first bytes of the file.
void leaveTemporaryFile(const std::wstring& folder, const std::wstring& key,
                        const std::wstring& name, uint64_t size, uint32_t time,
                        const std::string& bytes) {
  DownloadProbe stopped(folder, {}, L"", key);
  FileState* file = stopped.addFile(name, size, time);
  stopped.prepareFiles();
  stopped.onFileStart(file);
  RecordingTransport transport(bytes);
  ASSERT_TRUE(stopped.transferFile(&transport, "http://127.0.0.1:1/left", file, 0));
  transport.onEvent("http://127.0.0.1:1/left", bytes.size(), size, Transfer::EVENT_END);
  ASSERT_EQ(readFile(toUtf8(file->tempPath)), bytes);
}

int64_t mtimeOf(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : -1;
}

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Every entry below a folder (links not followed), as relative paths.
std::set<std::string> treeOf(const fs::path& folder) {
  std::set<std::string> entries;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
       ++it)
    entries.insert(fs::relative(it->path(), folder).string());
  return entries;
}

// Free names on conflict, with the characters that other systems refuse in
// names replaced, or the name kept when renaming is off.
TEST(DownloadPrepare, FreeNames) {
  TempDir dir;
  writeFile(dir / "a.jpg", "abc");
  writeFile(dir / "a(1).jpg", "abc");
  writeFile(dir / "x_y_.txt", "x");
  writeFile(dir / ".empty", "");
  writeFile(dir / "sub/p.txt", "p");
  writeFile(dir / "plain", "p");
  struct Row {
    std::wstring name;
    bool rename;
    std::wstring expected;
  } rows[] = {
      {L"a.jpg", true, L"a(2).jpg"},
      {L"b.jpg", true, L"b.jpg"},
      {L"x:y?.txt", true, L"x_y_(1).txt"},
      {L"p:q*<>|\".txt", true, L"p_q_____.txt"},
      {L"x:y?.txt", false, L"x:y?.txt"},
      {L"a.jpg", false, L"a.jpg"},
      {L"tab\tname", true, L"tab name"},
      {L".empty", true, L"(1).empty"},
      {L"sub/p.txt", true, L"sub/p(1).txt"},
      {L"plain", true, L"plain(1)"},
      {L"new/deep/q.txt", true, L"new/deep/q.txt"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(toUtf8(row.name));
    DownloadProbe task(dir.wide());
    task.renameOnConflict = row.rename;
    FileState* file = task.addFile(row.name, 99);
    task.prepareFiles();
    EXPECT_EQ(file->name, row.expected);
    EXPECT_EQ(file->fullPath, dir.wide() + L"/" + row.expected);
    EXPECT_EQ(file->tempPath, file->fullPath + L".tundrel");
    EXPECT_FALSE(file->excluded);
  }
}

// Files of one transfer never share a target, or two of them would write
// into one temporary file: a repeated name gets a free name, or is refused
// when renaming is off.
TEST(DownloadPrepare, RepeatedNamesGetTargetsOfTheirOwn) {
  for (const bool rename : {true, false}) {
    SCOPED_TRACE(rename);
    TempDir dir;
    writeFile(dir / "d.txt", "1234");  // a complete copy of the first
    DownloadProbe task(dir.wide());
    task.renameOnConflict = rename;
    FileState* first = task.addFile(L"d.txt", 4);
    FileState* second = task.addFile(L"d.txt", 4);
    FileState* third = task.addFile(L"d.txt", 9);
    task.prepareFiles();
    EXPECT_EQ(first->fullPath, dir.wide("d.txt"));
    EXPECT_TRUE(fs::exists(dir / "d.txt.tundrel"));  // resumed as complete
    if (rename) {
      EXPECT_EQ(second->fullPath, dir.wide("d(1).txt"));
      EXPECT_EQ(third->fullPath, dir.wide("d(2).txt"));
      EXPECT_FALSE(second->excluded || third->excluded);
      EXPECT_TRUE(task.refusedFiles.empty());
    } else {
      EXPECT_TRUE(second->excluded && third->excluded);
      EXPECT_TRUE(second->tempPath.empty() && third->tempPath.empty());
      const std::vector<std::pair<FileState*, int>> refused = {
          {second, DownloadTask::ERROR_FILE_NO_DOWNLOAD_PATH},
          {third, DownloadTask::ERROR_FILE_NO_DOWNLOAD_PATH}};
      EXPECT_EQ(task.refusedFiles, refused);
    }
  }
}

// One file's target is never another's temporary file ("x" and "x.tundrel"),
// in either order: the one would overwrite the other.
TEST(DownloadPrepare, ATargetIsNeverAnotherFilesTemporaryFile) {
  const std::vector<std::vector<std::wstring>> orders = {{L"x", L"x.tundrel"},
                                                         {L"x.tundrel", L"x"}};
  for (const auto& order : orders) {
    for (const bool rename : {true, false}) {
      SCOPED_TRACE(testing::Message() << toUtf8(order[0]) << " first, rename " << rename);
      TempDir dir;
      DownloadProbe task(dir.wide());
      task.renameOnConflict = rename;
      FileState* first = task.addFile(order[0], 3);
      FileState* second = task.addFile(order[1], 5);
      task.prepareFiles();
      EXPECT_EQ(first->fullPath, dir.wide(toUtf8(order[0])));
      std::set<std::wstring> paths = {first->fullPath, first->tempPath};
      if (rename) {
        ASSERT_FALSE(second->excluded);
        EXPECT_EQ(paths.count(second->fullPath) + paths.count(second->tempPath), 0u);
        paths.insert({second->fullPath, second->tempPath});
        EXPECT_EQ(paths.size(), 4u);
      } else {
        EXPECT_TRUE(second->excluded);
        EXPECT_TRUE(second->fullPath.empty() && second->tempPath.empty());
      }
    }
  }
}

// Only the transfer that left a temporary file resumes it: the same key, the
// same size and time of the file. Any other leftover (another key's file of
// the same name and size, one from a run that could not mark it, one larger
// than the file) begins again from nothing, and is this transfer's from then on.
TEST(DownloadPrepare, OnlyItsOwnLeftoverIsResumed) {
  struct Row {
    const char* what;
    std::wstring key;  // of the run that left it; empty: a plain file without a mark
    uint64_t size;
    uint32_t time;
    std::string bytes;
    bool resumed;
  } rows[] = {
      {"its own", L"A", 100, 7, "0123456789", true},
      {"another key's", L"B", 100, 7, "0123456789", false},
      {"of another size", L"A", 200, 7, "0123456789", false},
      {"of another time", L"A", 100, 8, "0123456789", false},
      {"without a mark", L"", 100, 7, "0123456789", false},
      {"larger than the file", L"A", 100, 7, std::string(150, 'o'), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    if (row.key.empty())
      writeFile(dir / "big.bin.tundrel", row.bytes);
    else
      leaveTemporaryFile(dir.wide(), row.key, L"big.bin", row.size, row.time, row.bytes);
    DownloadProbe task(dir.wide(), {}, L"", L"A");
    FileState* file = task.addFile(L"big.bin", 100, 7);
    task.prepareFiles();
    ASSERT_EQ(file->tempPath, dir.wide("big.bin.tundrel"));
    EXPECT_EQ(readFile(dir / "big.bin.tundrel"), row.resumed ? row.bytes : "");

    // Whatever it held, a later run of this transfer resumes what it received.
    RecordingTransport transport(row.resumed ? row.bytes + "abc" : "abc");
    ASSERT_TRUE(task.transferFile(&transport, "http://127.0.0.1:1/b", file,
                                  row.resumed ? row.bytes.size() : 0));
    transport.onEvent("http://127.0.0.1:1/b", 0, 100, Transfer::EVENT_END);
    const std::string received = readFile(dir / "big.bin.tundrel");
    DownloadProbe again(dir.wide(), {}, L"", L"A");
    again.addFile(L"big.bin", 100, 7);
    again.prepareFiles();
    EXPECT_EQ(readFile(dir / "big.bin.tundrel"), received);
    EXPECT_EQ(received.substr(received.size() - 3), "abc");
  }
}

// A folder given with a trailing separator joins without doubling it.
TEST(DownloadPrepare, FolderWithTrailingSeparator) {
  TempDir dir;
  DownloadProbe task(dir.wide() + L"/");
  FileState* file = task.addFile(L"a.txt", 1);
  task.prepareFiles();
  EXPECT_EQ(file->fullPath, dir.wide("a.txt"));
}

// A stem is cut so that a free name stays within 255 bytes.
TEST(DownloadPrepare, FreeNameOfALongNameIsCut) {
  TempDir dir;
  const std::string longName = std::string(250, 'a') + ".txt";  // 254 bytes
  writeFile(dir / longName, "x");
  DownloadProbe task(dir.wide());
  FileState* file = task.addFile(fromUtf8(longName), 5);
  task.prepareFiles();
  EXPECT_EQ(toUtf8(file->name), std::string(248, 'a') + "(1).txt");
  EXPECT_EQ(toUtf8(file->name).size(), 255u);
}

// A complete file of the same size becomes the temporary file and is not
// received again; with resume off, or another size, it is left alone.
TEST(DownloadPrepare, ResumeBySize) {
  struct Row {
    bool resume;
    uint64_t size;
    bool selected;
    std::wstring expectedName;
    bool movedToTemp;
  } rows[] = {
      {true, 4, true, L"same.bin", true},
      {false, 4, true, L"same(1).bin", false},
      {true, 5, true, L"same(1).bin", false},
      // Not selected: listed, never touched.
      {true, 4, false, L"same.bin", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.resume << " " << row.size << " " << row.selected);
    TempDir dir;
    writeFile(dir / "same.bin", "abcd");
    DownloadProbe task(dir.wide(), row.selected ? std::vector<std::wstring>{}
                                                : std::vector<std::wstring>{L"other"});
    task.resume = row.resume;
    FileState* file = task.addFile(L"same.bin", row.size, 1500000000);
    task.prepareFiles();
    EXPECT_EQ(file->name, row.expectedName);
    EXPECT_EQ(file->excluded, !row.selected);
    EXPECT_EQ(fs::exists(dir / "same.bin.tundrel"), row.movedToTemp);
    EXPECT_EQ(fs::exists(dir / "same.bin"), !row.movedToTemp);
    if (!row.movedToTemp) continue;
    EXPECT_EQ(readFile(dir / "same.bin.tundrel"), "abcd");
    // The file's end renames it back and sets the sender's time again.
    file->sent = 4;
    task.onFileComplete(file);
    EXPECT_EQ(readFile(dir / "same.bin"), "abcd");
    EXPECT_FALSE(fs::exists(dir / "same.bin.tundrel"));
    EXPECT_EQ(mtimeOf(dir / "same.bin"), 1500000000);
  }
}

// A last element too long for the suffix gets a temporary name made of the
// MD5 of its full path, in the same folder; the length counts bytes.
TEST(DownloadPrepare, TemporaryNames) {
  TempDir dir;
  const std::string fits = std::string(243, 'f') + ".bin";  // 247 + 8 = 255 bytes
  const std::string tooLong = std::string(244, 'g') + ".bin";
  std::string accented;  // 128 characters, 252 bytes
  for (int i = 0; i < 124; ++i) accented += "\xC3\xA9";
  accented += ".bin";
  DownloadProbe task(dir.wide());
  FileState* a = task.addFile(fromUtf8("in/" + fits), 1);
  FileState* b = task.addFile(fromUtf8("in/" + tooLong), 1);
  FileState* c = task.addFile(fromUtf8(accented), 1);
  task.prepareFiles();
  EXPECT_EQ(a->tempPath, a->fullPath + L".tundrel");
  EXPECT_EQ(toUtf8(b->tempPath),
            (dir / "in").string() + "/" + md5Hex(toUtf8(b->fullPath)) + ".tundrel");
  EXPECT_EQ(toUtf8(c->tempPath),
            dir.path().string() + "/" + md5Hex(toUtf8(c->fullPath)) + ".tundrel");
  // The temporary file is made with its folders at the start.
  task.onFileStart(b);
  EXPECT_TRUE(fs::is_regular_file(toUtf8(b->tempPath)));
}

// A name element longer than the file system takes (255 bytes here) could
// be stored under its temporary name alone: the file is refused before
// anything is made for it, whatever renaming says. 255 bytes still arrive.
TEST(DownloadPrepare, ElementsLongerThanTheFileSystemTakesAreRefused) {
  TempDir probe;
  if (::pathconf(probe.path().c_str(), _PC_NAME_MAX) != 255)
    GTEST_SKIP() << "the test's folder does not take 255-byte names";
  const std::string longest = std::string(251, 'l') + ".bin";  // 255 bytes
  const std::string over = std::string(252, 'o') + ".bin";     // 256 bytes
  // 128 characters, 256 bytes.
  std::string accented;
  for (int i = 0; i < 128; ++i) accented += "\xC3\xA9";
  const struct Row {
    std::string name;
    bool refused;
  } rows[] = {
      {longest, false},      {"sub/" + longest, false}, {over, true},
      {"sub/" + over, true}, {over + "/f.bin", true},   {accented, true},
  };
  for (const bool rename : {true, false}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name.substr(0, 8) + "... " + std::to_string(row.name.size()) +
                   (rename ? " rename" : " keep"));
      TempDir dir;
      DownloadProbe task(dir.wide());
      task.renameOnConflict = rename;
      FileState* file = task.addFile(fromUtf8(row.name), 4);
      task.prepareFiles();
      task.onFileStart(file);
      RecordingTransport transport("data");
      EXPECT_TRUE(task.transferFile(&transport, "http://127.0.0.1:1/f", file, 0));
      transport.onEvent("http://127.0.0.1:1/f", 4, 4, Transfer::EVENT_END);
      file->sent = 4;
      task.onFileComplete(file);
      if (row.refused) {
        EXPECT_TRUE(file->excluded);
        EXPECT_TRUE(file->fullPath.empty());
        ASSERT_EQ(task.refusedFiles.size(), 1u);
        EXPECT_EQ(task.refusedFiles[0].second, DownloadTask::ERROR_FILE_NO_DOWNLOAD_PATH);
        EXPECT_TRUE(treeOf(dir.path()).empty());
      } else {
        EXPECT_FALSE(file->excluded);
        EXPECT_TRUE(task.refusedFiles.empty());
        EXPECT_EQ(readFile(dir / row.name), "data");
      }
    }
  }
}

// The selection is the union of the listed names (exact) and the names that
// the pattern matches whole; a pattern that is no expression selects nothing.
TEST(DownloadPrepare, Selection) {
  const std::vector<std::wstring> names = {L"a.jpg", L"b.png", L"c/d.jpg", L"e.txt"};
  struct Row {
    std::vector<std::wstring> selected;
    std::wstring pattern;
    std::vector<bool> excluded;
  } rows[] = {
      {{}, L"", {false, false, false, false}},
      {{L"a.jpg", L"e.txt"}, L"", {false, true, true, false}},
      {{}, L".*\\.jpg", {false, true, false, true}},
      {{}, L"jpg", {true, true, true, true}},
      {{L"e.txt"}, L".*\\.png", {true, false, true, false}},
      {{L"A.jpg", L"d.jpg"}, L"", {true, true, true, true}},
      {{L"a.jpg"}, L"([", {false, true, true, true}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(toUtf8(row.pattern) + " " + std::to_string(row.selected.size()));
    TempDir dir;
    LogCapture log;
    DownloadProbe task(dir.wide(), row.selected, row.pattern);
    std::vector<FileState*> files;
    for (const std::wstring& name : names) files.push_back(task.addFile(name, 3));
    task.prepareFiles();
    std::vector<bool> excluded;
    for (FileState* file : files) excluded.push_back(file->excluded);
    EXPECT_EQ(excluded, row.excluded);
    for (FileState* file : files) {
      EXPECT_FALSE(file->fullPath.empty());  // listed and prepared all the same
      task.onFileStart(file);
      EXPECT_EQ(fs::exists(toUtf8(file->tempPath)), !file->excluded);
    }
    if (row.pattern == L"([") {
      EXPECT_EQ(log.linesStartingWith("invalid name pattern").size(), 1u);
    }
  }
}

// Names from the network that are absolute, climb out, hold a backslash or a
// NUL or a character without a UTF-8 form, name no file, or reach through a
// link below the folder are refused: the file is excluded without a target,
// counted as refused with the reason, and nothing outside the folder is
// created, truncated, renamed or touched, whatever the options say.
TEST(DownloadPrepare, HostileNamesAreRefused) {
  TempDir dir;
  const fs::path recv = dir / "recv", outside = dir / "outside";
  writeFile(outside / "victim.txt", "precious");  // 8 bytes: a resume would match it
  fs::create_directories(recv / "real");
  fs::create_directory_symlink(outside, recv / "link");
  fs::create_symlink(outside / "victim.txt", recv / "flink");
  fs::create_symlink(outside / "victim.txt", recv / "t.txt.tundrel");
  fs::last_write_time(outside / "victim.txt", fs::file_time_type(std::chrono::hours(1000)));
  const auto victimTime = fs::last_write_time(outside / "victim.txt");
  const std::set<std::string> outsideBefore = treeOf(outside);
  const std::set<std::string> recvBefore = treeOf(recv);

  // A character above U+10FFFF has no UTF-8 form: "." U+110000 "." would
  // reach the file system as "..".
  const std::wstring beyond(1, static_cast<wchar_t>(0x110000));
  constexpr int protocol = TransferTask::ERROR_FILE_WRONG_PROTOCOL;
  constexpr int noPath = DownloadTask::ERROR_FILE_NO_DOWNLOAD_PATH;
  const std::pair<std::wstring, int> hostile[] = {
      {fromUtf8((outside / "victim.txt").string()), protocol},
      {L"../outside/victim.txt", protocol},
      {L"real/../../outside/victim.txt", protocol},
      {L"..", protocol},
      {L".", protocol},
      {L"", protocol},
      {L"..\\outside\\victim.txt", protocol},
      {L"real\\x", protocol},
      {std::wstring(L"ok\0/../../outside/victim.txt", 28), protocol},
      {L"real//x", protocol},
      {L"./x", protocol},
      {L"real/", protocol},
      {L"." + beyond + L"./outside/victim.txt", protocol},
      {L"real/." + beyond + L"./../outside/victim.txt", protocol},
      {L"real/x" + beyond, protocol},
      {L"link/victim.txt", noPath},
      {L"link/new.txt", noPath},
      {L"flink", noPath},
      {L"t.txt", noPath},
  };
  for (const bool rename : {true, false}) {
    for (const auto& [name, code] : hostile) {
      SCOPED_TRACE(toUtf8(name) + (rename ? " rename" : " keep"));
      LogCapture log;
      DownloadProbe task(fromUtf8(recv.string()));
      task.renameOnConflict = rename;
      FileState* file = task.addFile(name, 8, 1);
      FileState* fine = task.addFile(L"real/fine.txt", 8, 1);
      task.prepareFiles();
      EXPECT_TRUE(file->excluded);
      EXPECT_TRUE(file->fullPath.empty());
      EXPECT_TRUE(file->tempPath.empty());
      EXPECT_EQ(log.linesStartingWith("refused file name: ").size(), 1u);
      EXPECT_FALSE(fine->excluded);
      ASSERT_EQ(task.refusedFiles.size(), 1u);
      EXPECT_EQ(task.refusedFiles[0].first, file);
      EXPECT_EQ(task.refusedFiles[0].second, code);

      // The whole road of a file: nothing is written for the refused one.
      RecordingTransport transport("XXXXXXXX");
      task.onFileStart(file);
      EXPECT_TRUE(task.transferFile(&transport, "http://127.0.0.1:1/f", file, 0));
      ASSERT_EQ(transport.calls.size(), 1u);
      EXPECT_EQ(transport.calls[0].start, 8u);  // from the end: no bytes
      file->sent = 8;
      task.onFileComplete(file);
      task.prepareFiles();  // a later step leaves it as it is
      EXPECT_TRUE(file->fullPath.empty());
      EXPECT_EQ(task.refusedFiles.size(), 1u);

      EXPECT_EQ(readFile(outside / "victim.txt"), "precious");
      EXPECT_EQ(fs::last_write_time(outside / "victim.txt"), victimTime);
      EXPECT_EQ(treeOf(outside), outsideBefore);
      EXPECT_EQ(treeOf(recv), recvBefore);
    }
  }
}

// A file that the user did not ask for is only left out, whatever its name:
// it is no refusal.
TEST(DownloadPrepare, AFileNotAskedForIsNeverRefused) {
  TempDir dir;
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "link");
  DownloadProbe task(dir.wide(), {L"wanted.txt"});
  task.renameOnConflict = false;
  FileState* climbing = task.addFile(L"../x.txt", 3);
  FileState* linked = task.addFile(L"link/y.txt", 3);
  FileState* wanted = task.addFile(L"wanted.txt", 3);
  task.prepareFiles();
  EXPECT_TRUE(climbing->excluded && linked->excluded);
  EXPECT_TRUE(task.refusedFiles.empty());
  EXPECT_FALSE(wanted->excluded);
  EXPECT_EQ(wanted->fullPath, dir.wide("wanted.txt"));
}

// The temporary file is made at a file's start, never emptied when it holds
// part of the file, and receives the bytes from where the transport starts.
TEST(DownloadFileRoad, StartKeepsWhatIsThereAndReceives) {
  TempDir dir;
  DownloadProbe task(dir.wide());
  FileState* fresh = task.addFile(L"new/dir/a.bin", 6);
  FileState* partial = task.addFile(L"b.bin", 6);
  leaveTemporaryFile(dir.wide(), L"k", L"b.bin", 6, 0, "012");
  task.prepareFiles();

  task.onFileStart(fresh);
  EXPECT_TRUE(fs::is_regular_file(dir / "new/dir/a.bin.tundrel"));
  EXPECT_EQ(fs::file_size(dir / "new/dir/a.bin.tundrel"), 0u);
  task.onFileStart(partial);
  EXPECT_EQ(readFile(dir / "b.bin.tundrel"), "012");

  RecordingTransport transport("012345");
  EXPECT_TRUE(task.transferFile(&transport, "http://127.0.0.1:1/b", partial, 3));
  transport.onEvent("http://127.0.0.1:1/b", 6, 6, Transfer::EVENT_END);  // closes the file
  ASSERT_EQ(transport.calls.size(), 1u);
  EXPECT_EQ(transport.calls[0].start, 3u);
  EXPECT_EQ(transport.calls[0].total, 6u);
  EXPECT_EQ(readFile(dir / "b.bin.tundrel"), "012345");
  EXPECT_FALSE(fs::exists(dir / "b.bin"));
}

// Once a file is received whole and renamed, nothing creates or writes its
// temporary file again: not a later pass that hands it over from 0 (a count
// of the server's that is behind), not a peer that sends it again to a writer
// it was given before, not another start.
TEST(DownloadFileRoad, AFileReceivedWholeIsNeverWrittenAgain) {
  TempDir dir;
  DownloadProbe task(dir.wide());
  FileState* file = task.addFile(L"f3.txt", 6);
  task.prepareFiles();
  const std::string url = "http://127.0.0.1:1/f3";
  TransferInfo channel(false);
  TransferInfo::FileInfo entry;
  entry.name = L"f3.txt";
  entry.size = 6;
  entry.url = url;
  channel.files.push_back(entry);
  task.followList(&channel, TransferInfo::STATE_TRANSFER);
  RecordingTransport transport("abcdef");
  transport.eventHandler = [&](const std::string& u, uint64_t done, uint64_t total,
                               Transfer::EventType type) {
    task.onTransferEvent(&channel, u, done, total, type);
  };
  transport.onEvent(url, 0, 6, Transfer::EVENT_START);
  ASSERT_TRUE(task.transferFile(&transport, url, file, 0));
  const Transfer::Writer handedOut = transport.lastWriter;  // copied before it wrote
  transport.onEvent(url, 6, 6, Transfer::EVENT_END);
  ASSERT_EQ(readFile(dir / "f3.txt"), "abcdef");
  ASSERT_EQ(treeOf(dir.path()), std::set<std::string>{"f3.txt"});

  RecordingTransport retry("XXXXXX");
  EXPECT_TRUE(task.transferFile(&retry, url, file, 0));
  ASSERT_EQ(retry.calls.size(), 1u);
  EXPECT_EQ(retry.calls[0].start, 6u) << "asked from its end";
  EXPECT_EQ(handedOut("XXXXXX", 0, 6), 6) << "taken, not stored";
  task.onFileStart(file);
  retry.onEvent(url, 6, 6, Transfer::EVENT_END);
  EXPECT_EQ(treeOf(dir.path()), std::set<std::string>{"f3.txt"});
  EXPECT_EQ(readFile(dir / "f3.txt"), "abcdef");
}

// A file that is not received is a target from its end that takes whatever
// a peer sends (a peer that was never told this side's sizes sends the whole
// file) and stores none of it.
TEST(DownloadFileRoad, AFileNotReceivedTakesAWholeBodyAndStoresNothing) {
  TempDir dir;
  DownloadProbe task(dir.wide(), {L"other.bin"});
  FileState* file = task.addFile(L"skipped.bin", 5000);
  task.prepareFiles();
  ASSERT_TRUE(file->excluded);
  RecordingTransport transport;
  EXPECT_TRUE(task.transferFile(&transport, "http://127.0.0.1:1/s", file, 0));
  ASSERT_EQ(transport.calls.size(), 1u);
  EXPECT_EQ(transport.calls[0].total, 5000u);
  EXPECT_EQ(transport.calls[0].start, 5000u);
  const std::string block(1000, 'p');
  for (uint64_t at = 0; at < 5000; at += 1000)
    EXPECT_EQ(transport.lastWriter(block.data(), at, 1000), 1000);
  transport.onEvent("http://127.0.0.1:1/s", 5000, 5000, Transfer::EVENT_END);
  EXPECT_TRUE(treeOf(dir.path()).empty());
}

// The rename at a file's end, and the time the received file gets.
TEST(DownloadFileRoad, CompleteRenamesWithTheSendersTime) {
  struct Row {
    bool keepFileTime;
    uint32_t senderTime;
    uint64_t sent;
    bool renamed;
    bool senders;  // else the current time
  } rows[] = {
      {true, 1500000000, 4, true, true},
      {true, 0, 4, true, false},
      {true, 0x80000001u, 4, true, false},  // negative as a signed time
      {false, 1500000000, 4, true, false},
      {true, 1500000000, 3, false, false},  // not done: stays temporary
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message()
                 << row.keepFileTime << " " << row.senderTime << " " << row.sent);
    TempDir dir;
    DownloadProbe task(dir.wide());
    task.keepFileTime = row.keepFileTime;
    FileState* file = task.addFile(L"f.txt", 4, row.senderTime);
    task.prepareFiles();
    writeFile(dir / "f.txt.tundrel", "data");
    fs::last_write_time(dir / "f.txt.tundrel", fs::file_time_type(std::chrono::hours(1)));
    file->sent = row.sent;
    task.onFileComplete(file);
    EXPECT_EQ(fs::exists(dir / "f.txt"), row.renamed);
    EXPECT_EQ(fs::exists(dir / "f.txt.tundrel"), !row.renamed);
    if (!row.renamed) continue;
    EXPECT_EQ(readFile(dir / "f.txt"), "data");
    if (row.senders)
      EXPECT_EQ(mtimeOf(dir / "f.txt"), 1500000000);
    else
      EXPECT_NEAR(static_cast<double>(mtimeOf(dir / "f.txt")), static_cast<double>(nowSeconds()),
                  60.0);
  }
}

// A final rename that fails (here a folder took the target's place after
// the file was prepared) leaves the data in the temporary file, touches
// nothing that took the place, and makes the file an error of the run.
TEST(DownloadFileRoad, AFailedRenameIsReported) {
  TempDir dir;
  DownloadProbe task(dir.wide());
  FileState* file = task.addFile(L"f.txt", 4, 1500000000);
  task.prepareFiles();
  task.onFileStart(file);
  RecordingTransport transport("data");
  ASSERT_TRUE(task.transferFile(&transport, "http://127.0.0.1:1/f", file, 0));
  transport.onEvent("http://127.0.0.1:1/f", 4, 4, Transfer::EVENT_END);
  fs::create_directories(dir / "f.txt/inside");
  const auto placeTime = fs::last_write_time(dir / "f.txt");
  file->sent = 4;
  LogCapture log;
  task.onFileComplete(file);
  EXPECT_EQ(readFile(toUtf8(file->tempPath)), "data");
  EXPECT_EQ(fs::last_write_time(dir / "f.txt"), placeTime);
  ASSERT_EQ(task.refusedFiles.size(), 1u);
  EXPECT_EQ(task.refusedFiles[0].first, file);
  EXPECT_EQ(task.refusedFiles[0].second, DownloadTask::ERROR_FILE_NO_DOWNLOAD_PATH);
  EXPECT_EQ(log.linesStartingWith("the received file keeps its temporary name: f.txt").size(), 1u);
}

TEST(DownloadOptions, OptionsAndDefaults) {
  // Without an option: into "/tmp", free names, resume, the sender's time.
  DownloadProbe task(L"");
  EXPECT_EQ(task.defaultDownloadPath, L"/tmp");
  EXPECT_TRUE(task.renameOnConflict);
  EXPECT_TRUE(task.resume);
  EXPECT_TRUE(task.keepFileTime);
  UpDownOption option("http://127.0.0.1:1/");
  option.renameOnConflict = false;
  option.resume = false;
  option.keepFileTime = false;
  option.downloadPath = L"";
  task.setOption(option);
  EXPECT_FALSE(task.renameOnConflict);
  EXPECT_FALSE(task.resume);
  EXPECT_FALSE(task.keepFileTime);
  EXPECT_EQ(task.defaultDownloadPath, L"");  // an empty folder replaces it too

  DownloadTask plain(L"k", {}, L"");
  EXPECT_STREQ(plain.getTaskName(), "recv");
  EXPECT_EQ(DownloadTask::ERROR_NO_EXIST_KEY, 532);
  EXPECT_EQ(DownloadTask::ERROR_FILE_NO_DOWNLOAD_PATH, 533);
  EXPECT_EQ(DownloadTask::ERROR_FILE_NO_DISK_SPACE, 534);
  EXPECT_EQ(DownloadTask::ERROR_LINK_SHARING_KEY, 536);
  EXPECT_STREQ(plain.getDetailedStateName(532), "ERROR_NO_EXIST_KEY");
  EXPECT_STREQ(plain.getDetailedStateName(533), "ERROR_FILE_NO_DOWNLOAD_PATH");
  EXPECT_STREQ(plain.getDetailedStateName(534), "ERROR_FILE_NO_DISK_SPACE");
  EXPECT_STREQ(plain.getDetailedStateName(536), "ERROR_LINK_SHARING_KEY");
  EXPECT_STREQ(plain.getDetailedStateName(TransferTask::ERROR_FILE_BY_PEER), "ERROR_FILE_BY_PEER");
}

class DownloadTaskTest : public UpDownTest {
 protected:
  std::wstring recv() { return dir.wide("recv"); }
  UpDownOption downloadOption() {
    UpDownOption opt = option();
    opt.downloadPath = recv();
    return opt;
  }
  void replyKey(const std::string& mode = "upload") {
    server.always("/api/v1/key/search/K1",
                  Reply::json(200, R"({"key":"K1","server":")" + relayUrl() + R"(","mode":")" +
                                       mode + R"(","expires_time":900,"device_id":"peer-7"})"));
  }
  // Runs a download of K1 with the option; the FINISHED code.
  int runKey1(TaskEvents& events, UpDownOption opt) {
    DownloadTask task(L"K1", {}, L"");
    return run(task, opt, events);
  }
  std::vector<std::string> states() {
    std::vector<std::string> result;
    for (const Json::Value& body : bodies("/relay/recv"))
      result.push_back(body["state"].asString());
    return result;
  }
};

// The key travels in the path with a space as %20; the reply's members
// become the task's values and the mode its own, words it does not know
// leaving it as it was.
TEST_F(DownloadTaskTest, KeyLookup) {
  struct Row {
    std::string mode;
    int expected;
  } rows[] = {{"direct", 1}, {"upload", 2}, {"hybrid", 3}, {"send", 0}};
  server.always("/relay/recv", Reply::json(200, R"({"state":"fail"})"));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    server.clearRequests();
    server.always("/api/v1/key/search/a b+",
                  Reply::json(200, R"({"key":"K2","server":")" + relayUrl() + R"(","mode":")" +
                                       row.mode + R"(","expires_time":900,"device_id":"peer-7"})"));
    DownloadTask task(L"a b+", {}, L"");
    TaskEvents events(describeKey);
    auto opt = downloadOption();
    EXPECT_EQ(run(task, opt, events), BaseTask::FINISHED_ERROR);
    EXPECT_EQ(server.count("/api/v1/key/search/a b+"), 1u);
    ASSERT_EQ(events.withDetail(TransferTask::PREPARING_UPDATED_KEY).size(), 1u);
    EXPECT_EQ(events.withDetail(TransferTask::PREPARING_UPDATED_KEY)[0].text, "K2");
    EXPECT_EQ(std::any_cast<TransferTask::Mode>(task.getValue(TransferTask::VALUE_MODE)),
              row.expected);
    EXPECT_EQ(std::any_cast<std::wstring>(task.getValue(TransferTask::VALUE_KEY)), L"K2");
    EXPECT_EQ(std::any_cast<int>(task.getValue(TransferTask::VALUE_EXPIRES_TIME)), 900);
    EXPECT_EQ(std::any_cast<std::string>(task.getValue(TransferTask::VALUE_PEER_DEVICE_ID)),
              "peer-7");
    // A hybrid key tries the direct road first, then the relay road; a
    // resuming download asks for the list before it transfers.
    const auto steps = bodies("/relay/recv");
    ASSERT_EQ(steps.size(), row.expected == 3 ? 2u : 1u);
    EXPECT_EQ(steps[0]["state"], "query");
    EXPECT_EQ(steps[0]["key"], "K2");
    EXPECT_EQ(steps[0].isMember("mode"), row.expected == 3);
    if (row.expected == 3) {
      EXPECT_FALSE(steps[1].isMember("mode"));
    }
  }
}

TEST_F(DownloadTaskTest, UnknownAndSharedLinkKeys) {
  {
    server.always("/api/v1/key/search/K1", Reply::json(404, "{}"));
    TaskEvents events;
    EXPECT_EQ(runKey1(events, downloadOption()), BaseTask::FINISHED_ERROR);
    EXPECT_EQ(events.withDetail(DownloadTask::ERROR_NO_EXIST_KEY).size(), 1u);
    EXPECT_EQ(server.count("/relay/recv"), 0u);
  }
  {
    server.always("/api/v1/key/search/K1",
                  Reply::json(200, R"({"is_link_sharing":true,"terms_url":"http://t.example/x",)"
                                   R"("server":")" +
                                       relayUrl() + R"("})"));
    DownloadTask task(L"K1", {}, L"");
    TaskEvents events;
    auto opt = downloadOption();
    EXPECT_EQ(run(task, opt, events), BaseTask::FINISHED_ERROR);
    EXPECT_EQ(events.withDetail(DownloadTask::ERROR_LINK_SHARING_KEY).size(), 1u);
    EXPECT_EQ(std::any_cast<std::string>(task.getValue(DownloadTask::VALUE_TERMS_URL)),
              "http://t.example/x");
    EXPECT_EQ(*static_cast<const std::string*>(task.getValuePointer(DownloadTask::VALUE_TERMS_URL)),
              "http://t.example/x");
    EXPECT_EQ(server.count("/relay/recv"), 0u);
  }
  {
    replyKey();
    server.always("/relay/recv", Reply::json(200, R"({"state":"wrong_key"})"));
    TaskEvents events;
    EXPECT_EQ(runKey1(events, downloadOption()), BaseTask::FINISHED_ERROR);
    EXPECT_EQ(events.withDetail(DownloadTask::ERROR_NO_EXIST_KEY).size(), 1u);
  }
}

// A receiving folder that cannot be made stops the run before any request;
// a missing one is made.
TEST_F(DownloadTaskTest, ReceivingFolder) {
  writeFile(dir / "file.txt", "not a folder");
  {
    TaskEvents events;
    auto opt = option();
    opt.downloadPath = dir.wide("file.txt/sub");
    EXPECT_EQ(runKey1(events, opt), BaseTask::FINISHED_ERROR);
    EXPECT_EQ(events.withDetail(DownloadTask::ERROR_FILE_NO_DOWNLOAD_PATH).size(), 1u);
    EXPECT_TRUE(server.requests().empty());
  }
  {
    replyKey();
    server.always("/relay/recv", Reply::json(200, R"({"state":"fail"})"));
    TaskEvents events;
    auto opt = option();
    opt.downloadPath = dir.wide("new/deeper");
    EXPECT_EQ(runKey1(events, opt), BaseTask::FINISHED_ERROR);
    EXPECT_TRUE(fs::is_directory(dir / "new/deeper"));
    EXPECT_TRUE(events.withDetail(DownloadTask::ERROR_FILE_NO_DOWNLOAD_PATH).empty());
    // The volume has room: a failed transfer is not blamed on the disk.
    EXPECT_TRUE(events.withDetail(DownloadTask::ERROR_FILE_NO_DISK_SPACE).empty());
    EXPECT_EQ(server.count("/relay/recv"), 1u);
  }
}

// A failed transfer whose folder has no space left (here: is gone, so the
// volume reports none) says so.
TEST_F(DownloadTaskTest, NoSpaceAfterAFailedTransfer) {
  replyKey();
  server.handle("/relay/recv", [&](const RecordedRequest&) {
    fs::remove_all(dir / "recv");
    return Reply::json(200, R"({"state":"fail"})");
  });
  TaskEvents events;
  EXPECT_EQ(runKey1(events, downloadOption()), BaseTask::FINISHED_ERROR);
  EXPECT_EQ(events.withDetail(DownloadTask::ERROR_FILE_NO_DISK_SPACE).size(), 1u);
}

// A resuming download asks for the list, finds what it holds, and reports it
// with its "transfer" step; without resume it transfers at once.
TEST_F(DownloadTaskTest, QueryReportsWhatIsHere) {
  const std::string list =
      R"([{"name":"part.bin","size":10,"url":"u1"},{"name":"whole.bin","size":4,"url":"u2"},)"
      R"({"name":"new.bin","size":3,"url":"u3"},{"name":"../up.bin","size":8,"url":"u4"},)"
      R"({"name":"other.bin","size":10,"url":"u5"}])";
  for (const bool resume : {true, false}) {
    SCOPED_TRACE(resume);
    server.clearRequests();
    fs::remove_all(dir / "recv");
    leaveTemporaryFile(recv(), L"K1", L"part.bin", 10, 0, "012345");
    leaveTemporaryFile(recv(), L"K0", L"other.bin", 10, 0, "0123");  // another key's
    writeFile(dir / "recv/whole.bin", "abcd");
    replyKey();
    server.handle("/relay/recv", [&](const RecordedRequest& request) {
      if (request.json()["state"] == "query")
        return Reply::json(200, R"({"state":"query","file":)" + list + "}");
      return Reply::json(200, R"({"state":"fail"})");
    });
    TaskEvents events;
    auto opt = downloadOption();
    opt.resume = resume;
    EXPECT_EQ(runKey1(events, opt), BaseTask::FINISHED_ERROR);
    const auto steps = bodies("/relay/recv");
    if (!resume) {
      EXPECT_EQ(states(), std::vector<std::string>{"transfer"});
      EXPECT_FALSE(steps[0].isMember("file"));
      continue;
    }
    EXPECT_EQ(states(), (std::vector<std::string>{"query", "transfer"}));
    EXPECT_FALSE(steps[0].isMember("file"));
    const Json::Value& sent = steps[1]["file"];
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0]["name"], "part.bin");
    EXPECT_EQ(sent[0]["size"].asUInt64(), 6u);  // its temporary file
    EXPECT_EQ(sent[1]["size"].asUInt64(), 4u);  // complete, now the temporary file
    EXPECT_EQ(sent[2]["size"].asUInt64(), 0u);
    EXPECT_EQ(sent[3]["size"].asUInt64(), 8u);  // refused: nothing more to send it
    EXPECT_EQ(sent[4]["size"].asUInt64(), 0u);  // another transfer's leftover begins again
    EXPECT_EQ(fs::file_size(dir / "recv/other.bin.tundrel"), 0u);
    EXPECT_TRUE(fs::exists(dir / "recv/whole.bin.tundrel"));
    EXPECT_FALSE(fs::exists(dir / "up.bin"));
  }
}

// A file server's answer to a GET of `bytes`: 200 from 0, or 206 from the
// start of an open-ended range "bytes=N-" (the form a resume asks for).
std::function<Reply(const RecordedRequest&)> servesRanges(const std::string& bytes,
                                                          long breakAfter = -1) {
  return [bytes, breakAfter](const RecordedRequest& request) {
    size_t start = 0;
    const std::string range = request.header("Range");
    if (range.rfind("bytes=", 0) == 0 && range.back() == '-')
      start = std::stoul(range.substr(6, range.size() - 7));
    Reply reply;
    reply.status = start > 0 ? 206 : 200;
    reply.body = bytes.substr(start);
    reply.breakAfter = breakAfter;
    if (start > 0)
      reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                      std::to_string(bytes.size() - 1) + "/" +
                                                      std::to_string(bytes.size()));
    return reply;
  };
}

// A whole run over the active transport: a partly received file continues
// from what its temporary file holds, not from the larger count the server
// reports; a file of a subfolder is made with its folder; every file ends
// under its own name with the sender's time. So it does when the "transfer"
// reply lists the files in another order than the "query" reply that made
// the table: each file is received from the URL of its own name.
TEST_F(DownloadTaskTest, ReceivesIntoTheFolder) {
  const std::string aBytes = "0123456789abcdefghij";
  const std::string bBytes = "sub-file";
  for (const bool reordered : {false, true}) {
    SCOPED_TRACE(reordered);
    fs::remove_all(dir / "recv");
    server.clearRequests();
    leaveTemporaryFile(recv(), L"K1", L"a.bin", aBytes.size(), 1500000000, aBytes.substr(0, 5));
    replyKey();
    server.handle("/files/a", servesRanges(aBytes));
    server.handle("/files/b", servesRanges(bBytes));
    server.handle("/relay/recv", [&](const RecordedRequest& request) {
      const std::string state = request.json()["state"].asString();
      if (state == "complete") return Reply::json(200, R"({"state":"complete"})");
      Json::Value a, b;
      a["name"] = "a.bin";
      a["size"] = static_cast<Json::UInt64>(aBytes.size());
      a["time"] = 1500000000;
      a["url"] = server.url("/files/a");
      a["sent"] = 9;  // more than the temporary file holds
      b["name"] = "sub/b.bin";
      b["size"] = static_cast<Json::UInt64>(bBytes.size());
      b["time"] = 1400000000;
      b["url"] = server.url("/files/b");
      Json::Value reply;
      reply["state"] = state == "query" ? "query" : "transfer";
      reply["parallel_transfer"] = false;
      Json::Value& list = reply["file"] = Json::Value(Json::arrayValue);
      const bool swap = reordered && state != "query";
      list.append(swap ? b : a);
      list.append(swap ? a : b);
      return Reply::json(200, jsonText(reply));
    });

    TaskEvents events;
    ASSERT_EQ(runKey1(events, downloadOption()), BaseTask::FINISHED_SUCCESS);
    EXPECT_EQ(states(), (std::vector<std::string>{"query", "transfer", "complete"}));
    const auto gets = server.requests("/files/a");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].header("Range"), "bytes=5-");
    EXPECT_EQ(readFile(dir / "recv/a.bin"), aBytes);
    EXPECT_EQ(readFile(dir / "recv/sub/b.bin"), bBytes);
    EXPECT_EQ(mtimeOf(dir / "recv/a.bin"), 1500000000);
    EXPECT_EQ(mtimeOf(dir / "recv/sub/b.bin"), 1400000000);
    EXPECT_EQ(treeOf(dir.path()),
              (std::set<std::string>{"recv", "recv/a.bin", "recv/sub", "recv/sub/b.bin"}));
    // The first start of the partial file is a new start for this run.
    EXPECT_EQ(events.withDetail(TransferTask::TRANSFERRING_START_NEW_FILE).size(), 2u);
    EXPECT_EQ(events.withDetail(TransferTask::TRANSFERRING_END_FILE).size(), 2u);
  }
}

// A file that takes a free name here ("a(1).bin" beside a local "a.bin") is
// still the relay's "a.bin": the "transfer" step lists it under that name, the
// reply's entry of that name leads to it, and it arrives under its own name
// here while the local file stays as it was.
TEST_F(DownloadTaskTest, AFileGivenAFreeNameIsStillListedUnderItsOwn) {
  const std::string bytes = "fresh";
  fs::create_directories(dir / "recv");
  writeFile(dir / "recv/a.bin", "local, another size");
  replyKey();
  server.handle("/files/a", servesRanges(bytes));
  server.handle("/relay/recv", [&](const RecordedRequest& request) {
    const std::string state = request.json()["state"].asString();
    if (state == "complete" || state == "fail")
      return Reply::json(200, R"({"state":")" + state + R"("})");
    Json::Value reply;
    reply["state"] = state == "query" ? "query" : "transfer";
    reply["parallel_transfer"] = false;
    reply["no_retry"] = true;
    Json::Value& entry = reply["file"][0];
    entry["name"] = "a.bin";
    entry["size"] = static_cast<Json::UInt64>(bytes.size());
    entry["url"] = server.url("/files/a");
    return Reply::json(200, jsonText(reply));
  });
  TaskEvents events;
  ASSERT_EQ(runKey1(events, downloadOption()), BaseTask::FINISHED_SUCCESS);
  EXPECT_EQ(states(), (std::vector<std::string>{"query", "transfer", "complete"}));
  const auto steps = bodies("/relay/recv");
  ASSERT_EQ(steps.size(), 3u);
  for (size_t i : {1u, 2u}) {
    ASSERT_EQ(steps[i]["file"].size(), 1u);
    EXPECT_EQ(steps[i]["file"][0]["name"], "a.bin") << steps[i]["state"];
  }
  EXPECT_EQ(readFile(dir / "recv/a(1).bin"), bytes);
  EXPECT_EQ(readFile(dir / "recv/a.bin"), "local, another size");
}

// A relay server for the keys of `files`: each key lists its one file
// "big.bin" with the URL /files/<key>, and passes on as "sent" what the
// receiver reported; a pass that fails is not tried again.
void relayOneFileKeys(ScriptedServer& server, const std::map<std::string, std::string>& files,
                      uint32_t time) {
  server.handle("/relay/recv", [&server, files, time](const RecordedRequest& request) {
    const Json::Value body = request.json();
    const std::string state = body["state"].asString();
    if (state == "complete" || state == "fail")
      return Reply::json(200, R"({"state":")" + state + R"("})");
    const std::string key = body["key"].asString();
    Json::Value reply;
    reply["state"] = state == "query" ? "query" : "transfer";
    reply["no_retry"] = true;
    Json::Value& entry = reply["file"][0];
    entry["name"] = "big.bin";
    entry["size"] = static_cast<Json::UInt64>(files.at(key).size());
    entry["time"] = time;
    entry["url"] = server.url("/files/" + key);
    entry["sent"] = body["file"][0]["size"];
    return Reply::json(200, jsonText(reply));
  });
}

// Two keys with a file of the same name, size and time, received into one
// folder: the second never resumes onto what the first left when it was
// stopped, and the first resumes its own.
TEST_F(DownloadTaskTest, ALeftoverIsResumedOnlyByItsOwnKey) {
  const std::map<std::string, std::string> files = {{"KA", std::string(20, 'a')},
                                                    {"KB", std::string(20, 'b')}};
  for (const auto& [key, bytes] : files)
    server.always("/api/v1/key/search/" + key,
                  Reply::json(200, R"({"key":")" + key + R"(","server":")" + relayUrl() +
                                       R"(","mode":"upload"})"));
  relayOneFileKeys(server, files, 1500000000);
  const auto download = [&](const std::string& key, const std::wstring& folder) {
    DownloadTask task(fromUtf8(key), {}, L"");
    auto opt = option();
    opt.downloadPath = folder;
    return run(task, opt);
  };
  for (const bool sameKey : {false, true}) {
    SCOPED_TRACE(sameKey ? "the same key again" : "another key");
    server.clearRequests();
    const std::wstring folder = dir.wide(sameKey ? "again" : "other");
    // Key A stops after 5 bytes; its temporary file stays.
    server.handle("/files/KA", servesRanges(files.at("KA"), 5));
    ASSERT_EQ(download("KA", folder), BaseTask::FINISHED_ERROR);
    ASSERT_EQ(fs::file_size(toUtf8(folder) + "/big.bin.tundrel"), 5u);

    server.clearRequests();
    server.handle("/files/KA", servesRanges(files.at("KA")));
    server.handle("/files/KB", servesRanges(files.at("KB")));
    const std::string next = sameKey ? "KA" : "KB";
    EXPECT_EQ(download(next, folder), BaseTask::FINISHED_SUCCESS);
    const auto steps = bodies("/relay/recv");
    ASSERT_GE(steps.size(), 2u);
    EXPECT_EQ(steps[1]["file"][0]["size"].asUInt64(), sameKey ? 5u : 0u);
    const auto gets = server.requests("/files/" + next);
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].header("Range"), sameKey ? "bytes=5-" : "bytes=0-");
    EXPECT_EQ(readFile(toUtf8(folder) + "/big.bin"), files.at(next));
    EXPECT_FALSE(fs::exists(toUtf8(folder) + "/big.bin.tundrel"));
  }
}

// The file of an ERROR event, by name.
std::string describeRefused(int state, int, const void* param) {
  if (state != BaseTask::ERROR || param == nullptr) return std::string();
  return toUtf8(static_cast<const FileState*>(param)->name);
}

// The file name and the code of every ERROR event (with describeRefused).
std::vector<std::pair<std::string, int>> fileErrors(const TaskEvents& events) {
  std::vector<std::pair<std::string, int>> errors;
  for (const TaskEvent& e : events.events())
    if (e.state == BaseTask::ERROR) errors.emplace_back(e.text, e.detail);
  return errors;
}

// A relay server that lists `names`, each of `size` bytes at /files/<index>,
// and answers "complete" and "fail" with the same word.
void relayListing(ScriptedServer& server, const std::vector<std::string>& names, int size) {
  server.handle("/relay/recv", [&server, names, size](const RecordedRequest& request) {
    const std::string state = request.json()["state"].asString();
    if (state == "complete" || state == "fail")
      return Reply::json(200, R"({"state":")" + state + R"("})");
    Json::Value reply;
    reply["state"] = state == "query" ? "query" : "transfer";
    for (size_t i = 0; i < names.size(); ++i) {
      Json::Value& entry = reply["file"][static_cast<Json::ArrayIndex>(i)];
      entry["name"] = names[i];
      entry["size"] = size;
      entry["url"] = server.url("/files/" + std::to_string(i));
    }
    return Reply::json(200, jsonText(reply));
  });
}

// A file that the user asked for and that the name rule refuses is never
// fetched, and the run says so: an ERROR for the file, the relay server hears
// "fail" (and no retry), and the run does not succeed. Left out of the
// selection, the same file is no refusal.
TEST_F(DownloadTaskTest, ARefusedFileIsReportedAndTheRunDoesNotSucceed) {
  constexpr int protocol = TransferTask::ERROR_FILE_WRONG_PROTOCOL;
  constexpr int noPath = DownloadTask::ERROR_FILE_NO_DOWNLOAD_PATH;
  struct Row {
    const char* what;
    std::vector<std::string> names;
    std::vector<std::wstring> selected;
    bool rename;
    std::vector<std::pair<std::string, int>> errors;  // file name, code
    std::set<std::string> received;
  } rows[] = {
      {"a name that climbs out",
       {"ok.bin", "../escape.bin"},
       {},
       true,
       {{"../escape.bin", protocol}},
       {"ok.bin"}},
      {"a link on its way",
       {"link/in.bin", "ok.bin"},
       {},
       true,
       {{"link/in.bin", noPath}},
       {"ok.bin"}},
      {"one name twice with renaming off",
       {"d.bin", "d.bin"},
       {},
       false,
       {{"d.bin", noPath}},
       {"d.bin"}},
      {"a refused name not asked for",
       {"ok.bin", "../escape.bin"},
       {L"ok.bin"},
       true,
       {},
       {"ok.bin"}},
      {"a name longer than the file system takes",
       {"ok.bin", std::string(300, 'n')},
       {},
       true,
       {{std::string(300, 'n'), noPath}},
       {"ok.bin"}},
      {"a folder name longer than the file system takes",
       {std::string(300, 'd') + "/in.bin", "ok.bin"},
       {},
       false,
       {{std::string(300, 'd') + "/in.bin", noPath}},
       {"ok.bin"}},
  };
  replyKey();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    server.clearRequests();
    fs::remove_all(dir / "recv");
    fs::remove_all(dir / "outside");
    fs::create_directories(dir / "outside");
    fs::create_directories(dir / "recv");
    fs::create_directory_symlink(dir / "outside", dir / "recv/link");
    for (size_t i = 0; i < row.names.size(); ++i)
      server.handle("/files/" + std::to_string(i), servesRanges("data" + std::to_string(i)));
    relayListing(server, row.names, 5);

    DownloadTask task(L"K1", row.selected, L"");
    TaskEvents events(describeRefused);
    auto opt = downloadOption();
    opt.renameOnConflict = row.rename;
    const int finished = run(task, opt, events);

    EXPECT_EQ(fileErrors(events), row.errors);
    const bool refused = !row.errors.empty();
    EXPECT_EQ(finished, refused ? BaseTask::FINISHED_ERROR : BaseTask::FINISHED_SUCCESS);
    EXPECT_EQ(states(),
              (std::vector<std::string>{"query", "transfer", refused ? "fail" : "complete"}));
    std::set<std::string> received;
    for (const auto& entry : fs::directory_iterator(dir / "recv"))
      if (!fs::is_symlink(entry.path())) received.insert(entry.path().filename().string());
    EXPECT_EQ(received, row.received);
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
    EXPECT_FALSE(fs::exists(dir / "escape.bin"));
    // Every file but the received ones is excluded, and asked for from its
    // end if at all: none of its bytes moves.
    const auto files =
        std::any_cast<std::vector<FileState*>>(task.getValue(TransferTask::VALUE_FILES));
    ASSERT_EQ(files.size(), row.names.size());
    for (size_t i = 0; i < files.size(); ++i) {
      if (!files[i]->excluded) continue;
      for (const RecordedRequest& get : server.requests("/files/" + std::to_string(i)))
        EXPECT_EQ(get.header("Range"), "bytes=5-") << row.names[i];
    }
    EXPECT_EQ(files.size() - row.received.size(),
              static_cast<size_t>(std::count_if(files.begin(), files.end(),
                                                [](const FileState* f) { return f->excluded; })));
  }
}

// A received file whose final rename fails (a folder took its target's place
// while it arrived) is an error of the run, never a success: its data stays
// in the temporary file and the relay server hears "fail".
TEST_F(DownloadTaskTest, AFileThatCannotTakeItsNameIsReported) {
  replyKey();
  server.handle("/files/0", [&](const RecordedRequest& request) {
    fs::create_directories(dir / "recv/a.bin/taken");
    return servesRanges("abcdef")(request);
  });
  relayListing(server, {"a.bin"}, 6);
  DownloadTask task(L"K1", {}, L"");
  TaskEvents events(describeRefused);
  auto opt = downloadOption();
  EXPECT_EQ(run(task, opt, events), BaseTask::FINISHED_ERROR);
  EXPECT_EQ(fileErrors(events), (std::vector<std::pair<std::string, int>>{
                                    {"a.bin", DownloadTask::ERROR_FILE_NO_DOWNLOAD_PATH}}));
  EXPECT_EQ(states(), (std::vector<std::string>{"query", "transfer", "fail"}));
  EXPECT_EQ(readFile(dir / "recv/a.bin.tundrel"), "abcdef");
}

// The listener holds the file list of the file-list event and reads it and
// its files while the later mode steps run: neither changes under it. Here
// the received file takes a free name (a.jpg is there already) that the
// later steps, which list it as a.jpg, keep; and a step that lists one more
// file leaves the list as it was. Under ThreadSanitizer a rewrite during the
// steps is a race.
TEST_F(DownloadTaskTest, TheListenersListAndItsFilesStayAsTheyWere) {
  writeFile(dir / "recv/a.jpg", "mine");
  replyKey();
  server.handle("/files/a", servesRanges("abcdef"));
  server.handle("/files/late", servesRanges("zzz"));
  auto completes = std::make_shared<std::atomic<int>>(0);
  server.handle("/relay/recv", [&, completes](const RecordedRequest& request) {
    const std::string state = request.json()["state"].asString();
    // The first "complete" is answered with another pass, and a longer list.
    if (state == "complete" && (*completes)++ > 0)
      return Reply::json(200, R"({"state":"complete"})");
    Json::Value reply;
    reply["state"] = state == "query" ? "query" : "transfer";
    Json::Value& list = reply["file"];
    list[0]["name"] = "a.jpg";
    list[0]["size"] = 6;
    list[0]["url"] = server.url("/files/a");
    if (state == "complete") {
      list[0]["sent"] = 6;
      list[1]["name"] = "late.bin";
      list[1]["size"] = 3;
      list[1]["url"] = server.url("/files/late");
    }
    return Reply::json(200, jsonText(reply));
  });

  // Dispatcher thread only, until the run has ended.
  const std::vector<FileState*>* held = nullptr;
  std::vector<std::string> seen;
  TaskEvents events([&](int, int detail, const void* param) {
    if (detail == TransferTask::PREPARING_UPDATED_FILE_LIST)
      held = static_cast<const std::vector<FileState*>*>(param);
    if (held == nullptr) return std::string();
    std::string text = std::to_string(held->size());
    for (const FileState* file : *held)
      text += " " + toUtf8(file->name) + "|" + toUtf8(file->fullPath) + "|" +
              std::to_string(file->size) + "|" + std::to_string(file->excluded);
    seen.push_back(text);
    return text;
  });
  DownloadTask task(L"K1", {}, L"");
  auto opt = downloadOption();
  ASSERT_EQ(run(task, opt, events), BaseTask::FINISHED_SUCCESS);

  EXPECT_EQ(states(), (std::vector<std::string>{"query", "transfer", "complete", "complete"}));
  ASSERT_GT(seen.size(), 4u);
  const std::string expected = "1 a(1).jpg|" + toUtf8(recv()) + "/a(1).jpg|6|0";
  for (const std::string& text : seen) EXPECT_EQ(text, expected);
  // The relay server still hears the file under its own name.
  for (const Json::Value& step : bodies("/relay/recv"))
    if (step.isMember("file")) {
      EXPECT_EQ(step["file"][0]["name"], "a.jpg");
    }
  EXPECT_EQ(readFile(dir / "recv/a(1).jpg"), "abcdef");
  EXPECT_EQ(readFile(dir / "recv/a.jpg"), "mine");
  EXPECT_EQ(server.count("/files/late"), 0u);
}

}  // namespace
