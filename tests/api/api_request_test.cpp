// ServerInfo::request and the request layer of BaseTask against the scripted
// server: what goes on the wire, what comes back, and what is logged.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include "ApiTestTasks.h"
#include "LogCapture.h"
#include "ScriptedServer.h"
#include "TempDir.h"
#include "TinyProxy.h"
#include "env/BaseInfo.h"
#include "task/AuthToken.h"
#include "task/LogMask.h"
#include "task/ServerInfo.h"
#include "util/Base64.h"

using namespace Quorlen;
using namespace QuorlenTest;
using namespace std::chrono_literals;

namespace {

// The headers that the engine sets itself, in the order they arrived.
std::vector<std::string> engineHeaders(const RecordedRequest& request) {
  // Headers that the HTTP library adds, such as Host, are left out, so the order check does not
  // depend on them. rfind with position 0 is a prefix test.
  std::vector<std::string> out;
  for (const std::string& name : request.headerNames())
    if (name == "User-Agent" || name == "Content-Type" || name == "Quorlen-Key" ||
        name == "Authorization" || name.rfind("X-", 0) == 0)
      out.push_back(name);
  return out;
}

// The extra headers are given as X-Second, X-First but arrive sorted by name, after the engine's
// own. The token has both an access token and device credentials, so the test also settles which
// of them is used.
TEST(ServerInfoRequest, SendsItsHeadersInOrder) {
  ScriptedServer server;
  server.always("/api/v1/thing", 200, R"({"ok":true})");
  AuthToken token;
  token.setDevice("device-1", "device-pw");
  token.setAccessToken("access-1");
  ServerInfo info;
  info.apiKey = "api-key-1";
  info.authToken = &token;
  info.extraHeaders = {{"X-Second", "2"}, {"X-First", "1"}};
  Json::Value body;
  Json::Value reply;
  ASSERT_EQ(info.request(server.url("/api/v1/thing"), body, reply, false), 200);
  EXPECT_TRUE(reply["ok"].asBool());

  const RecordedRequest sent = server.requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(engineHeaders(sent),
            (std::vector<std::string>{"User-Agent", "Content-Type", "Quorlen-Key", "Authorization",
                                      "X-First", "X-Second"}));
  EXPECT_EQ(sent.header("User-Agent"), "quorlen/1.0");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.header("Quorlen-Key"), "api-key-1");
  EXPECT_EQ(sent.header("Authorization"), "Bearer access-1");  // Bearer over Basic
  EXPECT_EQ(sent.header("X-First"), "1");
  EXPECT_EQ(sent.header("X-Second"), "2");
}

// An access token wins over device credentials, and Basic needs both the id and the password:
// "dev" with an empty password sends no header at all. The log slot shows "***" for a token but
// the plain device id for Basic, and it is empty when nothing is sent.
TEST(ServerInfoRequest, AuthorisationFollowsTheRecord) {
  struct Case {
    bool record;
    const char* accessToken;
    const char* deviceId;
    const char* devicePassword;
    std::string header;  // empty: no Authorization header
    const char* slot;    // the credential slot of the [REQ] line
  };
  const Case cases[] = {
      {true, "tok", "dev", "pw", "Bearer tok", "***"},
      {true, "tok", "", "", "Bearer tok", "***"},
      {true, "", "dev", "pw", "Basic " + base64Encode(std::string("dev:pw")), "dev"},
      {true, "", "dev", "", "", ""},
      {true, "", "", "pw", "", ""},
      {true, "", "", "", "", ""},
      {false, "", "", "", "", ""},
  };
  ScriptedServer server;
  server.always("/a", 200, "{}");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("token '") + c.accessToken + "' id '" + c.deviceId + "' pw '" +
                 c.devicePassword + "'" + (c.record ? "" : " no record"));
    // Forgets the previous case's request, so that at(0) below is the one made by this case.
    server.clearRequests();
    AuthToken token;
    token.setDevice(c.deviceId, c.devicePassword);
    token.setAccessToken(c.accessToken);
    ServerInfo info;
    if (c.record) info.authToken = &token;
    LogCapture logs;
    Json::Value body;
    Json::Value reply;
    ASSERT_EQ(info.request(server.url("/a"), body, reply, false), 200);
    const RecordedRequest sent = server.requests().at(0);
    EXPECT_EQ(sent.hasHeader("Authorization"), !c.header.empty());
    EXPECT_EQ(sent.header("Authorization"), c.header);
    EXPECT_FALSE(sent.hasHeader("Quorlen-Key")) << "no API key, no header";
    const auto lines = logs.linesStartingWith("[REQ]");
    ASSERT_EQ(lines.size(), 1u);
    // Nothing follows the arrow but the line end: the body is a null value and no task time is
    // set, so there is no text to log.
    EXPECT_EQ(lines[0], "[REQ] " + server.url("/a") + " [" + c.slot + "] => \n");
  }
}

