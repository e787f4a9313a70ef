// The upload: its file list from paths and stream entries, the key request
// and its reply, the thumbnail, its codes, values and names, and the bytes
// that go out, against a scripted API and relay server on 127.0.0.1.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "HttpPeer.h"
#include "LogCapture.h"
#include "UpDownTestKit.h"
#include "transfer/UploadTask.h"
#include "util/Hooks.h"
#include "util/Text.h"

using namespace Quorlen;
using namespace QuorlenTest;

namespace fs = std::filesystem;

namespace {

// Opens the task's protected pieces to the tests.
class UploadProbe : public UploadTask {
 public:
  using UploadTask::addPaths;
  using UploadTask::makeUniqueNames;
  using UploadTask::reportAnalytics;
  using UploadTask::transferFile;
  using UploadTask::UploadTask;

  explicit UploadProbe(const std::vector<std::wstring>& paths, int mode = MODE_UPLOAD,
                       const std::wstring& key = L"")
      : UploadTask(paths, {}, mode, {}, key) {}

  std::vector<FileState*> fileList() {
    return std::any_cast<std::vector<FileState*>>(getValue(VALUE_FILES));
  }
  // Puts a file straight into the task's list (owned by the task).
  FileState* addFile(const std::wstring& name, uint64_t size, uint64_t sent) {
    auto* file = new FileState;
    file->name = name;
    file->size = size;
    file->sent = sent;
    files.push_back(file);
    return file;
  }
};

std::vector<std::string> namesOf(const Json::Value& list) {
  std::vector<std::string> names;
  for (const Json::Value& entry : list) names.push_back(entry["name"].asString());
  return names;
}

// The names and full paths of a list built by addPaths, freed here.
std::vector<std::pair<std::wstring, std::wstring>> listOf(const std::vector<std::wstring>& paths) {
  std::vector<TransferTask::FileState*> list;
  UploadProbe::addPaths(paths, list);
  UploadProbe::makeUniqueNames(list);
  std::vector<std::pair<std::wstring, std::wstring>> result;
  for (TransferTask::FileState* file : list) {
    result.emplace_back(file->name, file->fullPath);
    delete file;
  }
  return result;
}

Transfer::Reader stringReader(const std::string& bytes) {
  return [bytes](char* buffer, uint64_t offset, unsigned size) {
    if (offset >= bytes.size()) return 0;
    const size_t n = std::min<size_t>(size, bytes.size() - offset);
    std::copy_n(bytes.data() + offset, n, buffer);
    return static_cast<int>(n);
  };
}

class UploadTaskTest : public UpDownTest {
 protected:
  // A key/create reply that names the scripted relay server.
  void replyKey(const std::string& extra = "") {
    server.always(
        "/api/v1/key/create",
        Reply::json(200, R"({"key":"K1","server":")" + relayUrl() +
                             R"(","expires_time":1000,"created_time":400)" + extra + "}"));
  }
};

