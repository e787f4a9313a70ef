// The link-sharing download against the stand-in service, which plays the API
// server and the partner share service: the key step with the stored values,
// the registration, the refresh of the access token, the share server's
// contents and rcodes, the files fetched from their "original" URLs, and the
// safety of names, URLs and secrets that come from the network.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FileTree.h"
#include "LogCapture.h"
#include "Standin.h"
#include "TaskEvents.h"
#include "TempDir.h"
#include "env/LocalDeviceInfo.h"
#include "task/AuthToken.h"
#include "transfer/DownloadLinkSharingTask.h"
#include "util/Json.h"
#include "util/Settings.h"
#include "util/Text.h"

using namespace Quorlen;
using namespace QuorlenTest;

namespace fs = std::filesystem;

namespace {

using LSTransferInfo = DownloadLinkSharingTask::LSTransferInfo;

const std::string kKey = "Link Ab+1";
// The key as the API path and the share server's path carry it.
const std::string kSearchPath = "/api/v1/key/search/Link%20Ab%2B1";
const std::string kDownloadPath = "/download/link%20ab%2B1";

// The download settings, without the store.
class DownloadOption : public virtual DownloadTaskOption {
 public:
  DownloadOption(std::string apiUrl, fs::path folder)
      : apiUrl(std::move(apiUrl)), folder(std::move(folder)) {}
  virtual ~DownloadOption() = default;

  std::string getApiUrl() override { return apiUrl; }
  std::string getPushId() override { return ""; }
  std::wstring getProfileName() override { return L""; }
  bool isParallelTransfer() override { return true; }
  bool isRenameOnConflict() override { return renameOnConflict; }
  bool isResume() override { return resume; }
  bool isKeepFileTime() override { return true; }
  std::wstring getDownloadPath() override { return fromUtf8(folder.string()); }

  std::string apiUrl;
  fs::path folder;
  bool renameOnConflict = true;
  bool resume = false;
};

// The download settings and a store in memory, as the host keeps it.
class StoreOption : public DownloadOption, public DownloadLinkSharingTaskOption {
 public:
  using DownloadOption::DownloadOption;

  void setValue(const char* name, const std::string& value) override {
    std::lock_guard<std::mutex> lock(mutex);
    values[name] = value;
    written.push_back(name);
  }
  std::string getValue(const char* name) override {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = values.find(name);
    return found == values.end() ? std::string() : found->second;
  }

  std::mutex mutex;
  std::map<std::string, std::string> values;
  std::vector<std::string> written;  // names, in the order of writing
};

// The value of a recorded request's header; "" when it has none.
std::string headerOf(const Json::Value& request, const std::string& name) {
  for (const Json::Value& header : request["headers"])
    if (toLowerAscii(header[0].asString()) == toLowerAscii(name)) return header[1].asString();
  return "";
}

size_t headerCount(const Json::Value& request, const std::string& name) {
  size_t n = 0;
  for (const Json::Value& header : request["headers"])
    if (toLowerAscii(header[0].asString()) == toLowerAscii(name)) ++n;
  return n;
}

Json::Value parse(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(jsonParse(text, value)) << text;
  return value;
}

std::set<std::string> treeOf(const fs::path& folder) {
  std::set<std::string> entries;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
       ++it)
    entries.insert(it->path().lexically_relative(folder).string());
  return entries;
}

class LinkSharingTest : public testing::Test {
 protected:
  void SetUp() override {
    BaseTask::setApiKey(Standin::apiKey());
    setenv("QUORLEN_PARTNER_REGISTER_URL", (standin.baseUrl() + "partner/register").c_str(), 1);
    unsetenv("QUORLEN_PARTNER_ADDRESS");
  }
  void TearDown() override {
    unsetenv("QUORLEN_PARTNER_REGISTER_URL");
    unsetenv("QUORLEN_PARTNER_ADDRESS");
  }

  // A shared link with these files ({name, path | text | size, original});
  // answers the partner authorisation key.
  std::string share(const std::string& key, const Json::Value& files) {
    Json::Value body;
    body["key"] = key;
    body["files"] = files;
    return standin.control("POST", "partner/shares", body)["authz_key"].asString();
  }
  // The tree below src as the files of a share.
  std::string shareTree(const std::string& key, const fs::path& src) {
    Json::Value files(Json::arrayValue);
    for (const auto& entry : hashTree(src)) {
      Json::Value file;
      file["name"] = entry.first;
      file["path"] = (src / entry.first).string();
      files.append(file);
    }
    return share(key, files);
  }
  static Json::Value listOf(std::initializer_list<Json::Value> files) {
    Json::Value list(Json::arrayValue);
    for (const Json::Value& file : files) list.append(file);
    return list;
  }
  static Json::Value textFile(const std::string& name, const std::string& text) {
    Json::Value file;
    file["name"] = name;
    file["text"] = text;
    return file;
  }

  StoreOption storeOption(const fs::path& folder) { return StoreOption(standin.apiUrl(), folder); }

  int run(DownloadLinkSharingTask& task, BaseTask::Option& option, TaskEvents& events) {
    task.setOption(option);
    task.setAuthToken(&token);
    return runTask(task, events);
  }
  int run(BaseTask::Option& option, const std::string& key = kKey) {
    DownloadLinkSharingTask task(fromUtf8(key), L"");
    TaskEvents events;
    return run(task, option, events);
  }

