// The hybrid upload's race against a scripted API and relay server on
// 127.0.0.1: the two roads step at once on threads of their own, each with
// its own script, and move their files through the real transports (or
// through a move of the test's own where a case needs slow progress). Every
// case starts the local HTTP server, so each runs in a network namespace of
// its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "UpDownTestKit.h"
#include "transfer/Transfer.h"
#include "transfer/UploadTask.h"
#include "util/Hooks.h"

using namespace Quorlen;
using namespace QuorlenTest;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;
using FileState = TransferTask::FileState;

// Waits (bounded) until the condition holds; false when it never did.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
  const auto until = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A hybrid upload whose roads the test can watch and hold.
class RaceProbe : public UploadTask {
 public:
  using UploadTask::directChannel;
  using UploadTask::mainChannel;

  RaceProbe(const std::vector<std::wstring>& paths, const std::vector<UploadStreamEntry>& entries)
      : UploadTask(paths, entries, MODE_HYBRID, {}, L"") {}
  ~RaceProbe() override { stopThreads(); }

  // After each mode step, on that road's thread.
  std::function<void(TransferInfo* channel, const std::string& state)> afterMode;
  // Moves a file in place of the transport when set (the road shows in the URL).
  std::function<bool(Transfer*, const std::string& url, FileState*, uint64_t start)> move;
  std::string network = "ethernet";

  bool sendThroughTransport(Transfer* transport, const std::string& url, FileState* file,
                            uint64_t start) {
    return UploadTask::transferFile(transport, url, file, start);
  }

 protected:
  std::string requestMode(TransferInfo* channel, const char* step) override {
    const std::string state = UploadTask::requestMode(channel, step);
    if (afterMode) afterMode(channel, state);
    return state;
  }
  bool transferFile(Transfer* transport, const std::string& url, FileState* file,
                    uint64_t start) override {
    if (move) return move(transport, url, file, start);
    return UploadTask::transferFile(transport, url, file, start);
  }
  std::string currentNetworkType() override { return network; }
};

// "name@size" of each file of the file-list event, while the list is valid.
std::string describeList(int, int detail, const void* param) {
  if (detail != TransferTask::PREPARING_UPDATED_FILE_LIST || param == nullptr) return "";
  std::string text;
  for (const FileState* f : *static_cast<const std::vector<FileState*>*>(param))
    text += toUtf8(f->name) + "@" + std::to_string(f->size) + " ";
  return text;
}

struct ListedFile {
  std::string name;
  uint64_t size;
};

class HybridRaceTest : public UpDownTest {
 protected:
  using Script = std::function<Reply(size_t index, const Json::Value& request)>;

  void SetUp() override {
    UpDownTest::SetUp();
    // The files' targets on both roads take every PUT.
    Reply taken;
    taken.body = " ";
    server.setDefault(taken);
    server.always("/api/v1/key/create",
                  Reply::json(200, R"({"key":"K1","server":")" + relayUrl() +
                                       R"(","expires_time":1000,"created_time":400})"));
    // The two roads step at the same address; the direct channel says so in its body.
    auto relayCount = std::make_shared<std::atomic<size_t>>(0);
    auto directCount = std::make_shared<std::atomic<size_t>>(0);
    server.handle("/relay/send", [this, relayCount, directCount](const RecordedRequest& r) {
      const Json::Value body = r.json();
      const bool direct = body["mode"].asString() == "direct";
      {
        std::lock_guard<std::mutex> lock(stepMutex);
        (direct ? directSteps : relaySteps).push_back(body["state"].asString());
        if (!direct && body["state"].asString() == "complete") relayCompleted = Clock::now();
      }
      return direct ? directScript((*directCount)++, body) : relayScript((*relayCount)++, body);
    });
  }

  // A mode reply; the files' URLs lie under /r/ (through the relay server) or
  // /d/ (direct) of the scripted server.
  Reply mode(const std::string& state, bool direct, const std::vector<ListedFile>& list = {},
             const std::string& extra = "") {
    Json::Value body(Json::objectValue);
    body["state"] = state;
    body["parallel_transfer"] = false;
    if (!list.empty()) {
      Json::Value& files = body["file"] = Json::Value(Json::arrayValue);
      for (const ListedFile& f : list) {
        Json::Value entry(Json::objectValue);
        entry["name"] = f.name;
        entry["size"] = Json::UInt64(f.size);
        entry["url"] = direct ? server.url("/d/" + f.name) : "http://{SERVER_IP}/r/" + f.name;
        files.append(entry);
      }
    }
    std::string text = jsonText(body);
    if (!extra.empty()) text = text.substr(0, text.rfind('}')) + "," + extra + "}";
    return Reply::json(200, text);
  }

  int runRace(RaceProbe& task, TaskEvents& events) {
    UpDownOption opt = option();
    return run(task, opt, events);
  }

  std::vector<std::string> stepsOf(bool direct) {
    std::lock_guard<std::mutex> lock(stepMutex);
    return direct ? directSteps : relaySteps;
  }
  std::string bodyOf(const std::string& path) {
    const auto requests = server.requests(path);
    return requests.empty() ? std::string("(nothing)") : requests.back().body;
  }

  Script relayScript;
  Script directScript;
  std::mutex stepMutex;
  std::vector<std::string> relaySteps, directSteps;
  Clock::time_point relayCompleted;
};