// Every rule of the list from paths in one tree: folders walked and sorted
// by code point, names that start with the folder's own name, a placeholder
// only in an empty given folder, and unique names across folders, files and
// stream entries.
TEST_F(UploadTaskTest, FileListFromPathsAndEntries) {
  writeFile(dir / "Photos/a.jpg", "aa");
  writeFile(dir / "Photos/B.txt", "B");
  writeFile(dir / "Photos/2017/b.jpg", "bbb");
  writeFile(dir / "Photos/caf\xC3\xA9 x.txt", "c");
  fs::create_directories(dir / "Photos/sub/deeper");  // empty, below: not sent
  fs::create_directories(dir / "Empty");
  writeFile(dir / "other/Photos/a.jpg", "other");
  fs::create_directories(dir / "q/Empty");
  writeFile(dir / "x/a.jpg", "x1");
  writeFile(dir / "y/a.jpg", "y22");
  writeFile(dir / "z/data", "z");
  writeFile(dir / "w/data", "ww");

  const std::vector<std::wstring> paths = {
      dir.wide("Photos"),  dir.wide("Empty"),   dir.wide("other/Photos") + L"/",
      dir.wide("q/Empty"), dir.wide("x/a.jpg"), dir.wide("y/a.jpg"),
      dir.wide("z/data"),  dir.wide("w/data")};
  UploadStreamEntry entry;
  entry.name = L"a.jpg";
  entry.size = 7;
  entry.reader = stringReader("streams");
  server.always("/api/v1/key/create", Reply::json(400, "{}"));
  UploadTask task(paths, {entry}, TransferTask::MODE_UPLOAD, {}, L"");
  auto opt = option();
  EXPECT_EQ(run(task, opt), BaseTask::FINISHED_ERROR);

  const auto sent = bodies("/api/v1/key/create");
  ASSERT_EQ(sent.size(), 1u);
  const Json::Value& list = sent[0]["file"];
  const std::vector<std::string> expectedNames = {
      "Photos/2017/b.jpg", "Photos/B.txt",   "Photos/a.jpg",   "Photos/caf\xC3\xA9 x.txt",
      "Empty/.empty",      "Photos/a-1.jpg", "Empty/-1.empty", "a.jpg",
      "a-1.jpg",           "data",           "data-1",         "a-2.jpg"};
  EXPECT_EQ(namesOf(list), expectedNames);
  std::vector<uint64_t> sizes;
  for (const Json::Value& e : list) sizes.push_back(e["size"].asUInt64());
  EXPECT_EQ(sizes, (std::vector<uint64_t>{3, 1, 2, 1, 0, 5, 0, 2, 3, 1, 2, 7}));

  const auto files = std::any_cast<std::vector<TransferTask::FileState*>>(
      task.getValue(TransferTask::VALUE_FILES));
  ASSERT_EQ(files.size(), expectedNames.size());
  EXPECT_EQ(files[0]->fullPath, dir.wide("Photos/2017/b.jpg"));
  EXPECT_EQ(files[4]->fullPath, dir.wide("Empty/.empty"));
  EXPECT_EQ(files[5]->fullPath, dir.wide("other/Photos/a.jpg"));
  EXPECT_EQ(files[6]->fullPath, dir.wide("q/Empty/.empty"));
  EXPECT_EQ(files[8]->fullPath, dir.wide("y/a.jpg"));
  EXPECT_TRUE(files[11]->fullPath.empty());
  EXPECT_TRUE(static_cast<bool>(files[11]->reader));
  EXPECT_FALSE(static_cast<bool>(files[10]->reader));

  // The placeholders stay; the empty folder below a given one got none.
  EXPECT_TRUE(fs::is_regular_file(dir / "Empty/.empty"));
  EXPECT_TRUE(fs::is_regular_file(dir / "q/Empty/.empty"));
  EXPECT_TRUE(fs::is_empty(dir / "Photos/sub/deeper"));
}

// The part of a given path that the names leave out, for absolute and
// relative paths, with and without a trailing separator.
TEST_F(UploadTaskTest, NamesStartWithTheFolderName) {
  writeFile(dir / "top/Photos/a.jpg", "a");
  writeFile(dir / "top/Photos/in/b.jpg", "b");
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  struct Row {
    std::wstring path;
    std::wstring firstName, firstFull;
  } rows[] = {
      {dir.wide("top/Photos"), L"Photos/a.jpg", dir.wide("top/Photos/a.jpg")},
      {dir.wide("top/Photos") + L"/", L"Photos/a.jpg", dir.wide("top/Photos/a.jpg")},
      {L"top/Photos", L"Photos/a.jpg", L"top/Photos/a.jpg"},
      {L"top/Photos/", L"Photos/a.jpg", L"top/Photos/a.jpg"},
      {L"top", L"top/Photos/a.jpg", L"top/Photos/a.jpg"},
      {L"./top", L"top/Photos/a.jpg", L"./top/Photos/a.jpg"},
      {L"top/Photos/in/b.jpg", L"b.jpg", L"top/Photos/in/b.jpg"},
      // A path that does not exist counts as a file, given as it is.
      {L"top/none.txt", L"none.txt", L"top/none.txt"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(toUtf8(row.path));
    const auto list = listOf({row.path});
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0].first, row.firstName);
    EXPECT_EQ(list[0].second, row.firstFull);
    if (row.firstName == L"Photos/a.jpg") {
      ASSERT_EQ(list.size(), 2u);
      EXPECT_EQ(list[1].first, L"Photos/in/b.jpg");
    }
  }
  fs::current_path(before);
}