TEST(ServerInfoRequest, BodyCarriesTheTaskTimeAndStaysEmptyWithoutMembers) {
  ScriptedServer server;
  server.always("/b", 200, "{}");
  ServerInfo info;
  Json::Value reply;

  // A null value is sent as zero bytes and not as the text "null", still as a POST with an
  // explicit length of 0.
  Json::Value empty;
  ASSERT_EQ(info.request(server.url("/b"), empty, reply, false), 200);
  RecordedRequest sent = server.requests().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.body, "");
  EXPECT_EQ(sent.header("Content-Length"), "0");

  // A task time alone is enough to give the null body a member. The number needs more than 32
  // bits, so the checks below also show that it is stored as an unsigned 64-bit value and not cut
  // or turned into a double.
  info.taskTime = 1700000000123;
  Json::Value timed;
  ASSERT_EQ(info.request(server.url("/b"), timed, reply, false), 200);
  EXPECT_EQ(server.requests().back().body, "{\"task_time\":1700000000123}\n");
  EXPECT_EQ(timed["task_time"].asUInt64(), 1700000000123u) << "the caller's body keeps it";
  EXPECT_TRUE(timed["task_time"].isUInt64());

  Json::Value withMember;
  withMember["key"] = "abc";
  ASSERT_EQ(info.request(server.url("/b"), withMember, reply, false), 200);
  const Json::Value sentJson = server.requests().back().json();
  EXPECT_EQ(sentJson["key"].asString(), "abc");
  EXPECT_EQ(sentJson["task_time"].asUInt64(), 1700000000123u);

  // A GET sends no body at all, but its text is still logged.
  LogCapture logs;
  Json::Value getBody;
  getBody["shown"] = 1;
  ASSERT_EQ(info.request(server.url("/b"), getBody, reply, true), 200);
  sent = server.requests().back();
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.body, "");
  EXPECT_NE(logs.all().find("\"shown\":1"), std::string::npos);
}