  size_t count(const std::string& prefix) { return standin.requests(prefix).size(); }
  // The share server answers every contents request with these entries.
  void answerContents(const Json::Value& contents) {
    Json::Value fault;
    fault["method"] = "GET";
    fault["path"] = "/download/";
    fault["prefix"] = true;
    fault["status"] = 200;
    fault["body"]["rcode"] = "0";
    fault["body"]["contents"] = contents;
    standin.control("DELETE", "faults");
    standin.control("POST", "faults", fault);
  }
  // The share's files are answered only after a while.
  void holdFiles() {
    Json::Value slow;
    slow["path"] = "/partner/files/";
    slow["prefix"] = true;
    slow["delayMs"] = 3000;
    standin.control("POST", "faults", slow);
  }
  static Json::Value entry(const std::string& name, const Json::Value& size,
                           const std::string& original) {
    Json::Value e;
    e["name"] = name;
    e["size"] = size;
    e["original"] = original;
    return e;
  }
  // The URL of the share's file at that index.
  std::string fileUrl(const std::string& key, int index) {
    return standin.baseUrl() + "partner/files/" + key + "/" + std::to_string(index);
  }
  // Requests to exactly this path (a path with escapes cannot be a query's prefix).
  size_t countPath(const std::string& path) {
    size_t n = 0;
    for (const Json::Value& request : standin.requests("/"))
      n += request["path"].asString() == path;
    return n;
  }
  void clearRequests() { standin.control("DELETE", "requests"); }
  Json::Value partnerState() { return standin.control("GET", "state")["partner"]; }
  // No refresh and no contents request came, and every request that the log
  // shows went to an address that begins with `base` (none to an empty host).
  void expectNoShareServerRequest(const LogCapture& log, const std::string& base) {
    EXPECT_EQ(count("/download/"), 0u);
    EXPECT_EQ(count("/authorization"), 0u);
    for (const std::string& line : log.linesStartingWith("[REQ] "))
      EXPECT_EQ(line.rfind("[REQ] " + base, 0), 0u) << line;
  }

  Standin standin;
  TempDir dir;
  AuthToken token;  // signs in at the stand-in
};

// A folder tree arrives whole through the share server, after one key search,
// one registration and one contents request, each with the partner's headers
// and none of the engine's credentials; the partner values are stored.
TEST_F(LinkSharingTest, ReceivesAFolderTree) {
  const fs::path src = dir / "src", recv = dir / "recv";
  writeSeededFile(src / "top.txt", 1000, 1);
  writeSeededFile(src / "Photos/2017/a.jpg", 300000, 2);
  writeSeededFile(src / "Photos/b c.bin", 1500000, 3);
  writeSeededFile(src / "empty.dat", 0, 4);
  writeSeededFile(src / "deep/x/y/z.txt", 70000, 5);
  const std::string authKey = shareTree(kKey, src);

  StoreOption option = storeOption(recv);
  DownloadLinkSharingTask task(fromUtf8(kKey), L"");
  TaskEvents events;
  ASSERT_EQ(run(task, option, events), BaseTask::FINISHED_SUCCESS);
  EXPECT_EQ(hashTree(recv), hashTree(src));
  for (const TaskEvent& e : events.events()) EXPECT_NE(e.state, BaseTask::ERROR) << e.detail;
  EXPECT_EQ(std::any_cast<TransferTask::Mode>(task.getValue(TransferTask::VALUE_MODE)),
            TransferTask::MODE_UPLOAD);
  EXPECT_EQ(std::any_cast<std::string>(task.getValue(TransferTask::VALUE_PEER_DEVICE_ID)),
            "sharer-device");

  ASSERT_EQ(countPath(kSearchPath), 1u);
  EXPECT_EQ(count("/authorization"), 0u);  // the registration gave an access token
  EXPECT_EQ(count("/partner/files/"), 5u);

  const Json::Value members = partnerState()["members"];
  ASSERT_EQ(members.size(), 1u);
  const Json::Value& member = members[0];

  const Json::Value registrations = standin.requests("/partner/register");
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(headerOf(registrations[0], "Authorization"), authKey);
  const Json::Value body = parse(registrations[0]["body"].asString());
  std::string uid = LocalDeviceInfo().device_uid;
  uid.erase(std::remove(uid.begin(), uid.end(), '-'), uid.end());
  EXPECT_EQ(body["ext_user_info"]["ext_uid"].asString(), uid);
  EXPECT_EQ(body["ext_user_info"]["ext_did"].asString(), token.getDeviceId());
  EXPECT_FALSE(token.getDeviceId().empty());
  EXPECT_EQ(body["ext_user_info"]["ext_dvc_type"].asInt(), 5);
  EXPECT_EQ(body["ext_user_info"]["ext_os_type"].asInt(), 10);
  EXPECT_EQ(body["pkg"]["pv"].asString(), "0.0.1");
  EXPECT_EQ(body["pkg"]["vc"].asString(), "001");

  const Json::Value downloads = standin.requests("/download/");
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0]["path"].asString(), kDownloadPath);
  EXPECT_EQ(downloads[0]["method"].asString(), "GET");
  EXPECT_EQ(headerCount(downloads[0], "Authorization"), 1u);
  EXPECT_EQ(headerOf(downloads[0], "Authorization"), authKey);
  EXPECT_EQ(headerOf(downloads[0], "Uid"), member["uid"].asString());
  EXPECT_EQ(headerOf(downloads[0], "Access-Token"), member["access_tokens"][0].asString());
  for (const Json::Value& request : {registrations[0], downloads[0]})
    EXPECT_EQ(headerCount(request, "Quorlen-Key"), 0u);

  const std::map<std::string, std::string> stored = {
      {"auth_key", authKey},
      {"device_id", "sharer-device"},
      {"share_server", "http://127.0.0.1:" + std::to_string(standin.port())},
      {"orvelan_uid", member["uid"].asString()},
      {"refresh_token", member["refresh_token"].asString()},
      {"access_token", member["access_tokens"][0].asString()},
  };
  EXPECT_EQ(option.values, stored);
}