// Links to files are sent as files; a link to a folder is not walked, so the
// walk never leaves the folders that were given.
TEST_F(UploadTaskTest, WalkStaysInsideTheGivenFolder) {
  writeFile(dir / "outside/secret.txt", "secret");
  writeFile(dir / "given/real.txt", "r");
  fs::create_directory_symlink(dir / "outside", dir / "given/linked");
  fs::create_symlink(dir / "given/real.txt", dir / "given/alias.txt");
  const auto list = listOf({dir.wide("given")});
  std::vector<std::wstring> names;
  for (const auto& item : list) names.push_back(item.first);
  EXPECT_EQ(names, (std::vector<std::wstring>{L"given/alias.txt", L"given/real.txt"}));
}

TEST(UploadNames, UniqueNames) {
  struct Row {
    std::vector<std::wstring> in, out;
  } rows[] = {
      {{L"a.jpg", L"a.jpg", L"a.jpg"}, {L"a.jpg", L"a-1.jpg", L"a-2.jpg"}},
      {{L"data", L"data"}, {L"data", L"data-1"}},
      {{L"E/.empty", L"E/.empty"}, {L"E/.empty", L"E/-1.empty"}},
      {{L"P/x.tar.gz", L"P/x.tar.gz"}, {L"P/x.tar.gz", L"P/x.tar-1.gz"}},
      // Case matters; a taken candidate is passed over.
      {{L"A.jpg", L"a.jpg", L"a-1.jpg", L"a.jpg"}, {L"A.jpg", L"a.jpg", L"a-1.jpg", L"a-2.jpg"}},
      {{L"d.x/..", L"d.x/.."}, {L"d.x/..", L"d.x/..-1"}},
  };
  for (const Row& row : rows) {
    std::vector<TransferTask::FileState*> list;
    for (const std::wstring& name : row.in) {
      list.push_back(new TransferTask::FileState);
      list.back()->name = name;
    }
    UploadProbe::makeUniqueNames(list);
    std::vector<std::wstring> out;
    for (auto* file : list) {
      out.push_back(file->name);
      delete file;
    }
    EXPECT_EQ(out, row.out) << toUtf8(row.in.front());
  }

  // With all 99 candidates taken the name stays as it was.
  std::vector<TransferTask::FileState*> full;
  for (int n = 0; n <= 100; ++n) {
    full.push_back(new TransferTask::FileState);
    full.back()->name = n == 0 || n == 100 ? L"f" : L"f-" + std::to_wstring(n);
  }
  UploadProbe::makeUniqueNames(full);
  EXPECT_EQ(full.back()->name, L"f");
  for (auto* file : full) delete file;
}

// A file to send that is missing stops the run before the key request.
TEST_F(UploadTaskTest, MissingFileMakesNoKeyRequest) {
  writeFile(dir / "here.txt", "h");
  UploadProbe task({dir.wide("here.txt"), dir.wide("gone.txt")});
  TaskEvents events;
  auto opt = option();
  EXPECT_EQ(run(task, opt, events), BaseTask::FINISHED_ERROR);
  EXPECT_EQ(events.withDetail(UploadTask::ERROR_NO_EXIST_FILE).size(), 1u);
  EXPECT_TRUE(events.withDetail(TransferTask::PREPARING_REQUEST_KEY).empty());
  EXPECT_EQ(server.requests().size(), 0u);
}

