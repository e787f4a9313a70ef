// The device and key records and the picture exchanges.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "HttpPeer.h"
#include "LogCapture.h"
#include "ScriptedServer.h"
#include "TempDir.h"
#include "TinyProxy.h"
#include "task/DeviceInfo.h"
#include "task/KeyInfo.h"
#include "task/PictureTransfer.h"

using namespace Quorlen;
using namespace QuorlenTest;

namespace {

Json::Value parse(const std::string& text) {
  Json::Value value;
  // EXPECT is used because ASSERT cannot return from a function that yields a value. After a
  // failure the caller goes on with whatever was parsed.
  EXPECT_TRUE(Json::Reader().parse(text, value)) << text;
  return value;
}

std::vector<uint8_t> bytesOf(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

TEST(DeviceInfo, ReadsItsMembersWithDefaults) {
  DeviceInfo device;
  EXPECT_TRUE(device.readJson(parse(R"({"profile_name":"J\u00fcrg","device_name":"desk",
      "device_id":"d-1","os_type":"android","has_pushid":true,"profile_url":""})"),
                              true));
  EXPECT_EQ(device.profile_name, L"J\u00fcrg");
  EXPECT_EQ(device.device_name, "desk");
  EXPECT_EQ(device.device_id, "d-1");
  EXPECT_EQ(device.os_type, "android");
  EXPECT_TRUE(device.has_pushid);
  EXPECT_TRUE(device.picture.empty());

  DeviceInfo sparse;
  // The two wrongly typed members are treated differently: the number 7 becomes the text "7",
  // while the text "yes" is not converted and the flag keeps its default.
  EXPECT_FALSE(sparse.readJson(parse(R"({"device_id":7,"has_pushid":"yes"})"), false));
  EXPECT_EQ(sparse.device_id, "7");
  EXPECT_FALSE(sparse.has_pushid) << "a text is no boolean";
  EXPECT_EQ(sparse.profile_name, L"");
}

TEST(DeviceInfo, DownloadsThePictureOnlyWhenAsked) {
  ScriptedServer server;
  // The length is explicit because a NUL sits inside: 4 bytes, then "picture" with its NUL for 8,
  // then 5 make 17. The literal is split after \x00 because the b of "bytes" would otherwise be
  // read as a further hex digit.
  const std::string jpeg(
      "\xff\xd8\xff\xe0"
      "picture\x00"
      "bytes",
      17);
  server.always("/p.jpg", 200, jpeg);
  const Json::Value object = parse("{\"profile_url\":\"" + server.url("/p.jpg") + "\"}");

  DeviceInfo without;
  // With the flag false the address is still taken over, but no request goes out.
  without.readJson(object, false);
  EXPECT_EQ(without.profile_url, server.url("/p.jpg"));
  EXPECT_EQ(server.count("/p.jpg"), 0u);

  DeviceInfo with;
  with.readJson(object, true);
  EXPECT_EQ(with.picture, bytesOf(jpeg));
  EXPECT_EQ(server.count("/p.jpg"), 1u);

  // A second standing reply for the same path takes the place of the first, so the next download
  // meets a 404.
  server.always("/p.jpg", 404, "not here");
  DeviceInfo failed;
  failed.readJson(object, true);
  // The body of the error reply must not end up as the picture.
  EXPECT_TRUE(failed.picture.empty());
}

TEST(KeyInfo, ReadsItsMembersAndTheModeWords) {
  struct Case {
    const char* mode;
    int expected;
  };
  // The mode strings carry their own JSON quotes, so "1" in this table is a number and "null" a
  // real null. The match is exact: "Direct" with a capital gives 0, like the values that are not
  // text.
  const Case cases[] = {{"\"direct\"", 1}, {"\"upload\"", 2}, {"\"hybrid\"", 3},
                        {"\"Direct\"", 0}, {"1", 0},          {"null", 0}};
  for (const Case& c : cases) {
    KeyInfo key;
    key.readJson(parse(std::string(R"({"mode":)") + c.mode + "}"), {});
    EXPECT_EQ(key.mode, c.expected) << c.mode;
  }
  KeyInfo kept;
  // Starting from 2 rather than from the default makes a reset to 0 visible.
  kept.mode = 2;
  kept.readJson(parse(R"({"mode":"other"})"), {});
  EXPECT_EQ(kept.mode, 2) << "an unknown word leaves the mode as it was";

  KeyInfo key;
  // The size 5000000000 lies above 4294967295, so it survives only if every step from the parser
  // to the member is wider than 32 bits.
  key.readJson(parse(R"({"key":"K\u00e9y1","created_time":1500000000,"expires_time":1500086400,
      "device_id":"d-2","file_number":4,"file_size":5000000000,"thumbnail_url":"http://t/1"})"),
               {});
  EXPECT_EQ(key.key, L"K\u00e9y1");
  EXPECT_EQ(key.created_time, 1500000000);
  EXPECT_EQ(key.expires_time, 1500086400);
  EXPECT_EQ(key.device_id, "d-2");
  EXPECT_EQ(key.file_number, 4);
  EXPECT_EQ(key.file_size, 5000000000u);
  EXPECT_EQ(key.thumbnail_url, "http://t/1");
  EXPECT_TRUE(key.uploaded) << "absent means uploaded";
  EXPECT_TRUE(key.files.empty());