// The negative results are kept apart here: -1 is a transfer that did not complete, -2 a success
// status whose body is not JSON, and -3 any 407. Other error statuses come back as they are even
// when the body is HTML, so 404 with "<html>" gives 404 while 200 with the same body gives -2.
TEST(ServerInfoRequest, ResultCodes) {
  struct Case {
    const char* what;
    Reply reply;
    int result;
    bool replyKept;  // the caller's reply value untouched
  };
  // The body is 4002 bytes long and is cut after 100, so the status 200 has already arrived when
  // the transfer fails. The result must still be -1.
  Reply broken = Reply::json(200, std::string(4000, ' ') + "{}");
  broken.breakAfter = 100;
  const Case cases[] = {
      {"200 with JSON", Reply::json(200, R"({"n":7})"), 200, false},
      {"200 without body", Reply::json(200, ""), 200, true},
      {"204 without body", Reply::json(204, ""), 204, true},
      {"200 with HTML", Reply::json(200, "<html>"), -2, true},
      {"201 with HTML", Reply::json(201, "<html>"), -2, true},
      {"404 with HTML", Reply::json(404, "<html>"), 404, true},
      {"500 with JSON", Reply::json(500, R"({"n":7})"), 500, false},
      {"407 with JSON", Reply::json(407, R"({"n":7})"), -3, false},
      {"407 without body", Reply::json(407, ""), -3, true},
      {"200 with comments", Reply::json(200, "/* c */ {\"n\":7}"), 200, false},
      {"dropped connection", Reply::dropped(), -1, true},
      {"body broken off", broken, -1, true},
  };
  ScriptedServer server;
  for (const Case& c : cases) {
    server.reply("/r", c.reply);
    ServerInfo info;
    Json::Value body;
    Json::Value reply;
    // A marker that survives only if request() leaves the caller's value alone. A parsed reply has
    // to replace the value as a whole, not merge into it.
    reply["kept"] = true;
    EXPECT_EQ(info.request(server.url("/r"), body, reply, false), c.result) << c.what;
    if (c.replyKept) {
      EXPECT_TRUE(reply["kept"].asBool()) << c.what;
    } else {
      EXPECT_EQ(reply["n"].asInt(), 7) << c.what;
      EXPECT_FALSE(reply.isMember("kept")) << c.what;
    }
    // Ties the two error reports together: a curl code other than 0 goes with -1 alone, so -2 and
    // -3 stand for exchanges that curl itself completed.
    EXPECT_EQ(info.lastCurlCode == 0, c.result != -1) << c.what;
  }
}

// JsonCpp throws when its nesting limit is passed, and 100000 open brackets are far beyond it. The
// exception must not leave request(): the reply counts as unparsable, which gives -2 for status
// 200 and leaves 404 as it is.
TEST(ServerInfoRequest, DeeplyNestedReplyIsAProtocolError) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  ScriptedServer server;
  for (const bool logged : {false, true}) {
    SCOPED_TRACE(logged ? "with a log hook" : "without a log hook");
    // With a capture in place the reply text also goes through the masking for the log, so the
    // same nesting is tried on that path too. The optional lets one loop body serve both variants.
    std::optional<LogCapture> logs;
    if (logged) logs.emplace();
    for (const auto& [status, result] : {std::pair{200, -2}, std::pair{404, 404}}) {
      server.reply("/deep", Reply::json(status, deep));
      ServerInfo info;
      Json::Value body;
      Json::Value reply;
      reply["kept"] = true;
      int got = 0;
      EXPECT_NO_THROW(got = info.request(server.url("/deep"), body, reply, false));
      EXPECT_EQ(got, result);
      EXPECT_TRUE(reply["kept"].asBool());
    }
    if (logged) {
      // One line for each of the two statuses: a reply that cannot be parsed is still logged.
      EXPECT_EQ(logs->linesStartingWith("[RES]").size(), 2u);
    }
  }
}

TEST(ServerInfoRequest, NoServerIsANetworkFailure) {
  // Nothing is expected to listen on this port, so the connection is refused at once and no
  // time-out is needed.
  const int port = freeLoopbackPort();
  ServerInfo info;
  LogCapture logs;
  Json::Value body;
  Json::Value reply;
  EXPECT_EQ(info.request("http://127.0.0.1:" + std::to_string(port) + "/x", body, reply, false),
            -1);
  EXPECT_EQ(info.lastCurlCode, 7);  // could not connect
  EXPECT_EQ(logs.linesStartingWith("server failed: ").size(), 1u) << logs.all();
  // A reply line would need a status, and none was received; the failure has its own line instead.
  EXPECT_TRUE(logs.linesStartingWith("[RES]").empty());
}