// The relay road succeeds first and the direct road never hears "transfer":
// the race gives the direct road 3.001 s (and at most one wait of its loop
// more) to get a transport, then cancels it and succeeds by the relay road.
TEST_F(HybridRaceTest, TheDirectRoadGetsItsGraceAfterTheRelayRoadSucceeded) {
  writeFile(dir / "a.txt", "aaa");
  relayScript = [this](size_t, const Json::Value& request) {
    const std::string step = request["state"].asString();
    return step == "transfer" ? mode("transfer", false, {{"a.txt", 3}}) : mode(step, false);
  };
  directScript = [this](size_t, const Json::Value& request) {
    Reply held = mode("transfer", true, {{"a.txt", 3}});
    if (request["state"].asString() == "transfer") {
      held.delayMs = 20000;  // the engine gives the request up first
      return held;
    }
    return mode(request["state"].asString(), true);
  };
  RaceProbe task({dir.wide("a.txt")}, {});
  Clock::time_point canceled;
  std::thread watcher([&] {
    if (waitUntil([&] { return task.directChannel.isCanceled(); }, 20s)) canceled = Clock::now();
  });
  TaskEvents events;
  EXPECT_EQ(runRace(task, events), BaseTask::FINISHED_SUCCESS);
  watcher.join();

  EXPECT_EQ(bodyOf("/r/a.txt"), "aaa");
  EXPECT_EQ(stepsOf(false), (std::vector<std::string>{"transfer", "complete"}));
  EXPECT_EQ(stepsOf(true), (std::vector<std::string>{"transfer", "cancel"}));
  const double grace = std::chrono::duration<double>(canceled - relayCompleted).count();
  EXPECT_GE(grace, 3.0);
  EXPECT_LE(grace, 4.2);
}

// The direct road wins while the relay road still runs its pass, and the
// relay server answers the relay road's "cancel" with "fail". The run
// succeeded: no ERROR reaches the listener or the analytics hook.
TEST_F(HybridRaceTest, ALostRoadsFailIsNoErrorOfAWonRace) {
  writeFile(dir / "a.txt", "aaa");
  relayScript = [this](size_t, const Json::Value& request) {
    const bool first = request["state"].asString() == "transfer";
    return first ? mode("transfer", false, {{"a.txt", 3}}) : mode("fail", false);
  };
  directScript = [this](size_t, const Json::Value& request) {
    const std::string step = request["state"].asString();
    return step == "transfer" ? mode("transfer", true, {{"a.txt", 3}}) : mode(step, true);
  };
  RaceProbe task({dir.wide("a.txt")}, {});
  std::atomic<bool> relayPassBegan{false};
  task.move = [&](Transfer* transport, const std::string& url, FileState* file, uint64_t start) {
    if (url.find("/d/") != std::string::npos) {
      waitUntil([&] { return relayPassBegan.load(); });
      return task.sendThroughTransport(transport, url, file, start);
    }
    // The relay road's pass lasts until the race cancels it.
    relayPassBegan = true;
    waitUntil([&] { return transport->canceled.load(); }, 20s);
    return false;
  };
  std::mutex analyticsMutex;
  std::vector<std::string> analyticsEvents;
  setAnalyticsHook([&](const char*, const char* event, const char*, long) {
    std::lock_guard<std::mutex> lock(analyticsMutex);
    analyticsEvents.push_back(event);
  });
  TaskEvents events;
  const int finished = runRace(task, events);
  setAnalyticsHook(nullptr);

  EXPECT_EQ(finished, BaseTask::FINISHED_SUCCESS);
  EXPECT_EQ(bodyOf("/d/a.txt"), "aaa");
  EXPECT_EQ(stepsOf(false), (std::vector<std::string>{"transfer", "cancel"}));
  EXPECT_TRUE(task.mainChannel->failedByPeer);
  std::vector<int> errors;
  for (const TaskEvent& e : events.events())
    if (e.state == BaseTask::ERROR) errors.push_back(e.detail);
  EXPECT_TRUE(errors.empty()) << errors.front();
  std::lock_guard<std::mutex> lock(analyticsMutex);
  // No "task_error": every call is one of the finished transfer's.
  EXPECT_EQ(std::set<std::string>(analyticsEvents.begin(), analyticsEvents.end()),
            (std::set<std::string>{"transfer_success"}));
}