// A later task with the same store sends no key search and no registration,
// and refreshes the access token only when none is stored.
TEST_F(LinkSharingTest, StoredValuesAreUsedAgain) {
  const fs::path src = dir / "src";
  writeSeededFile(src / "a/b.bin", 200000, 7);
  const std::string authKey = shareTree(kKey, src);
  StoreOption option = storeOption(dir / "recv1");
  ASSERT_EQ(run(option), BaseTask::FINISHED_SUCCESS);
  const std::map<std::string, std::string> first = option.values;

  clearRequests();
  option.folder = dir / "recv2";
  ASSERT_EQ(run(option), BaseTask::FINISHED_SUCCESS);
  EXPECT_EQ(hashTree(dir / "recv2"), hashTree(src));
  EXPECT_EQ(count("/api/v1/key/search/"), 0u);
  EXPECT_EQ(count("/partner/register"), 0u);
  EXPECT_EQ(count("/authorization"), 0u);
  EXPECT_EQ(count("/download/"), 1u);
  EXPECT_EQ(option.values, first);

  clearRequests();
  option.values["access_token"] = "";
  option.folder = dir / "recv3";
  ASSERT_EQ(run(option), BaseTask::FINISHED_SUCCESS);
  EXPECT_EQ(hashTree(dir / "recv3"), hashTree(src));
  EXPECT_EQ(count("/api/v1/key/search/"), 0u);
  EXPECT_EQ(count("/partner/register"), 0u);
  const Json::Value refreshes = standin.requests("/authorization");
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(headerOf(refreshes[0], "Authorization"), authKey);
  EXPECT_EQ(headerOf(refreshes[0], "Uid"), first.at("orvelan_uid"));
  EXPECT_EQ(headerOf(refreshes[0], "Refresh-Token"), first.at("refresh_token"));
  const Json::Value downloads = standin.requests("/download/");
  ASSERT_EQ(downloads.size(), 1u);
  const std::string fresh = option.values["access_token"];
  EXPECT_FALSE(fresh.empty());
  EXPECT_NE(fresh, first.at("access_token"));
  EXPECT_EQ(headerOf(downloads[0], "Access-Token"), fresh);
}

// A refused access token, by rcode or by status 400, is dropped and fetched
// again, and the second round receives the files.
TEST_F(LinkSharingTest, RefusedAccessTokenIsFetchedAgain) {
  const fs::path src = dir / "src";
  writeSeededFile(src / "f.bin", 50000, 8);
  shareTree(kKey, src);
  struct Case {
    const char* name;
    const char* refusal;  // control path and body
    const char* body;
  };
  const Case cases[] = {
      {"rcode 4000400112", "partner/revoke", R"({"access":true})"},
      {"status 400", "faults", R"({"method":"GET","path":"/download/","prefix":true,"status":400,
                                   "body":{"rcode":"4000400000"},"times":1})"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreOption option = storeOption(dir / ("first" + std::to_string(n)));
    ASSERT_EQ(run(option), BaseTask::FINISHED_SUCCESS);
    const std::string old = option.values["access_token"];

    standin.control("POST", c.refusal, parse(c.body));
    clearRequests();
    option.folder = dir / ("second" + std::to_string(n++));
    ASSERT_EQ(run(option), BaseTask::FINISHED_SUCCESS);
    EXPECT_EQ(hashTree(option.folder), hashTree(src));

    const Json::Value all = standin.requests("/");
    std::vector<std::string> paths;
    for (const Json::Value& request : all)
      if (request["path"].asString().rfind("/partner/files/", 0) != 0)
        paths.push_back(request["path"].asString());
    EXPECT_EQ(paths, (std::vector<std::string>{kDownloadPath, "/authorization", kDownloadPath}));
    const std::string fresh = option.values["access_token"];
    EXPECT_NE(fresh, old);
    const Json::Value downloads = standin.requests("/download/");
    ASSERT_EQ(downloads.size(), 2u);
    EXPECT_EQ(headerOf(downloads[0], "Access-Token"), old);
    EXPECT_EQ(headerOf(downloads[1], "Access-Token"), fresh);
  }
}