// A URL that a server handed over may name any scheme: only the web's are spoken.
TEST(ServerInfoRequest, OtherSchemesAreNeverSpoken) {
  TempDir dir;
  // The file holds valid JSON, so if the file scheme were spoken the reply would be filled. That
  // makes the isNull check below meaningful.
  writeFile(dir / "reply.json", R"({"state":"query","file":[{"name":"secret","size":1}]})");
  const std::string fileUrl = "file://" + (dir / "reply.json").string();
  // With no server on the port, a scheme that was tried would fail with code 7, could not connect.
  // Code 1 shows that curl refused the scheme before opening a connection.
  const std::string port = std::to_string(freeLoopbackPort());
  const std::string others[] = {fileUrl, "gopher://127.0.0.1:" + port + "/_x",
                                "ftp://127.0.0.1:" + port + "/x", "dict://127.0.0.1:" + port};
  for (const std::string& url : others) {
    SCOPED_TRACE(url);
    ServerInfo info;
    info.timeout = 5;
    Json::Value body;
    Json::Value reply;
    EXPECT_EQ(info.request(url, body, reply, false), -1);
    EXPECT_EQ(info.lastCurlCode, 1);  // unsupported protocol
    EXPECT_TRUE(reply.isNull());
  }
}

// The server holds its reply for 10 seconds and the limit is 1 second. Ending in under 8 seconds
// leaves room for a slow machine and still proves that the reply was not waited for. Code 28 is
// curl's time-out.
TEST(ServerInfoRequest, TimeOutLimitsTheWholeExchange) {
  ScriptedServer server;
  Reply slow = Reply::json(200, "{}");
  slow.delayMs = 10000;
  server.always("/slow", slow);
  ServerInfo info;
  info.timeout = 1;
  Json::Value body;
  Json::Value reply;
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(info.request(server.url("/slow"), body, reply, false), -1);
  EXPECT_EQ(info.lastCurlCode, 28);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 8s);
}