// Both roads list the files, each in its own way. The table follows the
// first "transfer" reply: the other road's reply, though it comes before the
// first road posted the list, renames, resizes and reorders nothing, and its
// entries that name other files than the table (or another size) are left
// out of its passes.
// That road moved nothing itself, so it does not report "complete" on the
// strength of what the relay road moved.
TEST_F(HybridRaceTest, OneRoadsReplyNeverRewritesWhatTheOtherRoadMoves) {
  writeFile(dir / "a.txt", "aaa");
  writeFile(dir / "b.txt", "bbbbb");
  relayScript = [this](size_t, const Json::Value& request) {
    const std::string step = request["state"].asString();
    return step == "transfer" ? mode("transfer", false, {{"a.txt", 3}, {"b.txt", 5}})
                              : mode(step, false);
  };
  std::atomic<bool> relayTook{false};
  std::atomic<bool> directStepped{false};
  directScript = [this, &relayTook](size_t index, const Json::Value& request) {
    const std::string step = request["state"].asString();
    // The direct road's first reply comes once the relay road's has taken the table.
    if (index == 0) waitUntil([&] { return relayTook.load(); });
    return step == "transfer"
               ? mode("transfer", true, {{"b.txt", 4}, {"c.txt", 3}}, R"("no_retry":true)")
               : mode(step, true);
  };
  RaceProbe task({dir.wide("a.txt"), dir.wide("b.txt")}, {});
  task.afterMode = [&](TransferInfo* channel, const std::string&) {
    if (channel == &task.directChannel) {
      if (directStepped.exchange(true)) return;
      // The direct road's pass comes once the relay road has moved everything.
      waitUntil([&] { return !stepsOf(false).empty() && stepsOf(false).back() == "complete"; });
    } else if (!relayTook.exchange(true)) {
      // The direct road's reply comes before the relay road's file-list event.
      waitUntil([&] { return directStepped.load(); });
    }
  };
  TaskEvents events(describeList);
  EXPECT_EQ(runRace(task, events), BaseTask::FINISHED_SUCCESS);

  const auto lists = events.withDetail(TransferTask::PREPARING_UPDATED_FILE_LIST);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].text, "a.txt@3 b.txt@5 ");
  EXPECT_EQ(bodyOf("/r/a.txt"), "aaa");
  EXPECT_EQ(bodyOf("/r/b.txt"), "bbbbb");
  EXPECT_EQ(server.requests("/d/a.txt").size() + server.requests("/d/b.txt").size(), 0u);
  EXPECT_EQ(stepsOf(true), (std::vector<std::string>{"transfer", "fail"}));
  std::vector<std::string> names;
  for (const FileState* f :
       std::any_cast<std::vector<FileState*>>(task.getValue(TransferTask::VALUE_FILES)))
    names.push_back(toUtf8(f->name) + "@" + std::to_string(f->size));
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt@3", "b.txt@5"}));
}