  KeyInfo notUploaded;
  notUploaded.readJson(parse(R"({"uploaded":false})"), {});
  EXPECT_FALSE(notUploaded.uploaded);
}

TEST(KeyInfo, FileListReplacesTheFigures) {
  const std::vector<ModeFileEntry> files = {
      {L"a.txt", 10, 1}, {L"dir/b.bin", 20, 2}, {L"c", 30, 3}};
  KeyInfo key;
  // The object claims 9 files and 999 bytes, but the list holds three entries of 10, 20 and 30
  // bytes. The result must be 3 and 60, so the list wins over the object.
  key.readJson(parse(R"({"file_number":9,"file_size":999})"), files);
  EXPECT_EQ(key.file_number, 3);
  EXPECT_EQ(key.file_size, 60u);
  ASSERT_EQ(key.files.size(), 3u);
  EXPECT_EQ(key.files[1].name, L"dir/b.bin");
  EXPECT_EQ(key.files[2].time, 3u);
}

TEST(Pictures, DownloadKeepsTheBytesOfA200Only) {
  ScriptedServer server;
  std::string big(300000, '\0');
  // Since 7 is odd, i * 7 runs through all 256 byte values before it repeats. The body therefore
  // holds NULs and bytes above 127, which text handling would damage.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  server.always("/big", 200, big);
  server.always("/missing", 404, "<html>missing</html>");
  Reply moved;
  moved.status = 302;
  moved.headers.emplace_back("Location", server.url("/big"));
  server.always("/moved", moved);

  LogCapture logs;
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(downloadPicture(server.url("/big"), bytes));
  EXPECT_EQ(bytes, bytesOf(big));
  EXPECT_EQ(logs.linesStartingWith("responseCode: 200\n").size(), 1u);

  // The buffer starts with foreign bytes, so a download that appended to it would fail the
  // comparison.
  bytes = {1, 2, 3};
  EXPECT_TRUE(downloadPicture(server.url("/moved"), bytes)) << "redirects are followed";
  EXPECT_EQ(bytes, bytesOf(big)) << "nothing of what the buffer held before";

  bytes.clear();
  EXPECT_FALSE(downloadPicture(server.url("/missing"), bytes));
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(logs.linesStartingWith("responseCode: 404\n").size(), 1u);

  // Nothing listens on the free port, so the connection itself fails and the logged status is 0.
  // The count of one failure line covers the whole capture, which also shows that the 404 above
  // was not logged as a failed download.
  EXPECT_FALSE(
      downloadPicture("http://127.0.0.1:" + std::to_string(freeLoopbackPort()) + "/x", bytes));
  EXPECT_EQ(logs.linesStartingWith("download picture failed: ").size(), 1u);
  EXPECT_EQ(logs.linesStartingWith("responseCode: 0\n").size(), 1u);
}

TEST(Pictures, ALongerPictureThanTheBoundIsRefused) {
  // The bound is 16 MiB; a body without end must be refused as well.
  constexpr uint64_t kBound = 16u << 20;
  // The first two rows sit on either side of the limit: 16777216 bytes are kept and 16777217 are
  // refused. The last row never reaches an end, so the refusal has to happen while data is still
  // coming in.
  struct Case {
    const char* path;
    uint64_t bytes;
    bool kept;
  } cases[] = {
      {"/at-bound", kBound, true},
      {"/over-bound", kBound + 1, false},
      {"/endless", Reply::kEndless, false},
  };
  ScriptedServer server;
  for (const Case& c : cases) {
    Reply reply;
    reply.fill = "0123456789abcdef";
    reply.fillBytes = c.bytes;
    server.always(c.path, reply);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The three bytes put in beforehand must be gone after a refusal too: the size expected then
    // is 0, not 3 and not the part received so far.
    std::vector<uint8_t> bytes = {1, 2, 3};
    EXPECT_EQ(downloadPicture(server.url(c.path), bytes), c.kept);
    EXPECT_EQ(bytes.size(), c.kept ? c.bytes : 0u);
  }
}