// A key that is unknown, not a shared link, or unknown to the share server
// ends with ERROR_NO_EXIST_KEY and receives nothing.
TEST_F(LinkSharingTest, KeysThatGiveNoSharedLink) {
  const std::string authKey = share("other", Json::Value(Json::arrayValue));
  Json::Value plain;
  plain["key"] = "plain";
  plain["mode"] = "upload";
  standin.control("POST", "keys", plain);
  Json::Value unshared;
  unshared["key"] = "unshared";
  unshared["is_link_sharing"] = true;
  unshared["authz_key"] = authKey;
  standin.control("POST", "keys", unshared);

  struct Case {
    std::string key;
    bool stores;       // the key step stored its values
    size_t downloads;  // contents requests
  };
  const Case cases[] = {{"nothing", false, 0}, {"plain", false, 0}, {"unshared", true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    clearRequests();
    const fs::path recv = dir / c.key;
    StoreOption option = storeOption(recv);
    DownloadLinkSharingTask task(fromUtf8(c.key), L"");
    TaskEvents events;
    EXPECT_EQ(run(task, option, events), BaseTask::FINISHED_ERROR);
    size_t errors = 0;
    for (const TaskEvent& event : events.events()) errors += event.state == BaseTask::ERROR;
    EXPECT_EQ(errors, 1u);
    EXPECT_EQ(events.withDetail(DownloadTask::ERROR_NO_EXIST_KEY).size(), 1u);
    EXPECT_EQ(option.values.count("auth_key") > 0, c.stores);
    if (!c.stores) {
      EXPECT_TRUE(option.written.empty());
    }
    EXPECT_EQ(count("/download/"), c.downloads);
    EXPECT_TRUE(!fs::exists(recv) || fs::is_empty(recv));
  }
}

// A key search that fails ends the key step with its status: nothing is
// stored and nothing reaches the partner service.
TEST_F(LinkSharingTest, FailedKeySearchStoresNothing) {
  share(kKey, listOf({textFile("x", "y")}));
  Json::Value fault;
  fault["path"] = "/api/v1/key/search/";
  fault["prefix"] = true;
  fault["status"] = 500;
  standin.control("POST", "faults", fault);
  StoreOption option = storeOption(dir / "recv");
  DownloadLinkSharingTask task(fromUtf8(kKey), L"");
  TaskEvents events;
  EXPECT_EQ(run(task, option, events), BaseTask::FINISHED_ERROR);
  EXPECT_EQ(events.withDetail(BaseTask::ERROR_SERVER_NETWORK).size(), 1u);
  EXPECT_EQ(countPath(kSearchPath), 3u);
  EXPECT_TRUE(option.written.empty());
  EXPECT_EQ(count("/partner/"), 0u);
  EXPECT_EQ(count("/download/"), 0u);
}

// With resume on in the option, a file of the same size that is already
// there is not taken for the received one: the file arrives under a free name.
TEST_F(LinkSharingTest, ResumeStaysOff) {
  const fs::path recv = dir / "recv";
  writeFile(recv / "a.bin", "old bytes!");
  share(kKey, listOf({textFile("a.bin", "new bytes!")}));
  StoreOption option = storeOption(recv);
  option.resume = true;
  ASSERT_EQ(run(option), BaseTask::FINISHED_SUCCESS);
  EXPECT_EQ(readFile(recv / "a.bin"), "old bytes!");
  EXPECT_EQ(readFile(recv / "a(1).bin"), "new bytes!");
}

// Only "transfer" and "query" reach the share server; every other step comes
// back as it is, without a request.
TEST_F(LinkSharingTest, OnlyTransferAndQueryReachTheShareServer) {
  const std::string authKey = share(kKey, listOf({textFile("x", "y")}));
  AuthToken device;
  device.setDevice("dev-x", "pw-x");
  device.setAccessToken("engine-token");
  StoreOption option = storeOption(dir / "recv");
  option.values["share_server"] = "http://127.0.0.1:" + std::to_string(standin.port());
  option.values["orvelan_uid"] = "uid-x";
  option.values["refresh_token"] = "rt-x";
  option.values["access_token"] = "at-x";

  for (const char* step : {"complete", "fail", "cancel", "wrong_key", "transfer", "query"}) {
    SCOPED_TRACE(step);
    clearRequests();
    LSTransferInfo channel;
    channel.loadTokens(&option, authKey);
    channel.authToken = &device;
    channel.apiKey = Standin::apiKey();
    const std::string reply = channel.requestMode("http://127.0.0.1:1/relay/recv", L"K", step, {});
    const bool asks = std::string(step) == "transfer" || std::string(step) == "query";
    if (!asks) {
      EXPECT_EQ(reply, step);
      EXPECT_EQ(standin.requests("/").size(), 0u);
      continue;
    }
    // The stored tokens are the stand-in's no longer: both rounds fail.
    EXPECT_EQ(reply, "fail");
    EXPECT_EQ(channel.authToken, nullptr);
    EXPECT_EQ(channel.localDeviceId, "dev-x");
    const Json::Value downloads = standin.requests("/download/k");
    ASSERT_GE(downloads.size(), 1u);
    EXPECT_EQ(headerCount(downloads[0], "Authorization"), 1u);
    EXPECT_EQ(headerOf(downloads[0], "Authorization"), authKey);
    EXPECT_EQ(headerCount(downloads[0], "Quorlen-Key"), 0u);
    EXPECT_EQ(headerOf(downloads[0], "Uid"), "uid-x");
  }
}

// Names from the share server that would leave the receiving folder, or
// reach through a link in it, place nothing; the other files arrive, and the
// run does not pass for a success with files refused.
TEST_F(LinkSharingTest, HostileNamesPlaceNothingOutside) {
  for (const bool rename : {true, false}) {
    SCOPED_TRACE(rename ? "rename on conflict" : "keep names");
    const std::string key = rename ? "hostile-rename" : "hostile-keep";
    const fs::path base = dir / key, recv = base / "recv", outside = base / "outside";
    fs::create_directories(recv);
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, recv / "link");
    const std::string hostile[] = {
        "../escape.txt",
        "sub/../../escape2.txt",
        (outside / "absolute.txt").string(),
        "./dot.txt",
        "a//b.txt",
        "back\\slash.txt",
        std::string("nul\0name.txt", 12),
        "link/through.txt",
        "",
    };
    Json::Value files(Json::arrayValue);
    for (const std::string& name : hostile) files.append(textFile(name, "hostile"));
    files.append(textFile("ok/good.txt", "good"));
    share(key, files);

    LogCapture log;
    StoreOption option = storeOption(recv);
    option.renameOnConflict = rename;
    DownloadLinkSharingTask task(fromUtf8(key), L"");
    TaskEvents events;
    ASSERT_EQ(run(task, option, events), BaseTask::FINISHED_ERROR);
    // One file error for each refused name: bad names, and the one through the link.
    EXPECT_EQ(events.withDetail(TransferTask::ERROR_FILE_WRONG_PROTOCOL).size() +
                  events.withDetail(DownloadTask::ERROR_FILE_NO_DOWNLOAD_PATH).size(),
              std::size(hostile));
    EXPECT_EQ(events.withDetail(DownloadTask::ERROR_FILE_NO_DOWNLOAD_PATH).size(), 1u);
    EXPECT_EQ(readFile(recv / "ok/good.txt"), "good");
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(treeOf(base), (std::set<std::string>{"outside", "recv", "recv/link", "recv/ok",
                                                   "recv/ok/good.txt"}));
    EXPECT_EQ(log.linesStartingWith("refused file name: ").size(), std::size(hostile));
  }
}