TEST(ServerInfoRequest, CancelAbortsAnExchangeInFlight) {
  ScriptedServer server;
  Reply slow = Reply::json(200, "{}");
  slow.delayMs = 20000;
  server.always("/slow", slow);
  ServerInfo info;
  // Waiting until the server has the request puts the cancel after the start of request(), which
  // clears the flag. An earlier cancel would be wiped out and the exchange would run its full 20
  // seconds.
  std::thread canceller([&] {
    server.waitForRequests(1, 5s);
    info.cancel();
  });
  Json::Value body;
  Json::Value reply;
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(info.request(server.url("/slow"), body, reply, false), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  EXPECT_EQ(info.lastCurlCode, 42);  // aborted by callback
  canceller.join();

  // The flag is cleared when the next exchange begins.
  server.always("/fast", 200, "{}");
  EXPECT_EQ(info.request(server.url("/fast"), body, reply, false), 200);
}

// Covers the gap that cancel() alone leaves: request() clears its own flag at the start, so a
// cancel made just before would vanish. ownerCanceled is a flag that request() only reads through
// a pointer, and it has to stop the exchange well before the 20-second reply.
TEST(ServerInfoRequest, OwnersCancelIsNotLostWhenItComesBeforeTheExchange) {
  ScriptedServer server;
  Reply slow = Reply::json(200, "{}");
  slow.delayMs = 20000;
  server.always("/slow", slow);
  std::atomic<bool> ownerCanceled{true};
  ServerInfo info;
  info.ownerCanceled = &ownerCanceled;
  info.cancel();  // cleared by request() as it begins; the owner's flag still holds
  Json::Value body;
  Json::Value reply;
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(info.request(server.url("/slow"), body, reply, false), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
}

// A header value that would end its line (CR, LF) or cut it short (NUL)
// comes from a server as often as not (a token, a key): the request is
// refused whole and nothing reaches the server; other values go as they are.
TEST(ServerInfoRequest, HeaderValuesThatWouldBreakTheirLineAreNeverSent) {
  struct Case {
    const char* what;
    std::string apiKey;
    std::string accessToken;
    std::map<std::string, std::string> extra;
    bool sent;
  };
  // The length is given because a plain C string would end at the NUL and leave just "tok". It
  // counts 3 characters, the NUL and the 13 of "X-Injected: 1", 17 in all.
  const std::string nul("tok\0X-Injected: 1", 17);
  // The values come in by each route into the header block: the extra headers, their names, the
  // API key and the access token. The case with a good header A before a bad B shows that one bad
  // value refuses the whole request. The last case keeps the check from growing too strict: a tab,
  // quotes and UTF-8 must pass unchanged.
  const Case cases[] = {
      {"CR LF in an extra header", "", "", {{"Uid", "u\r\nX-Injected: 1"}}, false},
      {"LF alone", "", "", {{"Access-Token", "a\nX-Injected: 1"}}, false},
      {"CR alone", "", "", {{"Refresh-Token", "r\rX-Injected: 1"}}, false},
      {"NUL", "", "", {{"Authorization", nul}}, false},
      {"CR LF in a header name", "", "", {{"X-A\r\nX-Injected", "1"}}, false},
      {"CR LF in the API key", "key\r\nX-Injected: 1", "", {}, false},
      {"CR LF in the access token", "", "tok\r\nX-Injected: 1", {}, false},
      {"line break after a safe header", "", "", {{"A", "fine"}, {"B", "x\r\n"}}, false},
      {"tab, quotes and UTF-8", "key", "tok", {{"Uid", "a\tb \"\xC3\xA4\""}}, true},
  };
  ScriptedServer server;
  server.always("/h", 200, "{}");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server.clearRequests();
    AuthToken token;
    token.setAccessToken(c.accessToken);
    ServerInfo info;
    info.apiKey = c.apiKey;
    info.authToken = &token;
    info.extraHeaders = c.extra;
    LogCapture logs;
    Json::Value body;
    Json::Value reply;
    reply["kept"] = true;
    EXPECT_EQ(info.request(server.url("/h"), body, reply, false), c.sent ? 200 : -2);
    // The same request as a GET, because the headers must be checked for both methods. This is why
    // two requests, or two refusals, are counted below.
    EXPECT_EQ(info.request(server.url("/h"), body, reply, true), c.sent ? 200 : -2) << "GET";
    const std::vector<RecordedRequest> got = server.requests();
    EXPECT_EQ(got.size(), c.sent ? 2u : 0u);
    EXPECT_EQ(logs.linesStartingWith("request refused: ").size(), c.sent ? 0u : 2u);
    if (c.sent && !got.empty()) {
      EXPECT_EQ(got[0].header("Uid"), c.extra.at("Uid"));
      EXPECT_FALSE(got[0].hasHeader("X-Injected"));
    } else {
      EXPECT_TRUE(reply["kept"].asBool());
      // The refusal comes before the request line is logged, so a [REQ] line can be read as an
      // exchange that was really attempted.
      EXPECT_TRUE(logs.linesStartingWith("[REQ]").empty()) << "nothing was sent";
    }
  }
}

// What one reply may hold is bounded far above any legitimate reply: a longer
// one, whatever its status and although it is valid JSON, is a protocol error,
// and the caller's reply is left alone.
TEST(ServerInfoRequest, ReplyLongerThanTheBoundIsAProtocolError) {
  // 128u << 20 is 134217728 bytes, or 128 MiB. The figure has to agree with the engine's own
  // limit, or the case that is one byte over stops testing the edge.
  constexpr uint64_t kBound = 128u << 20;
  struct Case {
    int status;
    uint64_t padding;  // bytes between the head and the tail
    int result;
  };
  const std::string head = R"({"pad":")", tail = R"("})";
  // The head has 8 bytes and the tail 2, so frame is 10. Padding of kBound - 10 + 1 then makes a
  // body of exactly kBound + 1 bytes.
  const uint64_t frame = head.size() + tail.size();
  const Case cases[] = {
      {200, (1u << 20), 200},         // a long reply within the bound is read whole
      {200, kBound - frame + 1, -2},  // one byte over
      {404, kBound + (1u << 20), -2},
  };
  ScriptedServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " with " + std::to_string(c.padding + frame) +
                 " bytes");
    // The padding is described as a 4096-byte block and a total length, so the test does not have
    // to build a string of 128 MiB itself.
    Reply big = Reply::json(c.status, head);
    big.fill = std::string(4096, 'x');
    big.fillBytes = c.padding;
    big.tail = tail;
    server.reply("/big", big);
    LogCapture logs;
    ServerInfo info;
    Json::Value body;
    Json::Value reply;
    reply["kept"] = true;
    EXPECT_EQ(info.request(server.url("/big"), body, reply, false), c.result);
    if (c.result == 200) {
      EXPECT_EQ(reply["pad"].asString().size(), c.padding);
      continue;
    }
    // The body would parse, so only its length can have caused the result. A 404 gives -2 here
    // too, unlike a 404 with HTML, which keeps its status.
    EXPECT_TRUE(reply["kept"].asBool());
    EXPECT_FALSE(reply.isMember("pad"));
    EXPECT_EQ(logs.linesStartingWith("reply too long: ").size(), 1u);
  }
}

