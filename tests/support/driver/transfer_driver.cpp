// The test driver of the end-to-end tests: one engine in one process, running
// one upload or one download task from its command line, and printing what the
// task reports as lines on standard output:
//
//   event <ms> <state> <detail> <detail name> <json>   one per event
//   analytics <task> <event> <key> <value>             one per analytics event
//   result <detail> <detail name> <json>               after the run: the task's values,
//                                                      the peak resident memory, the
//                                                      wall-clock time of the FINISHED
//                                                      event and the threads that the
//                                                      task left running
//
// <ms> is the driver's own clock since its start; <json> is one line of JSON
// (the event's parameter, a refused file's for its ERROR; the key, the files
// and the peer for the result).
// Progress events are printed at most every 100 ms per file, and always when
// a file's position reaches its end. The exit status is 0 for
// FINISHED_SUCCESS, 2 for FINISHED_CANCEL, 1 for anything else.
//
//   quorlen_transfer_driver upload   --api URL [--key K] --path P [--path P ...]
//   quorlen_transfer_driver download --api URL --key K --folder F
//                                    [--name N ...] [--pattern REGEX]
// Options of both: --mode direct|upload|hybrid (upload), --parallel 0|1,
// --speed-limit BYTES_PER_S (the server channel's transports),
// --cancel-at BYTES (cancel once this many bytes of the transfer moved),
// --network-type TYPE (the network the engine believes it is on, e.g. mobile),
// --rename 0|1, --resume 0|1, --keep-time 0|1 (download), --api-key K,
// --log (the engine's log lines on standard error).
// SIGUSR1 cancels the task; SIGTERM and SIGINT cancel it as well.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "task/BaseTask.h"
#include "transfer/DownloadTask.h"
#include "transfer/TransferTask.h"
#include "transfer/UploadTask.h"
#include "util/Json.h"
#include "util/Text.h"

using namespace Quorlen;

namespace {

struct Arguments {
  std::string command;
  std::string apiUrl;
  std::string apiKey = "standin-key";
  std::string key;
  std::vector<std::string> paths;
  std::string folder;
  std::vector<std::string> names;
  std::string pattern;
  std::string mode = "direct";
  bool parallel = true;
  bool renameOnConflict = true;
  bool resume = true;
  bool keepFileTime = true;
  uint64_t speedLimit = 0;
  long long cancelAt = -1;
  std::string networkType;
  bool log = false;
};

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "quorlen_transfer_driver: " << why << "\n"
            << "usage: quorlen_transfer_driver upload|download --api URL [options]\n";
  std::exit(64);
}

bool flag(const std::string& value) {
  if (value == "1") return true;
  if (value == "0") return false;
  usage("a switch takes 0 or 1, not " + value);
}

Arguments parseArguments(int argc, char** argv) {
  if (argc < 2) usage("no command");
  Arguments a;
  a.command = argv[1];
  if (a.command != "upload" && a.command != "download") usage("unknown command " + a.command);
  for (int i = 2; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--log") {
      a.log = true;
      continue;
    }
    if (i + 1 >= argc) usage(name + " needs a value");
    const std::string value = argv[++i];
    if (name == "--api")
      a.apiUrl = value;
    else if (name == "--api-key")
      a.apiKey = value;
    else if (name == "--key")
      a.key = value;
    else if (name == "--path")
      a.paths.push_back(value);
    else if (name == "--folder")
      a.folder = value;
    else if (name == "--name")
      a.names.push_back(value);
    else if (name == "--pattern")
      a.pattern = value;
    else if (name == "--mode")
      a.mode = value;
    else if (name == "--parallel")
      a.parallel = flag(value);
    else if (name == "--rename")
      a.renameOnConflict = flag(value);
    else if (name == "--resume")
      a.resume = flag(value);
    else if (name == "--keep-time")
      a.keepFileTime = flag(value);
    else if (name == "--speed-limit")
      a.speedLimit = std::stoull(value);
    else if (name == "--cancel-at")
      a.cancelAt = std::stoll(value);
    else if (name == "--network-type")
      a.networkType = value;
    else
      usage("unknown option " + name);
  }
  if (a.apiUrl.empty()) usage("--api is missing");
  if (a.command == "download" && a.key.empty()) usage("a download needs --key");
  return a;
}

// Every option of both task kinds, filled from the command line.
class DriverOption : public UploadTaskOption, public DownloadTaskOption {
 public:
  explicit DriverOption(const Arguments& a) : a_(a) {}
  virtual ~DriverOption() = default;

  std::string getApiUrl() override { return a_.apiUrl; }
  std::string getPushId() override { return std::string(); }
  std::wstring getProfileName() override { return L"driver"; }
  bool isParallelTransfer() override { return a_.parallel; }
  int getTimeout() override { return 0; }
  int getSecure() override { return 0; }
  std::string getRegion() override { return std::string(); }
  bool isWatch() override { return false; }
  bool isRenameOnConflict() override { return a_.renameOnConflict; }
  bool isResume() override { return a_.resume; }
  bool isKeepFileTime() override { return a_.keepFileTime; }
  std::wstring getDownloadPath() override { return fromUtf8(a_.folder); }