// The members of the key request and its path, for each mode and option.
TEST_F(UploadTaskTest, KeyRequestBodies) {
  writeFile(dir / "f.bin", "12345");
  struct Row {
    int mode;
    std::wstring key;
    int timeout, secure;
    std::string region;
    bool watch;
    bool withFile;
    std::string path;
    std::string body;
  } rows[] = {
      {TransferTask::MODE_DIRECT, L"", 60, 0, "", false, true, "/api/v1/key/create",
       R"({"watch":false,"mode":"direct","file":[{"name":"f.bin","size":5}]})"},
      {TransferTask::MODE_UPLOAD, L"", 60, 2, "eu", true, true, "/api/v1/key/create",
       R"({"watch":true,"mode":"upload","timeout":60,"secure":2,"region":"eu",
           "file":[{"name":"f.bin","size":5}]})"},
      {TransferTask::MODE_HYBRID, L"", 0, -1, "", false, true, "/api/v1/key/create",
       R"({"watch":false,"mode":"hybrid","file":[{"name":"f.bin","size":5}]})"},
      // An existing key is updated; its text arrives form-encoded in the path.
      {TransferTask::MODE_NONE, L"k y/1", 0, 0, "", false, true, "/api/v1/key/update/k+y/1",
       R"({"key":"k y/1","watch":false,"file":[{"name":"f.bin","size":5}]})"},
      {TransferTask::MODE_UPLOAD, L"", 0, 0, "", false, false, "/api/v1/key/create",
       R"({"watch":false,"mode":"upload","file":null})"},
  };
  server.setDefault(Reply::json(400, "{}"));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path + " " + row.body);
    server.clearRequests();
    std::vector<std::wstring> paths;
    if (row.withFile) paths.push_back(dir.wide("f.bin"));
    UploadProbe task(paths, row.mode, row.key);
    auto opt = option();
    opt.timeout = row.timeout;
    opt.secure = row.secure;
    opt.region = row.region;
    opt.watch = row.watch;
    EXPECT_EQ(run(task, opt), BaseTask::FINISHED_ERROR);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);  // a 400 is not tried again
    EXPECT_EQ(requests[0].path, row.path);
    const auto sent = bodies(row.path);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], parseJson(row.body)) << jsonText(sent[0]);
  }
}

// The key reply's members become the task's values; the thumbnail goes to the
// reply's URL on a thread of its own; "no_request" on the server channel is
// the upload's own error.
TEST_F(UploadTaskTest, KeyReplyValuesThumbnailAndNoRequest) {
  writeFile(dir / "f.bin", "12345");
  replyKey(R"(,"link":"http://link.example/1","thumbnail_url":")" + server.url("/thumb") + R"(")");
  server.always("/thumb", Reply::json(200, "{}"));
  server.always("/relay/send", Reply::json(200, R"({"state":"no_request"})"));
  UploadTask task({dir.wide("f.bin")}, {}, TransferTask::MODE_UPLOAD, {0xff, 0xd8, 0x01}, L"");
  TaskEvents events(describeKey);
  auto opt = option();
  EXPECT_EQ(run(task, opt, events), BaseTask::FINISHED_ERROR);

  const auto details = events.details();
  const auto at = [&](int detail) {
    return std::find(details.begin(), details.end(), detail) - details.begin();
  };
  EXPECT_LT(at(TransferTask::PREPARING_REQUEST_KEY), at(TransferTask::PREPARING_UPDATED_KEY));
  EXPECT_LT(at(TransferTask::PREPARING_UPDATED_KEY), at(UploadTask::ERROR_NO_REQUEST));
  ASSERT_EQ(events.withDetail(TransferTask::PREPARING_UPDATED_KEY).size(), 1u);
  EXPECT_EQ(events.withDetail(TransferTask::PREPARING_UPDATED_KEY)[0].text, "K1");
  EXPECT_EQ(events.withDetail(UploadTask::ERROR_NO_REQUEST).size(), 1u);

  EXPECT_EQ(std::any_cast<std::wstring>(task.getValue(TransferTask::VALUE_KEY)), L"K1");
  EXPECT_EQ(std::any_cast<int>(task.getValue(TransferTask::VALUE_EXPIRES_TIME)), 1000);
  EXPECT_EQ(std::any_cast<std::string>(task.getValue(UploadTask::VALUE_LINK)),
            "http://link.example/1");
  EXPECT_EQ(std::any_cast<int>(task.getValue(UploadTask::VALUE_CREATED_TIME)), 400);
  EXPECT_EQ(std::any_cast<int>(task.getValue(UploadTask::VALUE_LIFETIME)), 600);
  EXPECT_EQ(*static_cast<const std::string*>(task.getValuePointer(UploadTask::VALUE_LINK)),
            "http://link.example/1");
  EXPECT_EQ(*static_cast<const int*>(task.getValuePointer(UploadTask::VALUE_LIFETIME)), 600);
  EXPECT_FALSE(task.getValue(4099).has_value());
  EXPECT_EQ(task.getValuePointer(4099), nullptr);

  // wait() has joined the thumbnail thread, so its request has been made.
  const auto thumbs = server.requests("/thumb");
  ASSERT_EQ(thumbs.size(), 1u);
  EXPECT_EQ(thumbs[0].method, "PUT");
  EXPECT_EQ(thumbs[0].body, std::string("\xff\xd8\x01", 3));
  EXPECT_EQ(thumbs[0].header("Content-Type"), "image/jpeg");

  // The mode step names the new key and the file's current size.
  const auto steps = bodies("/relay/send");
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0]["key"], "K1");
  EXPECT_EQ(steps[0]["state"], "transfer");
  ASSERT_EQ(steps[0]["file"].size(), 1u);
  EXPECT_EQ(steps[0]["file"][0]["name"], "f.bin");
  EXPECT_EQ(steps[0]["file"][0]["size"].asUInt64(), 5u);
}