// The road that takes the table lists the files in another order than the
// upload made them: each file's bytes still go to the URL of its own name.
TEST_F(HybridRaceTest, AReorderedListSendsEachFileToItsOwnUrl) {
  writeFile(dir / "a.txt", "aaa");
  writeFile(dir / "b.txt", "bbbbb");
  relayScript = [this](size_t, const Json::Value& request) {
    const std::string step = request["state"].asString();
    return step == "transfer" ? mode("transfer", false, {{"b.txt", 5}, {"a.txt", 3}})
                              : mode(step, false);
  };
  directScript = [this](size_t, const Json::Value& request) {
    return mode(request["state"].asString() == "transfer" ? "fail" : "cancel", true);
  };
  RaceProbe task({dir.wide("a.txt"), dir.wide("b.txt")}, {});
  TaskEvents events;
  EXPECT_EQ(runRace(task, events), BaseTask::FINISHED_SUCCESS);
  EXPECT_EQ(bodyOf("/r/a.txt"), "aaa");
  EXPECT_EQ(bodyOf("/r/b.txt"), "bbbbb");
}

// The direct road is refused at once, with a file list of its own; the relay
// road's "transfer" reply comes after that. The refusal ends the direct road
// and leaves the table alone: the relay road moves every file as listed.
TEST_F(HybridRaceTest, ARefusedRoadsListLeavesTheTableToTheOtherRoad) {
  writeFile(dir / "a.txt", "aaa");
  writeFile(dir / "b.txt", "bbbbb");
  for (const char* refusal : {"fail", "no_request", "wrong_key", "cancel"}) {
    SCOPED_TRACE(refusal);
    server.clearRequests();
    std::atomic<bool> directRefused{false};
    directScript = [this, refusal](size_t, const Json::Value&) {
      return mode(refusal, true, {{"x.txt", 1}});
    };
    relayScript = [this, &directRefused](size_t, const Json::Value& request) {
      const std::string step = request["state"].asString();
      if (step != "transfer") return mode(step, false);
      waitUntil([&] { return directRefused.load(); });
      return mode("transfer", false, {{"a.txt", 3}, {"b.txt", 5}});
    };
    RaceProbe task({dir.wide("a.txt"), dir.wide("b.txt")}, {});
    task.afterMode = [&](TransferInfo* channel, const std::string&) {
      if (channel == &task.directChannel) directRefused = true;
    };
    TaskEvents events(describeList);
    EXPECT_EQ(runRace(task, events), BaseTask::FINISHED_SUCCESS);
    EXPECT_EQ(bodyOf("/r/a.txt"), "aaa");
    EXPECT_EQ(bodyOf("/r/b.txt"), "bbbbb");
    const auto lists = events.withDetail(TransferTask::PREPARING_UPDATED_FILE_LIST);
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].text, "a.txt@3 b.txt@5 ");
  }
}

// The relay road moves bytes of the file all the time while every pass of the
// direct road fails without moving any: the direct road's own stall count
// ends it after its sixth pass, whatever the relay road moves meanwhile.
TEST_F(HybridRaceTest, OneRoadsProgressLeavesTheOtherRoadsStallCountAlone) {
  writeFile(dir / "a.txt", std::string(1000, 'a'));
  relayScript = [this](size_t, const Json::Value& request) {
    const std::string step = request["state"].asString();
    return step == "transfer" ? mode("transfer", false, {{"a.txt", 1000}}) : mode(step, false);
  };
  directScript = [this](size_t, const Json::Value& request) {
    const std::string step = request["state"].asString();
    return step == "transfer" ? mode("transfer", true, {{"a.txt", 1000}}) : mode(step, true);
  };
  RaceProbe task({dir.wide("a.txt")}, {});
  task.move = [](Transfer* transport, const std::string& url, FileState* file, uint64_t) {
    if (url.find("/d/") != std::string::npos) return false;
    // 17 s of steady progress on the relay road.
    transport->onEvent(url, 0, file->size, Transfer::EVENT_START);
    uint64_t done = 0;
    for (int i = 0; i < 50 && !transport->canceled.load(); ++i) {
      std::this_thread::sleep_for(340ms);
      done += 20;
      transport->onEvent(url, done, file->size, Transfer::EVENT_PROGRESS);
    }
    transport->onEvent(url, done, file->size, Transfer::EVENT_END);
    return done == file->size;
  };
  TaskEvents events;
  EXPECT_EQ(runRace(task, events), BaseTask::FINISHED_SUCCESS);

  const std::vector<std::string> expected = {"transfer", "transfer", "transfer", "transfer",
                                             "transfer", "transfer", "fail"};
  EXPECT_EQ(stepsOf(true), expected);
  EXPECT_EQ(stepsOf(false), (std::vector<std::string>{"transfer", "complete"}));
}

