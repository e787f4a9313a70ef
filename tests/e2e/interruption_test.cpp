// Transfers that do not run straight through: the receiver killed and started
// again, a cancel on either side, the uploader killed; and a speed limit.
#include <string>

#include "EndToEnd.h"
#include "util/Json.h"

namespace QuorlenTest {
namespace {

namespace fs = std::filesystem;

// A file large enough to interrupt in its middle; the receiver that is to be
// interrupted takes it at this many bytes per second.
uint64_t interruptedFileBytes() { return std::min<uint64_t>(largeFileBytes(), 24000000); }
// Text, because it goes straight onto the driver's command line. At the cap of 24000000 bytes a
// whole transfer takes about six seconds, and the quarter mark comes after about one and a half,
// which leaves time to interrupt.
const char kSlow[] = "4000000";

struct InterruptedWay {
  const char* name;
  const char* mode;
  const char* directWay;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type; without it a failure would print the parameter as raw bytes.
void PrintTo(const InterruptedWay& way, std::ostream* out) { *out << way.name; }

const InterruptedWay kRelay{"relay", "upload", "uploader_passive"};
const InterruptedWay kUploaderPassive{"uploader_passive", "direct", "uploader_passive"};
const InterruptedWay kReceiverPassive{"receiver_passive", "direct", "receiver_passive"};

class Interruption : public EndToEnd {
 protected:
  // One large file, uploaded the given way; returns the key.
  std::string startLargeUpload(const InterruptedWay& way,
                               std::vector<std::string> options = {}) {
    configure(std::string(R"({"directWay":")") + way.directWay + R"("})");
    writeSeededFile(dir / "src/large.bin", interruptedFileBytes(), 21);
    options.insert(options.end(), {"--mode", way.mode});
    upload = startUpload({dir / "src/large.bin"}, options);
    return keyOf(*upload);
  }

  fs::path target() const { return dir / "dst/large.bin"; }
  // The name a file has in the receiving folder until it is complete; target() must not exist
  // before then.
  fs::path temporary() const { return dir / "dst/large.bin.tundrel"; }
  std::string sent() { return sha256OfFile(dir / "src/large.bin"); }

  // The body of the last mode step of that word on that side.
  Json::Value lastStep(const std::string& side, const std::string& state) {
    // Later matches overwrite earlier ones, and the value stays null when no step matches. Bodies
    // that don't parse are passed over. Steps of an earlier process count too unless the recorded
    // requests were deleted in between.
    Json::Value found;
    const Json::Value requests = standin.requests("/relay/" + side);
    for (const Json::Value& r : requests) {
      Json::Value body;
      if (Quorlen::jsonParse(r["body"].asString(), body) && body["state"].asString() == state)
        found = body;
    }
    return found;
  }

  std::unique_ptr<DriverProcess> upload;
};

class ResumeAfterKill : public Interruption,
                        public testing::WithParamInterface<InterruptedWay> {};

// Kills a slowed receiver after at least a quarter of the file, then starts another on the same
// key and folder while the upload keeps running. The size of the temporary file ties the halves
// together: the second receiver must report it, start from it and, through the relay, ask for the
// bytes after it.
TEST_P(ResumeAfterKill, TheNextDownloadContinuesFromTheTemporaryFile) {
  const std::string key = startLargeUpload(GetParam());
  ASSERT_FALSE(key.empty());
  auto first = startDownload(key, dir / "dst", {"--speed-limit", kSlow});
  ASSERT_TRUE(waitForBytes(*first, interruptedFileBytes() / 4)) << first->diagnostics();
  first->kill();

  // The killed receiver kept what it had, under the temporary name only.
  ASSERT_TRUE(fs::exists(temporary())) << first->diagnostics();
  // Read before the second download starts, because that one extends the file and finally renames
  // it.
  const uint64_t kept = fs::file_size(temporary());
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, interruptedFileBytes());
  EXPECT_FALSE(fs::exists(target()));