// The thumbnail keeps to the main channel's speed limit as the files do: in
// the race the relay road's limit holds for everything it sends.
TEST_F(UploadTaskTest, ThumbnailKeepsToTheChannelsSpeedLimit) {
  struct LimitedUpload : UploadTask {
    using UploadTask::UploadTask;
    void limit(uint64_t bytesPerSecond) { mainChannel->setSpeedLimit(bytesPerSecond); }
  };
  using Clock = std::chrono::steady_clock;
  writeFile(dir / "f.bin", "1");
  replyKey(R"(,"thumbnail_url":")" + server.url("/thumb") + R"(")");
  server.always("/thumb", Reply::json(200, "{}"));
  server.always("/relay/send", Reply::json(200, R"({"state":"fail"})"));
  const std::vector<uint8_t> picture(400000, 0x5a);
  double took[2] = {0, 0};
  for (const int limited : {0, 1}) {
    server.clearRequests();
    LimitedUpload task({dir.wide("f.bin")}, {}, TransferTask::MODE_UPLOAD, picture, L"");
    task.limit(limited ? 1000000 : 0);
    auto opt = option();
    const auto began = Clock::now();
    EXPECT_EQ(run(task, opt), BaseTask::FINISHED_ERROR);  // wait() joins the thumbnail
    took[limited] = std::chrono::duration<double>(Clock::now() - began).count();
    const auto thumbs = server.requests("/thumb");
    ASSERT_EQ(thumbs.size(), 1u);
    EXPECT_EQ(thumbs[0].body.size(), picture.size());
  }
  // 400000 bytes at 1 MB/s: about 0.4 s, less the first block, which passes at once.
  EXPECT_GE(took[1], 0.25);
  EXPECT_GT(took[1], took[0] + 0.15);
}