// A server that answers with a body without end, slowly enough never to reach
// the bound, is still ended by a cancel.
TEST(ServerInfoRequest, CancelEndsAReplyWithoutEnd) {
  ScriptedServer server;
  // Pieces of 512 bytes every 5 ms make about 100 KB a second. In the 10 seconds allowed below
  // that is roughly 1 MB, far from the 128 MiB bound, so the cancel has to be what ends the
  // transfer.
  Reply endless = Reply::json(200, "[");
  endless.fill = "0,";
  endless.fillBytes = Reply::kEndless;
  endless.pieceBytes = 512;
  endless.pieceMs = 5;
  server.always("/endless", endless);
  ServerInfo info;
  std::thread canceller([&] {
    server.waitForRequests(1, 5s);
    std::this_thread::sleep_for(500ms);  // the body is flowing
    info.cancel();
  });
  Json::Value body;
  Json::Value reply;
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(info.request(server.url("/endless"), body, reply, false), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  EXPECT_EQ(info.lastCurlCode, 42);  // aborted by callback
  canceller.join();
}

// The secrets are spread over the places that can leak into a log: the credential slot, the top
// level of the body, nested objects, arrays and the reply. The masking has to work on the log text
// alone, so the test also checks that the server and the caller still get the real values.
TEST(ServerInfoRequest, LogsRequestAndReplyWithEverySecretMasked) {
  ScriptedServer server;
  server.always("/login", 200,
                R"({"access_token":"reply-access","user":{"refresh_token":"reply-refresh",)"
                R"("keys":[{"auth_key":"reply-auth","authz_key":"reply-authz"}],"name":"ann"}})");
  AuthToken token;
  token.setAccessToken("header-access");
  ServerInfo info;
  info.authToken = &token;
  Json::Value body;
  body["user_id"] = "ann";
  body["password"] = "body-password";
  body["nested"]["user_token"] = "body-user-token";
  // Appends a null element that the next line turns into an object, which puts a password inside
  // an array inside an object.
  body["nested"]["list"].append(Json::Value());
  body["nested"]["list"][0]["password"] = 12345;  // a number is masked too
  Json::Value reply;
  LogCapture logs;
  ASSERT_EQ(info.request(server.url("/login"), body, reply, false), 200);
  EXPECT_EQ(reply["user"]["refresh_token"].asString(), "reply-refresh") << "the reply is intact";
  EXPECT_EQ(server.requests().at(0).json()["password"].asString(), "body-password");

  const std::string all = logs.all();
  for (const char* secret : {"header-access", "body-password", "body-user-token", "12345",
                             "reply-access", "reply-refresh", "reply-auth", "reply-authz"})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in\n" << all;
  const auto requestLines = logs.linesStartingWith("[REQ] " + server.url("/login") + " [***] => ");
  ASSERT_EQ(requestLines.size(), 1u) << all;
  Json::Value logged;
  // The text after "=> " is parsed again, which proves that the masked body is still valid JSON as
  // well as free of secrets.
  ASSERT_TRUE(
      Json::Reader().parse(requestLines[0].substr(requestLines[0].find("=> ") + 3), logged));
  EXPECT_EQ(logged["password"].asString(), "***");
  EXPECT_EQ(logged["nested"]["user_token"].asString(), "***");
  EXPECT_EQ(logged["nested"]["list"][0]["password"].asString(), "***");
  EXPECT_EQ(logged["user_id"].asString(), "ann");
  const auto replyLines = logs.linesStartingWith("[RES] " + server.url("/login") + " (200) => ");
  ASSERT_EQ(replyLines.size(), 1u) << all;
  EXPECT_NE(replyLines[0].find(R"("authz_key":"***")"), std::string::npos) << replyLines[0];
  EXPECT_NE(replyLines[0].find(R"("name":"ann")"), std::string::npos) << replyLines[0];
}

TEST(ServerInfoRequest, ReplyIsLoggedAsReceivedWithOnlyItsSecretsMasked) {
  struct Case {
    const char* reply;
    const char* logged;
  };
  // A secret of any type becomes the quoted string "***": the 7, the true and whole objects or
  // arrays alike. The end of the value has to be found correctly for that: an escaped quote does
  // not end a string, and a brace or bracket inside a string, as in {"a":"}"}, does not close the
  // object around it.
  const Case cases[] = {
      {R"({"zeta":1, "alpha" : "grüße ✓\u00e9", "access_token":"t"})",
       R"({"zeta":1, "alpha" : "grüße ✓\u00e9", "access_token":"***"})"},
      {"{\n  \"b\": [{\"password\": \"x\"}, {\"k\": {\"refresh_token\": 7}}],\n"
       "  \"a\": {\"user_token\": true}\n}\n",
       "{\n  \"b\": [{\"password\": \"***\"}, {\"k\": {\"refresh_token\": \"***\"}}],\n"
       "  \"a\": {\"user_token\": \"***\"}\n}\n"},
      {R"({"password":"p\"w\\\"x\\","n":"ok"})", R"({"password":"***","n":"ok"})"},
      {R"({"auth_key":{"a":"}","b":[1,{"c":"]"}]},"authz_key":[["x"],"y"],"z":0})",
       R"({"auth_key":"***","authz_key":"***","z":0})"},
  };
  ScriptedServer server;
  LogCapture logs;
  for (const Case& c : cases) {
    server.reply("/r", Reply::json(200, c.reply));
    // Drops the lines of the case before, because the comparison below expects exactly one [RES]
    // line.
    logs.clear();
    ServerInfo info;
    Json::Value body;
    Json::Value reply;
    ASSERT_EQ(info.request(server.url("/r"), body, reply, false), 200) << c.reply;
    EXPECT_EQ(
        logs.linesStartingWith("[RES]"),
        std::vector<std::string>{"[RES] " + server.url("/r") + " (200) => " + c.logged + "\n"})
        << logs.all();
  }
}