// A name that this file system cannot hold (an element over 255 bytes) is
// refused like a name without a safe place, before any byte is stored: the
// other file arrives, and the run does not succeed.
TEST_F(LinkSharingTest, ANameTheFileSystemCannotHoldIsRefused) {
  const fs::path recv = dir / "recv";
  const std::string tooLong = std::string(300, 'x') + ".txt";
  share("long-name", listOf({textFile(tooLong, "long"), textFile("ok.txt", "good")}));
  StoreOption option = storeOption(recv);
  DownloadLinkSharingTask task(L"long-name", L"");
  TaskEvents events;
  ASSERT_EQ(run(task, option, events), BaseTask::FINISHED_ERROR);
  EXPECT_EQ(events.withDetail(DownloadTask::ERROR_FILE_NO_DOWNLOAD_PATH).size(), 1u);
  EXPECT_EQ(treeOf(recv), (std::set<std::string>{"ok.txt"}));
  EXPECT_EQ(readFile(recv / "ok.txt"), "good");
}

// A file URL from the share server that is no web address is never fetched:
// the step fails before anything is prepared or requested.
TEST_F(LinkSharingTest, OnlyWebAddressesAreFetched) {
  share("source", listOf({textFile("s.txt", "served")}));
  const std::string served =
      "127.0.0.1:" + std::to_string(standin.port()) + "/partner/files/source/0";
  struct Case {
    std::string original;
    bool fetched;
  };
  const Case cases[] = {
      {"file:///etc/hostname", false}, {"FILE:///etc/passwd", false}, {"ftp://" + served, false},
      {"gopher://" + served, false},   {"no scheme", false},          {"HTTP://" + served, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.original);
    const std::string key = "bad" + std::to_string(n);
    Json::Value bad;
    bad["name"] = "bad.txt";
    bad["size"] = 6;
    bad["original"] = c.original;
    share(key, listOf({textFile("fine.txt", "fine"), bad}));
    clearRequests();
    const fs::path recv = dir / ("recv" + std::to_string(n++));
    StoreOption option = storeOption(recv);
    if (c.fetched) {
      EXPECT_EQ(run(option, key), BaseTask::FINISHED_SUCCESS);
      EXPECT_EQ(readFile(recv / "bad.txt"), "served");
      continue;
    }
    EXPECT_EQ(run(option, key), BaseTask::FINISHED_ERROR);
    EXPECT_EQ(count("/download/"), 1u);
    EXPECT_EQ(count("/partner/files/"), 0u);
    EXPECT_TRUE(!fs::exists(recv) || fs::is_empty(recv));
  }
}