 private:
  const Arguments& a_;
};

// The task kinds with what the driver needs beyond their public face: a speed
// limit on the server channel, which the channel hands to every transport it
// makes, and (the upload) a network type of the driver's choosing.
class DriverUpload : public UploadTask {
 public:
  using UploadTask::UploadTask;
  void limitSpeed(uint64_t bytesPerSecond) { serverChannel.setSpeedLimit(bytesPerSecond); }
  void playNetwork(const std::string& type) { networkType_ = type; }

 protected:
  std::string currentNetworkType() override {
    return networkType_.empty() ? UploadTask::currentNetworkType() : networkType_;
  }

 private:
  std::string networkType_;
};

class DriverDownload : public DownloadTask {
 public:
  using DownloadTask::DownloadTask;
  void limitSpeed(uint64_t bytesPerSecond) { serverChannel.setSpeedLimit(bytesPerSecond); }
};

using Clock = std::chrono::steady_clock;
const Clock::time_point kStart = Clock::now();

long long elapsedMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - kStart).count();
}

std::string oneLine(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

Json::Value describeFile(const TransferTask::FileState& file) {
  Json::Value out(Json::objectValue);
  out["name"] = toUtf8(file.name);
  out["path"] = toUtf8(file.fullPath);
  out["size"] = Json::UInt64(file.size);
  out["sent"] = Json::UInt64(file.sent.load());
  out["excluded"] = file.excluded;
  return out;
}

std::mutex outputMutex;

void printLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(outputMutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void write(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// Prints `prefix`, then `object` with a first member "files" that lists
// `files` (a name that sorts before every other member, where the writer
// would put it too). Written file by file: a folder of many files never
// stands as one JSON tree or text in the process whose memory is measured.
void printWithFiles(const std::string& prefix, const Json::Value& object,
                    const std::vector<TransferTask::FileState*>& files) {
  const std::string rest = oneLine(object);
  std::lock_guard<std::mutex> lock(outputMutex);
  write(prefix + "{\"files\":[");
  for (size_t i = 0; i < files.size(); ++i) {
    if (i > 0) std::fputc(',', stdout);
    write(oneLine(describeFile(*files[i])));
  }
  write(rest == "{}" ? "]}" : "]," + rest.substr(1));
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Cancels the task from a thread of its own: the listener runs on the task's
// dispatcher and signals come to sigwait here.
class Canceller {
 public:
  void request() {
    std::lock_guard<std::mutex> lock(mutex_);
    requested_ = true;
    changed_.notify_all();
  }
  void finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    changed_.notify_all();
  }
  // Runs until finish(); calls cancel at the first request.
  void run(BaseTask& task) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return requested_ || finished_; });
    if (requested_ && !finished_) {
      lock.unlock();
      printLine("cancel " + std::to_string(elapsedMs()));
      task.cancel();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool requested_ = false;
  bool finished_ = false;
};

class Printer {
 public:
  Printer(BaseTask& task, long long cancelAt, Canceller& canceller)
      : task_(task), cancelAt_(cancelAt), canceller_(canceller) {}

  void onEvent(int state, int detail, const void* param) {
    Json::Value json(Json::objectValue);
    if (state == BaseTask::TRANSFERRING && param) {
      const auto* file = static_cast<const TransferTask::FileState*>(param);
      json = describeFile(*file);
      noteProgress(file);
      if (isThrottled(detail, *file)) return;
    } else if (detail == TransferTask::PREPARING_UPDATED_KEY && param) {
      json["key"] = toUtf8(*static_cast<const std::wstring*>(param));
    } else if (state == BaseTask::ERROR && param &&
               (detail == TransferTask::ERROR_FILE_WRONG_PROTOCOL ||
                (detail == DownloadTask::ERROR_FILE_NO_DOWNLOAD_PATH &&
                 dynamic_cast<DownloadTask*>(&task_)))) {
      // A file that the download refused.
      json = describeFile(*static_cast<const TransferTask::FileState*>(param));
    }
    const std::string prefix = "event " + std::to_string(elapsedMs()) + " " +
                               std::to_string(state) + " " + std::to_string(detail) + " " +
                               task_.getDetailedStateName(detail) + " ";
    if (detail == TransferTask::PREPARING_UPDATED_FILE_LIST && param)
      printWithFiles(prefix, json, *static_cast<const std::vector<TransferTask::FileState*>*>(param));
    else
      printLine(prefix + oneLine(json));
  }

 private:
  bool isThrottled(int detail, const TransferTask::FileState& file) {
    if (detail != TransferTask::TRANSFERRING_ACTIVE &&
        detail != TransferTask::TRANSFERRING_PASSIVE && detail != TransferTask::TRANSFERRING_SERVER)
      return false;
    // A file at its end is never held back again: it needs no time of its own.
    if (file.sent.load() >= file.size) {
      lastProgress_.erase(&file);
      return false;
    }
    const long long now = elapsedMs();
    long long& last = lastProgress_[&file];
    if (now - last < 100) return true;
    last = now;
    return false;
  }

  // Only a run that cancels at a count keeps what each file moved.
  void noteProgress(const TransferTask::FileState* file) {
    if (cancelAt_ < 0) return;
    sentByFile_[file] = file->sent.load();
    uint64_t sum = 0;
    for (const auto& entry : sentByFile_) sum += entry.second;
    if (sum >= static_cast<uint64_t>(cancelAt_)) canceller_.request();
  }

  BaseTask& task_;
  long long cancelAt_;
  Canceller& canceller_;
  // Dispatcher thread only.
  std::map<const void*, long long> lastProgress_;
  std::map<const void*, uint64_t> sentByFile_;
};

long long wallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The threads of the process now.
long threadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  return -1;
}

// The process's peak resident memory so far, in KiB (VmHWM); -1 when unknown.
long peakResidentKib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

int exitStatus(int finished) {
  if (finished == BaseTask::FINISHED_SUCCESS) return 0;
  if (finished == BaseTask::FINISHED_CANCEL) return 2;
  return 1;
}

TransferTask::Mode parseMode(const std::string& word) {
  if (word == "direct") return TransferTask::MODE_DIRECT;
  if (word == "upload") return TransferTask::MODE_UPLOAD;
  if (word == "hybrid") return TransferTask::MODE_HYBRID;
  if (word == "none") return TransferTask::MODE_NONE;
  usage("unknown mode " + word);
}

}  // namespace