TEST(ServerInfoRequest, NothingIsMaskedWithoutALogHook) {
  ScriptedServer server;
  server.always("/r", 200, R"({"access_token":"a","n":1})");
  Json::Value body;
  body["password"] = "pw";
  Json::Value reply;
  ServerInfo info;
  // Only the difference matters: the counter may already have been raised by earlier tests in the
  // same process.
  const uint64_t before = maskedTextCount();
  ASSERT_EQ(info.request(server.url("/r"), body, reply, false), 200);
  EXPECT_EQ(reply["access_token"].asString(), "a");
  EXPECT_EQ(maskedTextCount(), before) << "no hook, no masking";

  // From here on a log hook is in place, and the same request costs two maskings instead of none.
  LogCapture logs;
  ASSERT_EQ(info.request(server.url("/r"), body, reply, false), 200);
  EXPECT_EQ(maskedTextCount(), before + 2) << "the body and the reply";
}

// Calls the masking directly with text that need not be valid JSON, such as an HTML page around an
// object or a reply that was cut off.
TEST(LogMask, MasksSecretsInAnyText) {
  struct Case {
    const char* text;
    const char* masked;
  };
  const Case cases[] = {
      {R"(<p>{"access_token":"abc"}</p>)", R"(<p>{"access_token":"***"}</p>)"},
      {R"({"password": "p\"w", "x":1)", R"({"password": "***", "x":1)"},
      {R"({"auth_key":12345,"a":"b")", R"({"auth_key":"***","a":"b")"},
      {R"({"refresh_token":"cut off)", R"({"refresh_token":"***")"},
      {R"({"refresh_token":{"cut":["off")", R"({"refresh_token":"***")"},
      {R"({"password" :	null })", R"({"password" :	"***" })"},
      {R"({"pass\u0077ord":"x","user\u005Ftoken":"y"})",
       R"({"pass\u0077ord":"***","user\u005Ftoken":"***"})"},
      {R"({"note":"\"password\": kept","a\\":"password","b":"x\\"})",
       R"({"note":"\"password\": kept","a\\":"password","b":"x\\"})"},
      {R"(["password",{"user_token":"1"}])", R"(["password",{"user_token":"***"}])"},
      {R"({"Password":"shown","passwords":"shown"})",
       R"({"Password":"shown","passwords":"shown"})"},
      {R"(plain text)", R"(plain text)"},
      {R"({"password")", R"({"password")"},
      {R"({"password":)", R"({"password":)"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(maskedText(c.text), c.masked) << c.text;
}

// The smallest record that can be merged into a request body: it writes one member and overwrites
// any with the same key. It stores the bare pointers, so the tests give it string literals.
class Stamp : public BaseInfo {
 public:
  Stamp(const char* key, const char* value) : key(key), value(value) {}
  void toJson(Json::Value& object) override { object[key] = value; }
  const char* key;
  const char* value;
};

TEST(BaseTaskRequest, UrlsAndInfoRecords) {
  // The task is never started; the test calls its request methods directly on this thread.
  RequestTask task;
  task.setBaseUrl("https://api.test/api/v1/");
  EXPECT_EQ(task.makeApiUrl("key/search"), "https://api.test/api/v1/key/search");
  // Path parts are joined with slashes and are not escaped again: "ab%20c" keeps its "%20" and
  // does not become "ab%2520c".
  EXPECT_EQ(task.makeApiUrl("key/info", "ab%20c"), "https://api.test/api/v1/key/info/ab%20c");
  EXPECT_EQ(task.makeApiUrl("a", "b", "c"), "https://api.test/api/v1/a/b/c");

  ScriptedServer server;
  server.always("/api/v1/with", 200, R"({"r":1})");
  task.setBaseUrl(server.url("/api/v1/"));
  // Set on the class and not on the task, so it would stay in force for later tests in this
  // process; the last line of the test clears it.
  BaseTask::setApiKey("key-of-process");
  Json::Value body;
  body["mine"] = "caller";
  body["shared"] = "caller";
  Stamp first("shared", "first");
  Stamp second("shared", "second");
  Stamp third("own", "third");
  Json::Value reply;
  // The records are written over the caller's members in list order: "shared" goes from "caller"
  // to "first" to "second", while "mine" is not touched by any record.
  EXPECT_EQ(task.requestWithInfo(task.makeApiUrl("with"), body, {&first, &second, &third}, reply),
            200);
  EXPECT_EQ(reply["r"].asInt(), 1);
  const RecordedRequest sent = server.requests().at(0);
  const Json::Value json = sent.json();
  EXPECT_EQ(json["mine"].asString(), "caller");
  EXPECT_EQ(json["shared"].asString(), "second");  // a later record wins
  EXPECT_EQ(json["own"].asString(), "third");
  EXPECT_EQ(sent.header("Quorlen-Key"), "key-of-process");
  EXPECT_FALSE(json.isMember("task_time")) << "a task that never started has no task time";

  // Slots 14 and 15 send an empty body.
  server.always("/api/v1/plain", 200, R"({"p":2})");
  EXPECT_EQ(task.request(task.makeApiUrl("plain")), 200);
  Json::Value plainReply;
  EXPECT_EQ(task.request(task.makeApiUrl("plain"), plainReply), 200);
  EXPECT_EQ(plainReply["p"].asInt(), 2);
  for (const RecordedRequest& r : server.requests("/api/v1/plain")) EXPECT_EQ(r.body, "");
  BaseTask::setApiKey("");
}

}  // namespace