TEST(Pictures, UploadPutsExactlyTheBytes) {
  ScriptedServer server;
  server.always("/me.jpg", 200, "");
  server.always("/refused", 403, "");
  std::string picture(100000, '\0');
  // 251 is prime, so the pattern never lines up with blocks whose size is a power of two. A block
  // sent twice or in the wrong place would change the body.
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<char>(i % 251);

  EXPECT_TRUE(uploadPicture(server.url("/me.jpg"), bytesOf(picture)));
  RecordedRequest sent = server.requests().back();
  EXPECT_EQ(sent.method, "PUT");
  EXPECT_EQ(sent.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(sent.header("Content-Length"), "100000");
  EXPECT_EQ(sent.body, picture);
  EXPECT_FALSE(sent.hasHeader("Authorization"));

  // An empty picture is still sent: a PUT with a stated length of 0, not a skipped request.
  EXPECT_TRUE(uploadPicture(server.url("/me.jpg"), {}));
  sent = server.requests().back();
  EXPECT_EQ(sent.method, "PUT");
  EXPECT_EQ(sent.header("Content-Length"), "0");
  EXPECT_EQ(sent.body, "");

  LogCapture logs;
  // The 403 and the failed connection both return false, but together they leave a single failure
  // line: a refusal by the server is not logged as one.
  EXPECT_FALSE(uploadPicture(server.url("/refused"), bytesOf("x")));
  EXPECT_FALSE(
      uploadPicture("http://127.0.0.1:" + std::to_string(freeLoopbackPort()) + "/x", bytesOf("x")));
  EXPECT_EQ(logs.linesStartingWith("upload picture failed: ").size(), 1u);
}

// Picture URLs come from the server's replies: a local file is neither read
// nor written through them, not even by a redirect.
TEST(Pictures, OnlyWebAddressesAreUsed) {
  QuorlenTest::TempDir dir;
  const std::string precious = "keep me as I am";
  QuorlenTest::writeFile(dir / "precious", precious);
  const std::string fileUrl = "file://" + (dir / "precious").string();
  ScriptedServer server;
  Reply toFile;
  // The first address is a web address and passes; the target of the redirect has to be checked as
  // well.
  toFile.status = 302;
  toFile.headers.emplace_back("Location", fileUrl);
  server.always("/to-file", toFile);

  std::vector<uint8_t> bytes;
  EXPECT_FALSE(downloadPicture(fileUrl, bytes));
  EXPECT_TRUE(bytes.empty());
  EXPECT_FALSE(downloadPicture(server.url("/to-file"), bytes));
  EXPECT_TRUE(bytes.empty());
  EXPECT_FALSE(uploadPicture(fileUrl, bytesOf("overwritten")));
  EXPECT_EQ(QuorlenTest::readFile(dir / "precious"), precious);
}

// The reply to a picture upload is of no interest, whatever its size: a
// server that answers with a body of 256 MiB must not have it kept.
TEST(Pictures, UploadKeepsNothingOfTheReply) {
  constexpr size_t kReplyBytes = size_t{256} << 20;
  int port = 0;
  const int listener = listenOnLoopback(port);
  ASSERT_GE(listener, 0);
  // A bare socket is used because the peer shares its process with the client whose memory is
  // measured. It holds one block of 64 KiB at a time, so the long reply adds next to nothing on
  // this side.
  std::thread peer([listener] {
    const int connection = ::accept(listener, nullptr, nullptr);
    if (connection < 0) return;
    // The head and the one-byte body, then the long reply.
    std::string request;
    char c;
    // Reading stops once the blank line is followed by the x that is the whole upload body.
    // Reading one byte at a time means nothing beyond it is awaited.
    while (request.find("\r\n\r\nx") == std::string::npos && ::recv(connection, &c, 1, 0) == 1)
      request += c;
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kReplyBytes) + "\r\n\r\n";
    ::send(connection, head.data(), head.size(), MSG_NOSIGNAL);
    const std::string block(65536, 'r');
    // The full reply takes 4096 blocks. If the client hangs up sooner, send fails and the loop
    // ends; MSG_NOSIGNAL keeps that from raising SIGPIPE and killing the test process.
    for (size_t sent = 0; sent < kReplyBytes; sent += block.size())
      if (::send(connection, block.data(), block.size(), MSG_NOSIGNAL) <= 0) break;
    ::close(connection);
  });
  // ru_maxrss is a high-water mark that never falls, given in KiB on Linux. Only its growth across
  // the upload says anything, since earlier tests have already raised it.
  const auto peakKiB = [] {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
  };
  const long before = peakKiB();
  EXPECT_TRUE(uploadPicture("http://127.0.0.1:" + std::to_string(port) + "/p", bytesOf("x")));
  // The limit is 64 MiB, a quarter of the reply: room for ordinary buffers, but not for a kept
  // body.
  EXPECT_LT(peakKiB() - before, 64 * 1024) << "KiB more at the peak";
  peer.join();
  ::close(listener);
}

TEST(Pictures, CancelAbortsADownloadInFlight) {
  ScriptedServer server;
  Reply slow = Reply::json(200, "late");
  slow.delayMs = 20000;
  server.always("/slow", slow);
  std::atomic<bool> canceled{false};
  // Waiting for the request to arrive makes sure that the flag is set while the download is under
  // way, not before it starts.
  std::thread canceller([&] {
    server.waitForRequests(1, std::chrono::seconds(5));
    canceled = true;
  });
  std::vector<uint8_t> bytes;
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(downloadPicture(server.url("/slow"), bytes, &canceled));
  // The reply is held back for 20 seconds, so returning within 10 proves that the flag ended the
  // wait.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
  canceller.join();
}

}  // namespace