// A thumbnail server on 127.0.0.1 that takes the picture and then trickles
// its reply a byte at a time, never reaching its end, until it is stopped.
class TricklingServer {
 public:
  TricklingServer() {
    listener_ = listenOnLoopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~TricklingServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/thumb"; }
  bool waitForRequest() const {
    for (int i = 0; i < 100 && !asked_; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return asked_;
  }
  void stop() { stop_ = true; }

 private:
  void serve() {
    pollfd waiting{listener_, POLLIN, 0};
    while (!stop_ && ::poll(&waiting, 1, 100) <= 0) {
    }
    if (stop_) return;
    const int connection = ::accept(listener_, nullptr, nullptr);
    char buffer[4096];
    ::recv(connection, buffer, sizeof buffer, 0);  // the head and the small picture
    asked_ = true;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n";
    ::send(connection, head.data(), head.size(), MSG_NOSIGNAL);
    while (!stop_ && ::send(connection, "x", 1, MSG_NOSIGNAL) == 1)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::close(connection);
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> asked_{false};
};

// The thumbnail's upload ends with the task: a server that never finishes its
// reply holds neither the destruction of a finished task nor that of a
// running one.
TEST_F(UploadTaskTest, AThumbnailThatNeverEndsHoldsNoDestruction) {
  writeFile(dir / "f.bin", "1");
  for (const bool running : {false, true}) {
    SCOPED_TRACE(running ? "destroyed while it runs" : "destroyed after its run");
    TricklingServer thumbnails;
    replyKey(R"(,"thumbnail_url":")" + thumbnails.url() + R"(")");
    server.always("/relay/send", Reply::json(200, R"({"state":"fail"})"));
    if (running) {
      // The first mode step is still out when the task goes; its cancel step is not.
      Reply late = Reply::json(200, R"({"state":"fail"})");
      late.delayMs = 20000;
      server.reply("/relay/send", late);
    }
    auto* task = new UploadTask({dir.wide("f.bin")}, {}, TransferTask::MODE_UPLOAD, {1, 2, 3}, L"");
    auto opt = option();
    TaskEvents events;
    events.attach(*task);
    task->setOption(opt);
    task->setAuthToken(&token);
    task->start();
    ASSERT_TRUE(thumbnails.waitForRequest());
    if (!running) {
      ASSERT_TRUE(events.waitForFinished(std::chrono::seconds(10)));
    }
    auto destroyed = std::async(std::launch::async, [task] { delete task; });
    const bool ended = destroyed.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    thumbnails.stop();  // lets a held destruction end
    destroyed.get();
    EXPECT_TRUE(ended) << "the destruction waited for the thumbnail server";
  }
}

// wait() from the task's own listener returns at once, as on the task's
// other threads: it never joins the thumbnail's upload on the dispatcher,
// which would hold every later event of the transfer with it.
TEST_F(UploadTaskTest, WaitFromTheListenerLeavesTheThumbnailAlone) {
  using Clock = std::chrono::steady_clock;
  writeFile(dir / "f.bin", "1");
  replyKey(R"(,"thumbnail_url":")" + server.url("/thumb") + R"(")");
  Reply slow = Reply::json(200, "{}");
  slow.delayMs = 10000;
  server.always("/thumb", slow);
  server.always("/relay/send", Reply::json(200, R"({"state":"fail"})"));
  auto task = std::make_unique<UploadTask>(
      std::vector<std::wstring>{dir.wide("f.bin")}, std::vector<UploadStreamEntry>{},
      TransferTask::MODE_UPLOAD, std::vector<uint8_t>{1, 2}, L"");
  TaskEvents events;
  events.attach(*task);
  std::atomic<double> waited{-1};
  events.setObserver([&](const TaskEvent& event) {
    if (event.detail != TransferTask::PREPARING_UPDATED_KEY) return;
    const auto began = Clock::now();
    task->wait();
    waited = std::chrono::duration<double>(Clock::now() - began).count();
  });
  auto opt = option();
  task->setOption(opt);
  task->setAuthToken(&token);
  task->start();
  EXPECT_TRUE(events.waitForFinished(std::chrono::seconds(5)));
  EXPECT_GE(waited.load(), 0.0);
  EXPECT_LT(waited.load(), 1.0);
  task.reset();  // its cancel ends the thumbnail's upload
}

TEST_F(UploadTaskTest, NoThumbnailWithoutUrlOrBytes) {
  writeFile(dir / "f.bin", "1");
  server.always("/relay/send", Reply::json(200, R"({"state":"fail"})"));
  server.always("/thumb", Reply::json(200, "{}"));
  {
    replyKey();  // no thumbnail URL
    UploadTask task({dir.wide("f.bin")}, {}, TransferTask::MODE_UPLOAD, {1, 2}, L"");
    auto opt = option();
    EXPECT_EQ(run(task, opt), BaseTask::FINISHED_ERROR);
  }
  {
    replyKey(R"(,"thumbnail_url":")" + server.url("/thumb") + R"(")");
    UploadTask task({dir.wide("f.bin")}, {}, TransferTask::MODE_UPLOAD, {}, L"");
    auto opt = option();
    EXPECT_EQ(run(task, opt), BaseTask::FINISHED_ERROR);
  }
  EXPECT_EQ(server.count("/relay/send"), 2u);  // both runs got past the key step
  EXPECT_EQ(server.count("/thumb"), 0u);
}

// The bytes of a file on disk and of a stream entry reach the URLs of the
// relay reply, each from the point where the receiving side stands.
TEST_F(UploadTaskTest, SendsFileAndStreamBytes) {
  const std::string fileBytes = "0123456789abcdef";
  const std::string streamBytes = "stream-data";
  writeFile(dir / "f.bin", fileBytes);
  replyKey();
  std::atomic<int> steps{0};
  server.handle("/relay/send", [&](const RecordedRequest& request) {
    const std::string state = request.json()["state"].asString();
    ++steps;
    if (state == "complete") return Reply::json(200, R"({"state":"complete"})");
    Json::Value reply;
    reply["state"] = "transfer";
    reply["parallel_transfer"] = false;
    Json::Value& list = reply["file"];
    list[0]["name"] = "f.bin";
    list[0]["size"] = static_cast<Json::UInt64>(fileBytes.size());
    list[0]["url"] = server.url("/put/f.bin");
    list[0]["sent"] = 4;  // the receiver holds the first four bytes already
    list[1]["name"] = "s.bin";
    list[1]["size"] = static_cast<Json::UInt64>(streamBytes.size());
    list[1]["url"] = server.url("/put/s.bin");
    return Reply::json(200, jsonText(reply));
  });
  server.always("/put/f.bin", 200, " ");
  server.always("/put/s.bin", 200, " ");

  UploadStreamEntry entry;
  entry.name = L"s.bin";
  entry.size = streamBytes.size();
  entry.time = 1234;
  entry.reader = stringReader(streamBytes);
  UploadTask task({dir.wide("f.bin")}, {entry}, TransferTask::MODE_UPLOAD, {}, L"");
  TaskEvents events;
  auto opt = option();
  ASSERT_EQ(run(task, opt, events), BaseTask::FINISHED_SUCCESS);

  const auto puts = server.requests("/put/f.bin");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].method, "PUT");
  EXPECT_EQ(puts[0].body, fileBytes.substr(4));
  EXPECT_EQ(puts[0].header("Content-Range"), "bytes 4-15/16");
  const auto streamed = server.requests("/put/s.bin");
  ASSERT_EQ(streamed.size(), 1u);
  EXPECT_EQ(streamed[0].body, streamBytes);
  EXPECT_FALSE(streamed[0].hasHeader("Content-Range"));

  // The first step reported the stream entry's own size and time.
  const auto sent = bodies("/relay/send");
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0]["file"][1]["size"].asUInt64(), streamBytes.size());
  EXPECT_EQ(sent[0]["file"][1]["time"].asInt(), 1234);
  EXPECT_EQ(sent.back()["state"], "complete");
  EXPECT_EQ(events.withDetail(TransferTask::TRANSFERRING_END_FILE).size(), 2u);
}

