// The request through a real forward proxy (tinyproxy with basic
// authentication) and against a local HTTPS server whose certificate nobody
// trusts. Everything stays on 127.0.0.1.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <cstdlib>
#include <optional>

#include "ApiTestTasks.h"
#include "Certificate.h"
#include "LogCapture.h"
#include "ProxyVariables.h"
#include "ScriptedServer.h"
#include "TempDir.h"
#include "TinyProxy.h"
#include "task/ServerInfo.h"

using namespace Quorlen;
using namespace QuorlenTest;

namespace {

class ProxyTest : public testing::Test {
 protected:
  void SetUp() override { server.always("/api/v1/ping", 200, R"({"pong":true})"); }
  void TearDown() override { BaseTask::setApiKey(""); }

  int ping(ServerInfo& info) {
    Json::Value body;
    Json::Value reply;
    return info.request(server.url("/api/v1/ping"), body, reply, false);
  }
  // tinyproxy marks what it forwards with a Via header.
  bool cameThroughProxy(const RecordedRequest& request) {
    return request.header("Via").find("tinyproxy") != std::string::npos;
  }

  ClearedProxyVariables proxyVariables;
  ScriptedServer server;
  TinyProxy proxy{"alice", "pr0xy-pa55"};
};

TEST_F(ProxyTest, RightCredentialsGoThroughTheProxy) {
  setenv("http_proxy", ("http://" + proxy.address()).c_str(), 1);
  ServerInfo info;
  info.useProxy = true;
  info.proxyUser = "alice";
  info.proxyPassword = "pr0xy-pa55";
  LogCapture logs;
  EXPECT_EQ(ping(info), 200);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(cameThroughProxy(server.requests()[0])) << proxy.log();
  EXPECT_FALSE(server.requests()[0].hasHeader("Proxy-Authorization"))
      << "the proxy's credentials stay with the proxy";
  EXPECT_EQ(logs.all().find("pr0xy-pa55"), std::string::npos) << logs.all();
}

TEST_F(ProxyTest, TaskCredentialsTakeThePlaceOfThoseInTheVariable) {
  struct Case {
    const char* inVariable;  // user:password@ of the variable
    const char* user;        // the task's
    const char* password;
    int result;
  };
  const Case cases[] = {
      {"alice:stale@", "alice", "pr0xy-pa55", 200},
      {"alice:pr0xy-pa55@", "", "", 200},  // none of the task's: the variable's apply
      {"alice:pr0xy-pa55@", "alice", "wrong", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.inVariable) + " and '" + c.user + ":" + c.password + "'");
    setenv("http_proxy", (std::string("http://") + c.inVariable + proxy.address()).c_str(), 1);
    server.clearRequests();
    ServerInfo info;
    info.useProxy = true;
    info.proxyUser = c.user;
    info.proxyPassword = c.password;
    EXPECT_EQ(ping(info), c.result);
    EXPECT_EQ(server.requests().size(), c.result == 200 ? 1u : 0u) << proxy.log();
  }
}

TEST_F(ProxyTest, MissingCredentialsGiveMinusThree) {
  setenv("http_proxy", proxy.address().c_str(), 1);
  for (const char* user : {"", "alice"}) {  // a user without password sends no credentials
    ServerInfo info;
    info.useProxy = true;
    info.proxyUser = user;
    EXPECT_EQ(ping(info), -3) << user;
    // With a body the proxy may close before reading it; the 407 counts all the same.
    Json::Value body;
    body["x"] = 1;
    Json::Value reply;
    EXPECT_EQ(info.request(server.url("/api/v1/ping"), body, reply, false), -3) << user;
  }
  // tinyproxy answers wrong credentials with 401, which stays what it is.
  ServerInfo info;
  info.useProxy = true;
  info.proxyUser = "alice";
  info.proxyPassword = "wrong";
  EXPECT_EQ(ping(info), 401);
  EXPECT_TRUE(server.requests().empty()) << "nothing got past the proxy";
}

TEST_F(ProxyTest, TunnelRefusedByTheProxyGivesMinusThree) {
  // An https URL goes through a CONNECT tunnel, which the proxy refuses first.
  setenv("https_proxy", proxy.address().c_str(), 1);
  ServerInfo info;
  info.useProxy = true;
  Json::Value body;
  Json::Value reply;
  EXPECT_EQ(
      info.request("https://127.0.0.1:" + std::to_string(server.port()) + "/x", body, reply, false),
      -3);
}

