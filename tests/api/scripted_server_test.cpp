// The scripted server that the engine tests rely on: the order in which it
// picks replies, and what it records.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <algorithm>

#include "ScriptedServer.h"

using namespace QuorlenTest;

namespace {

// A plain GET through libcurl; the status, or -1 when the exchange failed.
int get(const std::string& url, std::string* body = nullptr) {
  CURL* curl = curl_easy_init();
  std::string received;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  // The unary plus turns the captureless lambda into a plain function pointer. curl_easy_setopt is
  // variadic and cannot convert a closure object by itself.
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) {
        static_cast<std::string*>(out)->append(data, size * count);
        // libcurl treats any other count than the one it offered as a write error and ends the
        // transfer.
        return size * count;
      });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
  // X-Second goes first on purpose: a record that sorted its headers would put X-First ahead, so
  // the order check below can tell arrival order from sorted order.
  curl_slist* headers = curl_slist_append(nullptr, "X-Second: b");
  headers = curl_slist_append(headers, "X-First: a");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // A 404 still counts as a completed exchange and returns 404; -1 remains only when no usable
  // response came back.
  long status = -1;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // libcurl does not copy the list, so it has to live until the transfer is over.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (body) *body = received;
  return static_cast<int>(status);
}

TEST(ScriptedServer, PicksQueuedThenHandlerThenStandingThenCatchAllThenDefault) {
  ScriptedServer server;
  // Each queued reply serves one request. The first two calls to /a get 201 and 202, and the next
  // two fall through to the handler, which makes handled 2.
  server.reply("/a", 201, "one");
  server.reply("/a", 202, "two");
  int handled = 0;
  server.handle("/a", [&](const RecordedRequest&) {
    ++handled;
    return Reply::json(203, "handled");
  });
  server.always("/b", 204, "");
  std::string body;
  EXPECT_EQ(get(server.url("/a"), &body), 201);
  EXPECT_EQ(body, "one");
  EXPECT_EQ(get(server.url("/a"), &body), 202);
  EXPECT_EQ(get(server.url("/a"), &body), 203);
  EXPECT_EQ(get(server.url("/a"), &body), 203);
  EXPECT_EQ(handled, 2);
  EXPECT_EQ(get(server.url("/b")), 204);
  EXPECT_EQ(get(server.url("/b")), 204);
  EXPECT_EQ(get(server.url("/c")), 404);
  // The same path /c gave the default 404 a moment ago, so the 200 can only come from this
  // handler.
  server.handleAll([](const RecordedRequest& r) { return Reply::json(200, r.path); });
  EXPECT_EQ(get(server.url("/c"), &body), 200);
  EXPECT_EQ(body, "/c");
  EXPECT_EQ(get(server.url("/b")), 204) << "a path's own script comes first";
  EXPECT_EQ(get(server.url("/b")), 204) << "a path's own script comes first";

  server.reply("/gone", Reply::dropped());
  EXPECT_EQ(get(server.url("/gone")), -1);
}

TEST(ScriptedServer, RecordsMethodPathQueryAndHeadersInOrder) {
  ScriptedServer server;
  server.always("/q", 200, "");
  ASSERT_EQ(get(server.url("/q?x=1&y=two")), 200);
  ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(1)));
  const RecordedRequest r = server.requests().at(0);
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/q");
  EXPECT_EQ(r.query, "x=1&y=two");
  const auto names = r.headerNames();
  const auto second = std::find(names.begin(), names.end(), "X-Second");
  const auto first = std::find(names.begin(), names.end(), "X-First");
  // These two checks must come before the comparison: an end iterator would make the order
  // meaningless.
  ASSERT_NE(second, names.end());
  ASSERT_NE(first, names.end());
  EXPECT_LT(second, first);
  // The name was sent as X-First, so the lookup has to ignore case.
  EXPECT_EQ(r.header("x-first"), "a");
  EXPECT_EQ(server.paths(), (std::vector<std::string>{"/q"}));
}

}  // namespace