// The relay lists the files in another order than the table, and names a
// file that the upload does not have: each file's bytes go to the URL of its
// own name, and the stranger is left out.
TEST_F(UploadTaskTest, EachFileGoesToTheUrlOfItsOwnName) {
  writeFile(dir / "a.txt", "aaa");
  writeFile(dir / "b.txt", "bbbbb");
  replyKey();
  server.handle("/relay/send", [&](const RecordedRequest& request) {
    if (request.json()["state"] == "complete") return Reply::json(200, R"({"state":"complete"})");
    Json::Value reply;
    reply["state"] = "transfer";
    reply["parallel_transfer"] = false;
    Json::Value& list = reply["file"];
    const char* names[] = {"b.txt", "c.txt", "a.txt"};
    const int sizes[] = {5, 3, 3};
    for (Json::ArrayIndex i = 0; i < 3; ++i) {
      list[i]["name"] = names[i];
      list[i]["size"] = sizes[i];
      list[i]["url"] = server.url(std::string("/put/") + names[i]);
    }
    return Reply::json(200, jsonText(reply));
  });
  for (const char* path : {"/put/a.txt", "/put/b.txt", "/put/c.txt"}) server.always(path, 200, " ");

  UploadTask task({dir.wide("a.txt"), dir.wide("b.txt")}, {}, TransferTask::MODE_UPLOAD, {}, L"");
  auto opt = option();
  ASSERT_EQ(run(task, opt), BaseTask::FINISHED_SUCCESS);
  const auto a = server.requests("/put/a.txt");
  const auto b = server.requests("/put/b.txt");
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0].body, "aaa");
  EXPECT_EQ(b[0].body, "bbbbb");
  EXPECT_TRUE(server.requests("/put/c.txt").empty());
}

// A transport that pulls a whole file through its reader in blocks.
class PullingTransport : public Transfer {
 public:
  bool download(const std::string&, uint64_t, const Writer&, uint64_t) override { return false; }
  bool upload(const Reader& reader, uint64_t start, uint64_t total, const std::string&) override {
    std::string block(10000, '\0');
    for (uint64_t at = start; at < total;) {
      const int n =
          reader(&block[0], at, static_cast<unsigned>(std::min<uint64_t>(10000, total - at)));
      if (n <= 0) return false;
      pulled.append(block, 0, static_cast<size_t>(n));
      at += static_cast<uint64_t>(n);
    }
    return true;
  }
  std::string pulled;
};