TEST_F(ProxyTest, TaskReportsProxyAuthentication) {
  setenv("http_proxy", proxy.address().c_str(), 1);
  BaseTask::setApiKey("k");
  RequestTask task;
  task.setBaseUrl(server.url("/api/v1/"));
  class Options : public BaseTaskOption {
   public:
    std::string getApiUrl() override { return ""; }
    bool isProxyEnabled() override { return true; }
    std::string getProxyUser() override { return ""; }
    std::string getProxyPassword() override { return ""; }
  } options;
  task.setOption(options);
  int result = 0;
  task.operation = [&](RequestTask& t) { return result = t.request(t.makeApiUrl("ping")); };
  LogCapture logs;
  task.start();
  task.wait();
  EXPECT_EQ(result, -3) << logs.all();
  EXPECT_EQ(task.log.details(),
            (std::vector<int>{BaseTask::ERROR_PROXY_AUTHENTICATION, BaseTask::FINISHED_ERROR}));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ProxyTest, BypassedHostAndDisabledProxyGoDirect) {
  // The variables name a proxy; libcurl would follow them by itself.
  setenv("http_proxy", proxy.address().c_str(), 1);
  {
    ServerInfo info;  // proxy use off
    EXPECT_EQ(ping(info), 200);
  }
  setenv("no_proxy", "localhost;127.0.0.0/8", 1);
  {
    ServerInfo info;
    info.useProxy = true;
    info.proxyUser = "alice";
    info.proxyPassword = "pr0xy-pa55";
    EXPECT_EQ(ping(info), 200);
  }
  // The engine's own rules decide: a suffix entry that libcurl would not apply to an address.
  setenv("no_proxy", ".0.0.1", 1);
  {
    ServerInfo info;
    info.useProxy = true;
    EXPECT_EQ(ping(info), 200);
  }
  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 3u);
  for (const RecordedRequest& r : sent) EXPECT_FALSE(cameThroughProxy(r));
  EXPECT_EQ(proxy.log().find("Request (file descriptor"), std::string::npos) << proxy.log();

  // With the proxy that no_proxy names off the list, the same request goes through it.
  setenv("no_proxy", "example.test", 1);
  ServerInfo info;
  info.useProxy = true;
  info.proxyUser = "alice";
  info.proxyPassword = "pr0xy-pa55";
  EXPECT_EQ(ping(info), 200);
  EXPECT_TRUE(cameThroughProxy(server.requests().back()));
}

TEST_F(ProxyTest, UnreachableProxyOfTheEnvironmentIsNotUsedWhenProxyIsOff) {
  setenv("http_proxy", ("127.0.0.1:" + std::to_string(freeLoopbackPort())).c_str(), 1);
  setenv("all_proxy", ("127.0.0.1:" + std::to_string(freeLoopbackPort())).c_str(), 1);
  ServerInfo info;
  EXPECT_EQ(ping(info), 200);
}

TEST(Tls, SelfSignedCertificateIsRefused) {
  TempDir dir;
  const Certificate certificate = makeSelfSignedCertificate(dir);
  ScriptedServer server(ScriptedServer::Tls{certificate.certificatePem, certificate.keyPem});
  server.always("/api/v1/ping", 200, R"({"pong":true})");

  // The server itself is sound: a client that trusts the certificate gets through.
  CURL* curl = curl_easy_init();
  ASSERT_NE(curl, nullptr);
  curl_easy_setopt(curl, CURLOPT_URL, server.url("/api/v1/ping").c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, certificate.certificatePath.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION,
      +[](char*, size_t size, size_t count, void*) { return size * count; });
  EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
  curl_easy_cleanup(curl);
  ASSERT_EQ(server.requests().size(), 1u);

  ServerInfo info;
  LogCapture logs;
  Json::Value body;
  Json::Value reply;
  EXPECT_EQ(info.request(server.url("/api/v1/ping"), body, reply, false), -1);
  EXPECT_EQ(info.lastCurlCode, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(server.requests().size(), 1u) << "the engine's request never reached the server";
  EXPECT_EQ(logs.linesStartingWith("server failed: ").size(), 1u);

  BaseTask::setApiKey("k");
  RequestTask task;
  task.setBaseUrl(server.url("/api/v1/"));
  int result = 0;
  task.operation = [&](RequestTask& t) { return result = t.request(t.makeApiUrl("ping")); };
  task.start();
  task.wait();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(task.log.details(),
            (std::vector<int>{BaseTask::ERROR_SERVER_NETWORK, BaseTask::FINISHED_ERROR}));
  EXPECT_EQ(server.requests().size(), 1u);
  BaseTask::setApiKey("");
}

}  // namespace