// While the direct road runs a pass, every reader of the relay road keeps to
// 102400 bytes per second: a file on disk and a host stream entry alike.
TEST_F(HybridRaceTest, TheRelayRoadsLimitReachesEveryReader) {
  const uint64_t size = 160000;  // 64 KiB pass at once, the rest at the limit: >= 0.9 s each
  writeFile(dir / "f.bin", std::string(size, 'f'));
  UploadStreamEntry entry;
  entry.name = L"s.bin";
  entry.size = size;
  entry.reader = [](char* buffer, uint64_t offset, unsigned n) {
    const uint64_t left = offset >= 160000 ? 0 : 160000 - offset;
    const unsigned count = static_cast<unsigned>(std::min<uint64_t>(n, left));
    std::fill_n(buffer, count, 's');
    return static_cast<int>(count);
  };
  relayScript = [this, size](size_t, const Json::Value& request) {
    const std::string step = request["state"].asString();
    return step == "transfer" ? mode("transfer", false, {{"f.bin", size}, {"s.bin", size}})
                              : mode(step, false);
  };
  directScript = [this, size](size_t, const Json::Value& request) {
    const std::string step = request["state"].asString();
    return step == "transfer"
               ? mode("transfer", true, {{"f.bin", size}, {"s.bin", size}}, R"("no_retry":true)")
               : mode(step, true);
  };
  RaceProbe task({dir.wide("f.bin")}, {entry});
  std::atomic<bool> directPassBegan{false};
  task.afterMode = [&](TransferInfo* channel, const std::string&) {
    // The relay road starts its pass once the direct road runs one.
    if (channel == task.mainChannel && stepsOf(false).size() == 1)
      waitUntil([&] { return directPassBegan.load(); });
  };
  Clock::time_point relayBegan;
  std::atomic<bool> relayPassBegan{false};
  task.move = [&](Transfer* transport, const std::string& url, FileState* file, uint64_t start) {
    if (url.find("/d/") == std::string::npos) {
      if (!relayPassBegan.exchange(true)) relayBegan = Clock::now();
      return task.sendThroughTransport(transport, url, file, start);
    }
    // The direct pass lasts until the relay road has sent both files, then fails.
    directPassBegan = true;
    waitUntil([&] { return server.requests("/r/s.bin").size() == 1; }, 20s);
    return false;
  };
  TaskEvents events;
  EXPECT_EQ(runRace(task, events), BaseTask::FINISHED_SUCCESS);

  const auto file = server.requests("/r/f.bin");
  const auto stream = server.requests("/r/s.bin");
  ASSERT_EQ(file.size(), 1u);
  ASSERT_EQ(stream.size(), 1u);
  EXPECT_EQ(file[0].body, std::string(size, 'f'));
  EXPECT_EQ(stream[0].body, std::string(size, 's'));
  const double fileTook = std::chrono::duration<double>(file[0].received - relayBegan).count();
  const double streamTook =
      std::chrono::duration<double>(stream[0].received - file[0].received).count();
  EXPECT_GE(fileTook, 0.8) << "the file on disk went unthrottled";
  EXPECT_GE(streamTook, 0.8) << "the host stream went unthrottled";
}

// On a "mobile" network a hybrid upload takes the relay road alone.
TEST_F(HybridRaceTest, AMobileNetworkRunsNoRace) {
  writeFile(dir / "a.txt", "aaa");
  relayScript = [this](size_t, const Json::Value& request) {
    const std::string step = request["state"].asString();
    return step == "transfer" ? mode("transfer", false, {{"a.txt", 3}}) : mode(step, false);
  };
  directScript = [this](size_t, const Json::Value&) { return mode("fail", true); };
  RaceProbe task({dir.wide("a.txt")}, {});
  task.network = "mobile";
  TaskEvents events;
  EXPECT_EQ(runRace(task, events), BaseTask::FINISHED_SUCCESS);
  EXPECT_EQ(bodyOf("/r/a.txt"), "aaa");
  EXPECT_TRUE(stepsOf(true).empty());
}

}  // namespace