int main(int argc, char** argv) {
  const Arguments args = parseArguments(argc, argv);
  // Before the driver starts a thread of its own; the thread started and joined
  // first lets a sanitizer start its helper thread, which it does with the
  // process's first thread, so that the count is the process's own.
  std::thread([] {}).join();
  const long threadsAtStart = threadCount();

  // The signals that cancel go to sigwait only: block them before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGUSR1);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  if (args.log) {
    BaseTask::setDebugCallbacks(
        [](int, const char* text) { std::fputs(text, stderr); },
        [](int, const wchar_t* text) { std::fputs(toUtf8(text).c_str(), stderr); });
  }
  BaseTask::setApiKey(args.apiKey.c_str());
  BaseTask::setAnalyticsCallback(
      [](const char* taskName, const char* event, const char* key, long value) {
        printLine(std::string("analytics ") + taskName + " " + event + " " + key + " " +
                  std::to_string(value));
      });

  DriverOption option(args);
  std::unique_ptr<TransferTask> task;
  if (args.command == "upload") {
    std::vector<std::wstring> paths;
    for (const auto& p : args.paths) paths.push_back(fromUtf8(p));
    auto upload = std::make_unique<DriverUpload>(paths, std::vector<UploadStreamEntry>(),
                                                 parseMode(args.mode), std::vector<uint8_t>(),
                                                 fromUtf8(args.key));
    if (args.speedLimit) upload->limitSpeed(args.speedLimit);
    upload->playNetwork(args.networkType);
    task = std::move(upload);
  } else {
    std::vector<std::wstring> names;
    for (const auto& n : args.names) names.push_back(fromUtf8(n));
    auto download =
        std::make_unique<DriverDownload>(fromUtf8(args.key), names, fromUtf8(args.pattern));
    if (args.speedLimit) download->limitSpeed(args.speedLimit);
    task = std::move(download);
  }
  task->setOption(option);

  Canceller canceller;
  Printer printer(*task, args.cancelAt, canceller);
  int finished = 0;  // written by the dispatcher, read after wait() joined it
  long long finishedAt = 0;
  task->setListener([&](int state, int detail, const void* param) {
    if (state == BaseTask::FINISHED) finishedAt = wallClockMs();
    printer.onEvent(state, detail, param);
    if (state == BaseTask::FINISHED) finished = detail;
  });

  std::thread cancelThread([&] { canceller.run(*task); });
  std::thread signalThread([&] {
    int number = 0;
    sigwait(&signals, &number);
    canceller.request();
  });

  task->start();
  task->wait();
  canceller.finish();
  cancelThread.join();
  // Wake the signal thread out of its sigwait; a request after finish() is void.
  pthread_kill(signalThread.native_handle(), SIGUSR1);
  signalThread.join();

  Json::Value values(Json::objectValue);
  // The task's peak, before this report's own texts.
  values["peak_rss_kib"] = Json::Int64(peakResidentKib());
  values["key"] = toUtf8(std::any_cast<std::wstring>(task->getValue(TransferTask::VALUE_KEY)));
  values["peer"] = std::any_cast<std::string>(task->getValue(TransferTask::VALUE_PEER_DEVICE_ID));
  const auto files =
      std::any_cast<std::vector<TransferTask::FileState*>>(task->getValue(TransferTask::VALUE_FILES));
  values["finished_wall_ms"] = Json::Int64(finishedAt);
  // The driver's own threads are joined: what runs besides the threads the
  // process had at its start was left behind by the task.
  values["threads_at_start"] = Json::Int64(threadsAtStart);
  values["threads_left"] = Json::Int64(threadCount());
  printWithFiles("result " + std::to_string(finished) + " " +
                     (finished ? task->getDetailedStateName(finished) : "NONE") + " ",
                 values, files);
  task.reset();
  return exitStatus(finished);
}
