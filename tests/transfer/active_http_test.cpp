// ActiveHttp against real HTTP on 127.0.0.1: a scripted server that records
// what the transport sent and answers as each case says.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <regex>
#include <thread>

#include "ScriptedServer.h"
#include "ServerTestKit.h"
#include "TempDir.h"
#include "TinyProxy.h"
#include "transfer/ActiveHttp.h"

using namespace Quorlen;
using namespace QuorlenTest;
using QuorlenTest::TempDir;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

Reply bytesReply(int status, const std::string& body,
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
  Reply r;
  r.status = status;
  r.body = body;
  r.headers = std::move(headers);
  return r;
}

class ActiveHttpTest : public DescriptorCheck {
 protected:
  ActiveHttpTest() { transport.eventHandler = events.handler(); }

  std::vector<std::string> failureLines() const {
    return log.linesStartingWith("file transfer failed");
  }

  LogCapture log;
  ScriptedServer server;
  TempDir dir;
  EventRecorder events;
  ActiveHttp transport;
};

TEST_F(ActiveHttpTest, DownloadFromTheStartSendsNoRange) {
  const std::string bytes = patternBytes(300000);
  server.reply("/f", bytesReply(200, bytes));
  const std::string url = server.url("/f");
  MemoryTarget target(0);
  ASSERT_TRUE(transport.download(url, bytes.size(), target.writer(), 0));
  EXPECT_EQ(target.bytes(), bytes);

  ASSERT_EQ(server.requests().size(), 1u);
  const RecordedRequest request = server.requests()[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.header("User-Agent"), "quorlen/1.0");
  EXPECT_FALSE(request.hasHeader("Range"));
  EXPECT_FALSE(transport.hasConnectionError());
  EXPECT_FALSE(transport.hasFileError());

  // One start, progress that only grows and ends at the total, one end.
  const auto all = events.events();
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all.front(), (RecordedEvent{url, 0, bytes.size(), Transfer::EVENT_START}));
  EXPECT_EQ(all.back(), (RecordedEvent{url, bytes.size(), bytes.size(), Transfer::EVENT_END}));
  const auto progress = events.ofType(Transfer::EVENT_PROGRESS);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front().done, 0u) << "the first report is the start";
  EXPECT_EQ(progress.back().done, bytes.size());
  for (size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i].done, progress[i - 1].done);
  EXPECT_TRUE(failureLines().empty());
}

// A resumed download asks for the rest; 200 and 206 both count when exactly
// the rest arrived.
TEST_F(ActiveHttpTest, ResumedDownloadAsksForTheRest) {
  const std::string bytes = patternBytes(5000);
  const std::string rest = bytes.substr(1000);
  struct Row {
    const char* name;
    Reply reply;
    bool ok;
  };
  const Row rows[] = {
      {"206 with the rest", bytesReply(206, rest, {{"Content-Range", "bytes 1000-4999/5000"}}),
       true},
      {"200 with the rest", bytesReply(200, rest), true},
      {"206 short of the end", bytesReply(206, rest.substr(0, 3000)), false},
      {"206 past the end", bytesReply(206, rest + "xyz"), false},
      {"416", bytesReply(416, ""), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server.clearRequests();
    server.reply("/f", row.reply);
    MemoryTarget target(1000);
    EXPECT_EQ(transport.download(server.url("/f"), 5000, target.writer(), 1000), row.ok);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("Range"), "bytes=1000-");
    if (row.ok) {
      EXPECT_EQ(target.bytes().substr(1000), rest);
      EXPECT_EQ(target.offsets().front(), 1000u) << "the rest lands at the resume point";
    }
  }
}

TEST_F(ActiveHttpTest, UploadSendsTheRange) {
  const std::string bytes = patternBytes(5000);
  struct Row {
    uint64_t start;
    int status;
    bool ok;
    const char* contentRange;  // null: none
  };
  const Row rows[] = {
      {1000, 200, true, "bytes 1000-4999/5000"},
      {0, 200, true, nullptr},
      {0, 201, false, nullptr},
      {0, 500, false, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "start " << row.start << ", status " << row.status);
    server.clearRequests();
    server.reply("/put", row.status, "");
    MemorySource source(bytes);
    EXPECT_EQ(transport.upload(source.reader(), row.start, bytes.size(), server.url("/put")),
              row.ok);
    ASSERT_EQ(server.requests().size(), 1u) << "no status but 404 is retried";
    const RecordedRequest request = server.requests()[0];
    EXPECT_EQ(request.method, "PUT");
    EXPECT_EQ(request.header("User-Agent"), "quorlen/1.0");
    EXPECT_EQ(request.body, bytes.substr(row.start));
    EXPECT_EQ(request.header("Content-Length"), std::to_string(bytes.size() - row.start));
    if (row.contentRange)
      EXPECT_EQ(request.header("Content-Range"), row.contentRange);
    else
      EXPECT_FALSE(request.hasHeader("Content-Range"));
    EXPECT_EQ(source.offsets().front(), row.start);
  }
  EXPECT_TRUE(failureLines().empty());
}

// A peer that publishes the file 2.5 s after the first attempt: five short
// pauses, then long ones; the eighth attempt (at about 3 s) gets the file.
TEST_F(ActiveHttpTest, NotFoundIsRetriedWithThePausePattern) {
  const std::string bytes = patternBytes(1000);
  std::mutex mutex;
  std::optional<Clock::time_point> first;
  server.handle("/late", [&](const RecordedRequest& request) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!first) first = request.received;
    return secondsBetween(*first, request.received) < 2.5 ? bytesReply(404, "Not Found")
                                                          : bytesReply(200, bytes);
  });
  MemoryTarget target(0);
  EXPECT_TRUE(transport.download(server.url("/late"), bytes.size(), target.writer(), 0));
  EXPECT_EQ(target.bytes(), bytes);
  EXPECT_EQ(target.offsets(), std::vector<uint64_t>{0}) << "no error page reached the writer";

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 8u);
  const double expected[] = {0, 0.2, 0.4, 0.6, 0.8, 1.0, 2.0, 3.0};
  for (size_t i = 1; i < requests.size(); ++i) {
    const double at = secondsBetween(requests[0].received, requests[i].received);
    EXPECT_GE(at, expected[i] - 0.01) << "attempt " << i;
    EXPECT_LT(at, expected[i] + 0.15 * i) << "attempt " << i;
  }
  EXPECT_TRUE(failureLines().empty()) << "a 404 is no library failure";
  // The start, the (single) report of the start, the data, the end.
  const auto all = events.events();
  EXPECT_EQ(all.front().type, Transfer::EVENT_START);
  EXPECT_EQ(all.back(), (RecordedEvent{server.url("/late"), 1000, 1000, Transfer::EVENT_END}));
  EXPECT_EQ(events.ofType(Transfer::EVENT_START).size(), 1u);
  EXPECT_EQ(events.ofType(Transfer::EVENT_END).size(), 1u);
}

}  // namespace