  // Drops the first receiver's requests, so that lastStep and the first recorded GET below can
  // only belong to the second receiver.
  standin.control("DELETE", "requests");
  // No speed limit this time, as nothing has to be caught in the middle.
  auto second = startDownload(key, dir / "dst");
  expectFinished(*second, "FINISHED_SUCCESS");
  expectFinished(*upload, "FINISHED_SUCCESS");
  EXPECT_EQ(sha256OfFile(target()), sent());
  EXPECT_FALSE(fs::exists(temporary()));

  // The second receiver told the server what it holds and went on from there.
  const Json::Value transfer = lastStep("recv", "transfer");
  ASSERT_EQ(transfer["file"].size(), 1u) << second->diagnostics();
  EXPECT_EQ(transfer["file"][0]["size"].asUInt64(), kept);
  const auto starts = second->eventsNamed("TRANSFERRING_RESUME");
  const auto newStarts = second->eventsNamed("TRANSFERRING_START_NEW_FILE");
  ASSERT_FALSE(newStarts.empty()) << second->diagnostics();
  // The first new-file event already counts the kept bytes as sent; a restart from the beginning
  // would show a smaller number here.
  EXPECT_EQ(newStarts.front().param["sent"].asUInt64(), kept);
  if (std::string(GetParam().name) == "relay") {
    const Json::Value gets = standin.requests("/relay/data/");
    ASSERT_FALSE(gets.empty());
    std::string range;
    // Each header is a pair of name and value. With 6000000 bytes kept, offsets 0 to 5999999 are
    // present, so the range must be "bytes=6000000-", open at its end.
    for (const Json::Value& h : gets[0]["headers"])
      if (h[0].asString() == "Range") range = h[1].asString();
    EXPECT_EQ(range, "bytes=" + std::to_string(kept) + "-");
  }
}

// The name function's result becomes part of the test name, so the names must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(DirectAndRelay, ResumeAfterKill,
                         testing::Values(kUploaderPassive, kRelay),
                         [](const testing::TestParamInfo<InterruptedWay>& info) {
                           return std::string(info.param.name);
                         });

// `uploaderCancels` picks the side that gets --cancel-at; the other side has to learn of the
// cancel from outside its own process.
struct CancelRow {
  const char* name;
  InterruptedWay way;
  bool uploaderCancels;
};
void PrintTo(const CancelRow& row, std::ostream* out) { *out << row.name; }

class CancelInTheMiddle : public Interruption, public testing::WithParamInterface<CancelRow> {};

// One side cancels itself at a quarter of the file, and both must finish as cancelled, not as
// failed.
TEST_P(CancelInTheMiddle, BothSidesEndCancelledAndNoFileIsHalfRenamed) {
  const CancelRow& row = GetParam();
  const std::string cancelAt = std::to_string(interruptedFileBytes() / 4);
  std::vector<std::string> uploadOptions;
  std::vector<std::string> downloadOptions = {"--speed-limit", kSlow};
  if (row.uploaderCancels) {
    // The uploader is slowed as well, so that its own progress passes the cancel mark while most
    // of the file is still to be sent.
    uploadOptions = {"--speed-limit", kSlow, "--cancel-at", cancelAt};
  } else {
    downloadOptions.insert(downloadOptions.end(), {"--cancel-at", cancelAt});
  }
  const std::string key = startLargeUpload(row.way, uploadOptions);
  ASSERT_FALSE(key.empty());
  auto download = startDownload(key, dir / "dst", downloadOptions);
  expectFinished(*download, "FINISHED_CANCEL", std::chrono::seconds(60));
  expectFinished(*upload, "FINISHED_CANCEL", std::chrono::seconds(60));
  EXPECT_FALSE(fs::exists(target())) << "an incomplete file took its final name";
  // An empty folder passes too: the temporary file may stay, but nothing else may.
  for (const auto& [name, hash] : hashTree(dir / "dst"))
    EXPECT_EQ(name, "large.bin.tundrel") << "only the temporary file may be left";
}

INSTANTIATE_TEST_SUITE_P(EitherSide, CancelInTheMiddle,
                         testing::Values(CancelRow{"uploader_relay", kRelay, true},
                                         CancelRow{"receiver_direct", kReceiverPassive, false}),
                         [](const testing::TestParamInfo<CancelRow>& info) {
                           return std::string(info.param.name);
                         });

// Unlike a cancel, a killed uploader cannot say goodbye, so the receiver must end with an error by
// itself and keep its partial file.
TEST_F(Interruption, TheReceiverGivesUpWhenTheUploaderIsKilled) {
  // A side whose peer never comes back is told so after two seconds.
  configure(R"({"holdMs":2000})");
  const std::string key = startLargeUpload(kUploaderPassive);
  ASSERT_FALSE(key.empty());
  auto download = startDownload(key, dir / "dst", {"--speed-limit", kSlow});
  ASSERT_TRUE(waitForBytes(*download, interruptedFileBytes() / 4)) << download->diagnostics();
  upload->kill();
  expectFinished(*download, "FINISHED_ERROR", std::chrono::seconds(90));
  ASSERT_TRUE(fs::exists(temporary()));
  // The bytes seen before the kill must still be on disk, hence at least the quarter waited for.
  EXPECT_GE(fs::file_size(temporary()), interruptedFileBytes() / 4);
  EXPECT_FALSE(fs::exists(target()));
}

// Five seconds' worth of data, 512000 bytes at 102400 bytes per second, makes short stalls and
// bursts weigh little in the average. Only the receiver is limited.
TEST_F(Interruption, ASpeedLimitIsHonoured) {
  const uint64_t limit = 102400, size = 5 * limit;
  configure(R"({"directWay":"uploader_passive"})");
  writeSeededFile(dir / "src/limited.bin", size, 31);
  upload = startUpload({dir / "src/limited.bin"}, {"--mode", "direct"});
  const std::string key = keyOf(*upload);
  ASSERT_FALSE(key.empty());
  auto download = startDownload(key, dir / "dst", {"--speed-limit", std::to_string(limit)});
  expectFinished(*download, "FINISHED_SUCCESS", std::chrono::seconds(60));
  expectFinished(*upload, "FINISHED_SUCCESS");
  EXPECT_EQ(sha256OfFile(dir / "dst/limited.bin"), sha256OfFile(dir / "src/limited.bin"));

  // Measured between the receiver's own events for the file, so that starting the processes and
  // connecting don't count as transfer time.
  const auto starts = download->eventsNamed("TRANSFERRING_START_NEW_FILE");
  const auto ends = download->eventsNamed("TRANSFERRING_END_FILE");
  ASSERT_EQ(starts.size(), 1u);
  ASSERT_EQ(ends.size(), 1u);
  const double seconds = (ends[0].ms - starts[0].ms) / 1000.0;
  const double rate = size / seconds;
  // The band of a fifth either way is 81920 to 122880 bytes per second, or roughly 6.25 down to
  // 4.17 seconds for this file.
  EXPECT_GT(rate, 0.8 * limit) << seconds << " s";
  EXPECT_LT(rate, 1.2 * limit) << seconds << " s";
}

// Faults on the receiver's road through the relay, injected by the stand-in;
// the key and its data are prepared there, so no uploader takes part.
struct FaultRow {
  const char* name;
  const char* config;  // merged into the stand-in's configuration
  const char* fault;   // a fault rule of the stand-in
  const char* finished;
  const char* lastRecvStep;  // the receiver's last mode step
};
// Puts the row's name in failure messages in place of the raw bytes of its pointers.
void PrintTo(const FaultRow& row, std::ostream* out) { *out << row.name; }

// `times` is how often a fault strikes, and it decides the outcome: two 503 answers leave the
// third try of a mode step to succeed. The drop after 300000 bytes falls inside the 1000000-byte
// file that the test prepares. The two refused_file rows use the same fault and differ only in
// noRetry. In refused_mode_step the refused transfer step is itself the last one the receiver
// sends.
const FaultRow kFaultRows[] = {
    // The request is tried again within itself.
    {"dropped_mid_file", "{}",
     R"({"method":"GET","path":"/relay/data/","prefix":true,"dropAfterBytes":300000,"times":1})",
     "FINISHED_SUCCESS", "complete"},
    // The pass fails; the next pass, three seconds later, succeeds.
    {"refused_file_retried", "{}",
     R"({"method":"GET","path":"/relay/data/","prefix":true,"status":500,"times":1})",
     "FINISHED_SUCCESS", "complete"},
    {"refused_file_no_retry", R"({"noRetry":true})",
     R"({"method":"GET","path":"/relay/data/","prefix":true,"status":500,"times":1})",
     "FINISHED_ERROR", "fail"},
    // A mode step is tried three times in all.
    {"busy_mode_step", "{}", R"({"path":"/relay/recv","state":"transfer","status":503,"times":2})",
     "FINISHED_SUCCESS", "complete"},
    {"refused_mode_step", "{}",
     R"({"path":"/relay/recv","state":"transfer","body":{"state":"fail"},"times":1})",
     "FINISHED_ERROR", "transfer"},
};

class FaultsOnTheRelay : public EndToEnd, public testing::WithParamInterface<FaultRow> {};

TEST_P(FaultsOnTheRelay, TheReceiverRecoversOrGivesUp) {
  const FaultRow& row = GetParam();
  const uint64_t size = 1000000;
  writeSeededFile(dir / "src/file.bin", size, 41);
  Json::Value record, file;
  record["mode"] = "upload";
  record["device_id"] = "dev-elsewhere";
  file["name"] = "file.bin";
  file["size"] = Json::UInt64(size);
  record["files"].append(file);
  const std::string key = standin.control("POST", "keys", record)["key"].asString();
  // The path contains the key, so the record has to be created first. Without this check a failed
  // store would look like a fault in the receiver.
  ASSERT_EQ(httpRequest("PUT", standin.baseUrl() + "_control/relay-data/" + key + "/0",
                        readFile(dir / "src/file.bin"))
                .status,
            200);
  configure(row.config);
  Json::Value fault;
  ASSERT_TRUE(Quorlen::jsonParse(row.fault, fault));
  // Must be in place before the receiver starts, or its first requests could slip past the fault.
  standin.control("POST", "faults", fault);

  auto download = startDownload(key, dir / "dst");
  expectFinished(*download, row.finished, std::chrono::seconds(60));
  // Steps are read in the order recorded, so the last one wins; it stays empty if the receiver
  // never stepped, and then matches no row.
  std::string last;
  const Json::Value steps = standin.requests("/relay/recv");
  for (const Json::Value& r : steps) {
    Json::Value body;
    ASSERT_TRUE(Quorlen::jsonParse(r["body"].asString(), body));
    last = body["state"].asString();
  }
  EXPECT_EQ(last, row.lastRecvStep) << download->diagnostics();
  // A rule is gone from the list once used up. One still listed means the receiver never met the
  // fault as often as planned, and a success would then prove nothing about recovery.
  EXPECT_TRUE(standin.control("GET", "faults").empty()) << "the fault never took effect";
  if (std::string(row.finished) == "FINISHED_SUCCESS") {
    EXPECT_EQ(sha256OfFile(dir / "dst/file.bin"), sha256OfFile(dir / "src/file.bin"));
  } else {
    // After a failure the final name must not exist; a leftover under another name is not checked
    // here.
    EXPECT_FALSE(fs::exists(dir / "dst/file.bin"));
  }
  // A refusal in the body of the answer must reach the host as one error event, not one for each
  // attempt.
  if (std::string(row.name) == "refused_mode_step") {
    EXPECT_EQ(download->eventsNamed("ERROR_FILE_BY_PEER").size(), 1u) << download->diagnostics();
  }
}

INSTANTIATE_TEST_SUITE_P(Table, FaultsOnTheRelay, testing::ValuesIn(kFaultRows),
                         [](const testing::TestParamInfo<FaultRow>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace QuorlenTest