// Host data keeps to the transport's speed limit like a file on disk: the
// relay road of a hybrid race is slowed down through it. The limit counts
// from the first block on; a cancel ends a held block at once.
TEST(UploadStreams, HostDataKeepsToTheTransportsSpeedLimit) {
  using Clock = std::chrono::steady_clock;
  const std::string bytes(50000, 's');
  struct Row {
    uint64_t limit;
    bool cancel;
    double atLeast, below;  // seconds
  } rows[] = {
      {0, false, 0.0, 0.3},
      {100000, false, 0.38, 5.0},  // 40000 bytes after the first block
      {1, true, 0.25, 1.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.limit << (row.cancel ? " cancelled" : ""));
    UploadProbe task({});
    TransferTask::FileState* file = task.addFile(L"s.bin", bytes.size(), 0);
    file->reader = stringReader(bytes);
    PullingTransport transport;
    transport.setSpeedLimit(row.limit);
    std::thread canceller;
    if (row.cancel)
      canceller = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        transport.cancel();
      });
    const auto began = Clock::now();
    EXPECT_TRUE(task.transferFile(&transport, "http://127.0.0.1:1/s", file, 0));
    const double took = std::chrono::duration<double>(Clock::now() - began).count();
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(transport.pulled, bytes);
    EXPECT_GE(took, row.atLeast);
    EXPECT_LT(took, row.below);
  }
}

TEST(UploadTaskNames, TaskNamesAndCodes) {
  const std::pair<int, const char*> modes[] = {{TransferTask::MODE_NONE, "send"},
                                               {TransferTask::MODE_DIRECT, "send"},
                                               {TransferTask::MODE_UPLOAD, "upload"},
                                               {TransferTask::MODE_HYBRID, "hybrid"}};
  for (const auto& [mode, name] : modes) {
    UploadProbe task({}, mode);
    EXPECT_STREQ(task.getTaskName(), name) << mode;
  }
  UploadProbe task({});
  EXPECT_EQ(UploadTask::ERROR_NO_REQUEST, 532);
  EXPECT_EQ(UploadTask::ERROR_NO_EXIST_FILE, 533);
  EXPECT_STREQ(task.getDetailedStateName(532), "ERROR_NO_REQUEST");
  EXPECT_STREQ(task.getDetailedStateName(533), "ERROR_NO_EXIST_FILE");
  EXPECT_STREQ(task.getDetailedStateName(TransferTask::PREPARING_UPDATED_KEY),
               "PREPARING_UPDATED_KEY");
  EXPECT_STREQ(task.getDetailedStateName(BaseTask::FINISHED_CANCEL), "FINISHED_CANCEL");
}

// A cancel before any byte of the first file moved reports nothing; every
// other end of a transfer reports its analytics.
TEST(UploadTaskAnalytics, CancelWithoutDataLeavesNoTrace) {
  std::vector<std::string> seen;
  setAnalyticsHook([&](const char*, const char* event, const char* key, long) {
    seen.push_back(std::string(event) + "/" + key);
  });
  const auto count = [&](UploadProbe& task, int detail) {
    seen.clear();
    task.reportAnalytics(BaseTask::FINISHED, detail);
    return seen.size();
  };
  UploadProbe none({});
  EXPECT_EQ(count(none, BaseTask::FINISHED_CANCEL), 0u);
  UploadProbe unmoved({});
  unmoved.addFile(L"a.jpg", 10, 0);
  unmoved.addFile(L"b.jpg", 10, 10);
  EXPECT_EQ(count(unmoved, BaseTask::FINISHED_CANCEL), 0u);
  EXPECT_GT(count(unmoved, BaseTask::FINISHED_ERROR), 0u);
  EXPECT_EQ(seen.front(), "transfer_fail/transfer_file_number");
  UploadProbe moved({});
  moved.addFile(L"a.jpg", 10, 1);
  EXPECT_GT(count(moved, BaseTask::FINISHED_CANCEL), 0u);
  EXPECT_EQ(seen.front(), "transfer_cancel/transfer_file_number");
  setAnalyticsHook(nullptr);
}

}  // namespace