// No partner secret, and no other secret, reaches the log of whole runs that
// register, download, have their access token refused and refresh it.
TEST_F(LinkSharingTest, NoSecretInTheLog) {
  const fs::path src = dir / "src";
  writeSeededFile(src / "f.bin", 10000, 9);
  const std::string authKey = shareTree(kKey, src);
  LogCapture log;
  StoreOption option = storeOption(dir / "recv1");
  ASSERT_EQ(run(option), BaseTask::FINISHED_SUCCESS);
  const std::string firstAccess = option.values["access_token"];
  standin.control("POST", "partner/revoke", parse(R"({"access":true})"));
  option.folder = dir / "recv2";
  ASSERT_EQ(run(option), BaseTask::FINISHED_SUCCESS);
  EXPECT_EQ(count("/authorization"), 1u);

  std::set<std::string> secrets = {authKey, firstAccess, token.getAccessToken(),
                                   token.getDevicePassword()};
  for (const Json::Value& member : partnerState()["members"]) {
    secrets.insert(member["uid"].asString());
    secrets.insert(member["refresh_token"].asString());
    for (const Json::Value& access : member["access_tokens"]) secrets.insert(access.asString());
  }
  for (const char* name : {"auth_key", "orvelan_uid", "refresh_token", "access_token"})
    secrets.insert(option.values[name]);
  // The partner's key, uid, refresh token and two access tokens, the engine's
  // token and device password.
  EXPECT_EQ(secrets.size(), 7u);

  const std::string all = log.all();
  for (const std::string& secret : secrets) {
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
  // The lines that would carry them are there.
  const std::string base = standin.baseUrl();
  for (const std::string& url : {base + "api/v1/key/search/", base + "partner/register",
                                 base + "authorization", base + "download/"}) {
    EXPECT_NE(all.find("[REQ] " + url), std::string::npos) << url;
    EXPECT_NE(all.find("[RES] " + url), std::string::npos) << url;
  }
}

// Without the partner settings a task that must register fails with an
// error and sends nothing to the partner service.
TEST_F(LinkSharingTest, WithoutPartnerSettingsTheTaskFailsCleanly) {
  unsetenv("QUORLEN_PARTNER_REGISTER_URL");
  if (!Settings::partnerRegisterUrl().empty() || !Settings::partnerAddress().empty())
    GTEST_SKIP() << "this build has built-in partner addresses";
  share(kKey, listOf({textFile("x", "y")}));
  LogCapture log;
  StoreOption option = storeOption(dir / "recv");
  DownloadLinkSharingTask task(fromUtf8(kKey), L"");
  TaskEvents events;
  EXPECT_EQ(run(task, option, events), BaseTask::FINISHED_ERROR);
  EXPECT_EQ(events.withDetail(BaseTask::ERROR_SERVER_NETWORK).size(), 1u);
  for (const TaskEvent& event : events.events())
    EXPECT_NE(event.detail, TransferTask::PREPARING_REQUEST_MODE);
  EXPECT_EQ(count("/partner/"), 0u);
  expectNoShareServerRequest(log, standin.apiUrl());
}

// The share server's address: from the registration reply, else from the
// setting; with neither, or with a scheme that is no web scheme, no request
// goes anywhere but to the registration.
TEST_F(LinkSharingTest, ShareServerAddress) {
  writeSeededFile(dir / "src/f.bin", 1000, 10);
  shareTree(kKey, dir / "src");
  const std::string port = std::to_string(standin.port());
  struct Case {
    std::string urls;     // the registration reply's "urls"
    std::string setting;  // QUORLEN_PARTNER_ADDRESS
    std::string stored;   // the share server; "" when the task fails
  };
  const Case cases[] = {
      {R"({"scheme":"http","address":"127.0.0.1","port":)" + port + "}", "",
       "http://127.0.0.1:" + port},
      {R"({"scheme":"http","port":)" + port + "}", "127.0.0.1", "http://127.0.0.1:" + port},
      {R"({"scheme":"http","port":)" + port + "}", "", ""},
      {R"({"scheme":"file","address":"127.0.0.1","port":)" + port + "}", "", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.urls + " / " + c.setting);
    Json::Value config;
    config["partnerUrls"] = parse(c.urls);
    standin.control("POST", "config", config);
    if (c.setting.empty())
      unsetenv("QUORLEN_PARTNER_ADDRESS");
    else
      setenv("QUORLEN_PARTNER_ADDRESS", c.setting.c_str(), 1);
    if (c.stored.empty() && !Settings::partnerAddress().empty()) continue;  // a built-in one
    clearRequests();
    LogCapture log;
    StoreOption option = storeOption(dir / ("recv" + std::to_string(n++)));
    const int finished = run(option);
    EXPECT_EQ(option.values["share_server"], c.stored);
    if (!c.stored.empty()) {
      EXPECT_EQ(finished, BaseTask::FINISHED_SUCCESS);
      EXPECT_EQ(hashTree(option.folder), hashTree(dir / "src"));
      continue;
    }
    EXPECT_EQ(finished, BaseTask::FINISHED_ERROR);
    EXPECT_EQ(count("/partner/register"), 2u);  // one per round
    expectNoShareServerRequest(log, standin.baseUrl());
  }
}

// An option without the store: every task looks the key up and registers
// again, and nothing is kept.
TEST_F(LinkSharingTest, WithoutAStoreNothingIsKept) {
  writeSeededFile(dir / "src/f.bin", 1000, 11);
  shareTree(kKey, dir / "src");
  for (int i = 0; i < 2; ++i) {
    DownloadOption option(standin.apiUrl(), dir / ("recv" + std::to_string(i)));
    ASSERT_EQ(run(option), BaseTask::FINISHED_SUCCESS);
    EXPECT_EQ(hashTree(option.folder), hashTree(dir / "src"));
  }
  EXPECT_EQ(countPath(kSearchPath), 2u);
  EXPECT_EQ(count("/partner/register"), 2u);
}

// A cancel while the files move ends the run as cancelled and tells the share
// server nothing; a task destroyed while it receives stops first.
TEST_F(LinkSharingTest, CancelAndDestroyWhileReceiving) {
  writeSeededFile(dir / "src/f.bin", 100000, 12);
  shareTree(kKey, dir / "src");
  holdFiles();

  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroy" : "cancel");
    clearRequests();
    StoreOption option = storeOption(dir / (destroy ? "recv-d" : "recv-c"));
    TaskEvents events;
    auto task = std::make_unique<DownloadLinkSharingTask>(fromUtf8(kKey), L"");
    task->setOption(option);
    task->setAuthToken(&token);
    events.attach(*task);
    task->start();
    ASSERT_TRUE(
        events.waitForDetail(TransferTask::TRANSFERRING_START_NEW_FILE, std::chrono::seconds(30)));
    for (int i = 0; i < 100 && count("/partner/files/") == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(count("/partner/files/"), 1u);  // held by the stand-in
    const size_t before = standin.requests("/").size();
    const auto began = std::chrono::steady_clock::now();
    if (destroy) {
      task.reset();
    } else {
      task->cancel();
      task->wait();
      EXPECT_EQ(events.finished(), BaseTask::FINISHED_CANCEL);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    EXPECT_EQ(count("/download/"), 1u);
    EXPECT_EQ(count("/authorization"), 0u);
    EXPECT_EQ(count("/partner/register"), 1u);
    EXPECT_EQ(standin.requests("/").size(), before);
  }
}

// A size that is no byte count would read as 0, and a file of 0 bytes is
// done as soon as it begins: such contents fail the step and nothing is
// fetched or named as received.
TEST_F(LinkSharingTest, SizesThatAreNoByteCountFailTheStep) {
  share("src", listOf({textFile("a", "aaaa")}));
  const Json::Value sizes[] = {"4", -4, 1e30, Json::Value(Json::objectValue), true, Json::Value()};
  int n = 0;
  for (const Json::Value& size : sizes) {
    SCOPED_TRACE(size.toStyledString());
    Json::Value contents = listOf({entry("s", size, fileUrl("src", 0))});
    if (size.isNull()) contents[0].removeMember("size");
    answerContents(contents);
    clearRequests();
    const fs::path recv = dir / ("recv" + std::to_string(n++));
    StoreOption option = storeOption(recv);
    EXPECT_EQ(run(option, "src"), BaseTask::FINISHED_ERROR);
    EXPECT_EQ(count("/partner/files/"), 0u);
    EXPECT_TRUE(!fs::exists(recv) || fs::is_empty(recv));
  }
}

// Files with the same bytes may share one URL at the share server: each
// arrives, the empty ones too.
TEST_F(LinkSharingTest, FilesThatShareAUrlAllArrive) {
  share("src", listOf({textFile("a", "aaaa"), textFile("e", "")}));
  const std::string a = fileUrl("src", 0), e = fileUrl("src", 1);
  answerContents(listOf({entry("one.txt", 4, a), entry("e1", 0, e), entry("dir/two.txt", 4, a),
                         entry("e2", 0, e), entry("three.txt", 4, a + "#1")}));
  const fs::path recv = dir / "recv";
  StoreOption option = storeOption(recv);
  ASSERT_EQ(run(option, "src"), BaseTask::FINISHED_SUCCESS);
  EXPECT_EQ(treeOf(recv),
            (std::set<std::string>{"one.txt", "e1", "dir", "dir/two.txt", "e2", "three.txt"}));
  for (const char* name : {"one.txt", "dir/two.txt", "three.txt"})
    EXPECT_EQ(readFile(recv / name), "aaaa") << name;
  EXPECT_EQ(fs::file_size(recv / "e1") + fs::file_size(recv / "e2"), 0u);
  for (const Json::Value& request : standin.requests("/partner/files/"))
    EXPECT_EQ(request["path"].asString().find('#'), std::string::npos);
}

// A host that serves more bytes than the contents list is serving another
// file: the listed file is never taken as received, never gets its name.
TEST_F(LinkSharingTest, AHostServingMoreThanListedLeavesNoFile) {
  share("src", listOf({textFile("a", "0123456789"), textFile("b", "fine")}));
  answerContents(listOf({entry("s", 3, fileUrl("src", 0)), entry("t", 4, fileUrl("src", 1))}));
  const fs::path recv = dir / "recv";
  StoreOption option = storeOption(recv);
  EXPECT_EQ(run(option, "src"), BaseTask::FINISHED_ERROR);
  EXPECT_FALSE(fs::exists(recv / "s"));
  EXPECT_EQ(readFile(recv / "t"), "fine");
}

// A name that is also the folder of another ("a" and "a/b") cannot give
// both files their places: with free names the file takes another name when
// it comes after the folder's file; otherwise the later one is refused. No
// file stays under its temporary name while the run passes for a success.
TEST_F(LinkSharingTest, ANameThatIsAlsoAFolder) {
  share("src", listOf({textFile("a", "file a"), textFile("b", "file b")}));
  const Json::Value fileA = entry("a", 6, fileUrl("src", 0));
  const Json::Value fileAB = entry("a/b", 6, fileUrl("src", 1));
  struct Case {
    const char* name;
    bool folderFirst;
    bool rename;
    int finished;
    std::set<std::string> tree;
  };
  const Case cases[] = {
      {"folder first, free names", true, true, BaseTask::FINISHED_SUCCESS, {"a", "a/b", "a(1)"}},
      {"folder first, names kept", true, false, BaseTask::FINISHED_ERROR, {"a", "a/b"}},
      {"file first, free names", false, true, BaseTask::FINISHED_ERROR, {"a"}},
      {"file first, names kept", false, false, BaseTask::FINISHED_ERROR, {"a"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answerContents(c.folderFirst ? listOf({fileAB, fileA}) : listOf({fileA, fileAB}));
    const fs::path recv = dir / ("recv" + std::to_string(n++));
    StoreOption option = storeOption(recv);
    option.renameOnConflict = c.rename;
    DownloadLinkSharingTask task(L"src", L"");
    TaskEvents events;
    EXPECT_EQ(run(task, option, events), c.finished);
    EXPECT_EQ(treeOf(recv), c.tree);
    EXPECT_EQ(events.withDetail(DownloadTask::ERROR_FILE_NO_DOWNLOAD_PATH).size(),
              c.finished == BaseTask::FINISHED_SUCCESS ? 0u : 1u);
    const std::string fileAt = c.tree.count("a(1)") ? "a(1)" : c.folderFirst ? "" : "a";
    if (c.folderFirst) {
      EXPECT_EQ(readFile(recv / "a/b"), "file b");
    }
    if (!fileAt.empty()) {
      EXPECT_EQ(readFile(recv / fileAt), "file a");
    }
  }
}

// A value from the network that goes into the partner requests' headers
// (the authorisation key, the uid, the refresh and access tokens) and holds
// a line break is a protocol error of its step: it is never stored, and no
// request carries a header line of the sender's choosing.
TEST_F(LinkSharingTest, ValuesThatWouldBreakAHeaderAreNeitherSentNorStored) {
  writeSeededFile(dir / "src/f.bin", 1000, 13);
  const std::string authKey = shareTree(kKey, dir / "src");
  const std::string injected = "v\r\nX-Injected: 1";
  const std::string port = std::to_string(standin.port());
  const auto registration = [&](const char* bad) {
    Json::Value body = parse(R"({"rcode":"0","uid":"pu-1","refresh_token":"rt-1",)"
                             R"("access_token":"at-1","urls":{"scheme":"http",)"
                             R"("address":"127.0.0.1","port":)" + port + "}}");
    body[bad] = injected;
    return body;
  };
  struct Case {
    const char* what;
    const char* method;
    const char* path;
    Json::Value body;  // the hostile answer
    bool registered;   // the store holds a registration before the run
    size_t errors;     // ERROR_SERVER_WRONG_PROTOCOL events
  };
  Json::Value search;
  search["is_link_sharing"] = true;
  search["authz_key"] = injected;
  search["device_id"] = "sharer-device";
  Json::Value refresh;
  refresh["rcode"] = "0";
  refresh["access_token"] = injected;
  const Case cases[] = {
      {"authz_key of the key search", "POST", "/api/v1/key/search/", search, false, 1},
      {"uid of the registration", "POST", "/partner/register", registration("uid"), false, 0},
      {"refresh_token of the registration", "POST", "/partner/register",
       registration("refresh_token"), false, 0},
      {"access_token of the registration", "POST", "/partner/register",
       registration("access_token"), false, 0},
      {"access_token of the refresh", "POST", "/authorization", refresh, true, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    standin.control("DELETE", "faults");
    StoreOption option = storeOption(dir / ("recv" + std::to_string(n++)));
    if (c.registered) {
      ASSERT_EQ(run(option), BaseTask::FINISHED_SUCCESS);
      option.values["access_token"] = "";
    }
    const std::map<std::string, std::string> before = option.values;
    Json::Value fault;
    fault["method"] = c.method;
    fault["path"] = c.path;
    fault["prefix"] = true;
    fault["status"] = 200;
    fault["body"] = c.body;
    standin.control("POST", "faults", fault);
    clearRequests();

    DownloadLinkSharingTask task(fromUtf8(kKey), L"");
    TaskEvents events;
    EXPECT_EQ(run(task, option, events), BaseTask::FINISHED_ERROR);
    EXPECT_EQ(events.withDetail(BaseTask::ERROR_SERVER_WRONG_PROTOCOL).size(), c.errors);
    for (const auto& [name, value] : option.values) {
      EXPECT_TRUE(isHeaderSafe(value)) << name;
      if (before.count(name)) {
        EXPECT_EQ(value, before.at(name)) << name;
      }
    }
    if (!c.registered) {
      // The key step's own values, and none of the partner's.
      for (const char* name : {"orvelan_uid", "refresh_token", "access_token", "share_server"})
        EXPECT_EQ(option.values.count(name), 0u) << name;
      EXPECT_EQ(option.values.count("auth_key"), c.errors == 0 ? 1u : 0u);
    }
    EXPECT_EQ(count("/download/"), 0u);
    EXPECT_EQ(count("/partner/files/"), 0u);
    if (c.errors > 0) {
      EXPECT_EQ(count("/partner/"), 0u);
    }
    for (const Json::Value& request : standin.requests("/"))
      EXPECT_EQ(headerCount(request, "X-Injected"), 0u) << request["path"].asString();
  }
  standin.control("DELETE", "faults");
}

// The share server names its keys in lower case: every letter that has a
// lower case is asked so, percent-encoded as the other path pieces are.
TEST_F(LinkSharingTest, TheKeyIsAskedInLowerCaseAndEncoded) {
  const std::string authKey = share("any", listOf({textFile("x", "y")}));
  struct Case {
    std::wstring key;
    std::string path;
  };
  const Case cases[] = {
      {L"\u00c4BC", "/download/%C3%A4bc"},
      {L"\u00e4bc", "/download/%C3%A4bc"},
      {L"\u03a3\u0391\u03a3-1", "/download/%CF%83%CE%B1%CF%83-1"},
      {L"\u0416\u00d6 x", "/download/%D0%B6%C3%B6%20x"},
      {std::wstring(1, wchar_t(0x10400)) + L"Q", "/download/%F0%90%90%A8q"},
      {fromUtf8(kKey), kDownloadPath},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    clearRequests();
    StoreOption option = storeOption(dir / "unused");
    LSTransferInfo channel;
    channel.loadTokens(&option, authKey);
    channel.requestMode("http://127.0.0.1:1/relay/recv", c.key, "transfer", {});
    const Json::Value downloads = standin.requests("/download/");
    ASSERT_FALSE(downloads.empty());
    for (const Json::Value& request : downloads) EXPECT_EQ(request["path"].asString(), c.path);
  }
}

// Files that share one URL get the URL with a fragment of their own: the
// first free copy number of that URL, never a URL that another file has,
// the literal ones of the list included.
TEST_F(LinkSharingTest, SharedUrlsAreMadeDistinct) {
  const std::string authKey = share("src", listOf({textFile("a", "aaaa")}));
  const std::string a = fileUrl("src", 0), b = fileUrl("src", 0) + "#x";
  struct Case {
    std::vector<std::string> originals;
    std::vector<std::string> urls;
  };
  std::vector<Case> cases = {
      {{a, a, a + "#1", a, b, b, a + "#1"},
       {a, a + "#1", a + "#1-1", a + "#2", b, b + "-1", a + "#1-2"}},
      {{a + "#3", a, a, a, a}, {a + "#3", a, a + "#1", a + "#2", a + "#4"}},
      {{a + "#1", a, a, a + "#1-1", a + "#1"}, {a + "#1", a, a + "#2", a + "#1-1", a + "#1-2"}},
      {{a + "#2", a + "#1", a, a, a, a}, {a + "#2", a + "#1", a, a + "#3", a + "#4", a + "#5"}},
  };
  Case many;
  for (int i = 0; i < 8000; ++i) {
    many.originals.push_back(a);
    many.urls.push_back(i == 0 ? a : a + "#" + std::to_string(i));
  }
  cases.push_back(many);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.originals.size() > 10 ? "8000 copies" : testing::PrintToString(c.originals));
    Json::Value contents(Json::arrayValue);
    for (size_t i = 0; i < c.originals.size(); ++i)
      contents.append(entry("f" + std::to_string(i), 4, c.originals[i]));
    answerContents(contents);
    StoreOption option = storeOption(dir / "unused");
    LSTransferInfo channel;
    channel.loadTokens(&option, authKey);
    ASSERT_EQ(channel.requestMode("http://127.0.0.1:1/relay/recv", L"src", "transfer", {}),
              "transfer");
    std::vector<std::string> urls;
    for (const auto& file : channel.files) urls.push_back(file.url);
    EXPECT_EQ(urls, c.urls);
  }
  standin.control("DELETE", "faults");
}

// A cancel that comes while a long contents list of copies of one URL is
// being taken ends the run soon, as cancelled.
TEST_F(LinkSharingTest, CancelEndsALongListOfOneUrl) {
  share("src", listOf({textFile("a", "aaaa")}));
  Json::Value contents(Json::arrayValue);
  for (int i = 0; i < 30000; ++i)
    contents.append(entry("f" + std::to_string(i), 4, fileUrl("src", 0)));
  answerContents(contents);
  holdFiles();

  StoreOption option = storeOption(dir / "recv");
  DownloadLinkSharingTask task(L"src", L"");
  task.setOption(option);
  task.setAuthToken(&token);
  TaskEvents events;
  events.attach(task);
  LogCapture log;
  task.start();
  // The reply is in: the list is being taken.
  const std::string answered = "[RES] " + standin.baseUrl() + "download/";
  for (int i = 0; i < 30000 && log.linesStartingWith(answered).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(log.linesStartingWith(answered).size(), 1u);
  task.cancel();
  EXPECT_TRUE(events.waitForFinished(std::chrono::seconds(10)));
  task.wait();
  EXPECT_EQ(events.finished(), BaseTask::FINISHED_CANCEL);
  standin.control("DELETE", "faults");
}

}  // namespace
