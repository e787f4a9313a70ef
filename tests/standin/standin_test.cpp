// The stand-in service is the server of the end-to-end tests and the demo:
// these cases pin the behaviour the engine's tests build on.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "Standin.h"
#include "util/Base64.h"
#include "util/Json.h"

using namespace QuorlenTest;

namespace {

// A failed parse is recorded without ending the test, since a function that returns a value can't
// use ASSERT; the caller goes on with whatever `v` holds.
Json::Value parse(const std::string& text) {
  Json::Value v;
  EXPECT_TRUE(Quorlen::jsonParse(text, v)) << text;
  return v;
}

// A whole header line, name and value, because httpRequest takes its headers as ready lines.
const std::string kKey = std::string("Quorlen-Key: ") + Standin::apiKey();

TEST(Standin, DeviceSignInAndUserLogin) {
  Standin standin;
  HttpReply r =
      httpRequest("POST", standin.apiUrl() + "device/create", "{\"device_uid\":\"u\"}", {kKey});
  ASSERT_EQ(r.status, 200);
  const Json::Value created = parse(r.body);
  const std::string id = created["device_id"].asString(), password = created["password"].asString();
  ASSERT_FALSE(id.empty());
  ASSERT_FALSE(password.empty());

  // Without the API key, or with wrong device credentials, the server refuses.
  EXPECT_EQ(httpRequest("POST", standin.apiUrl() + "device/create", "{}").status, 403);
  // The id is real and only the password is wrong. Without the key this gives 403, with it 401, so
  // the two statuses tell a missing key from refused credentials.
  const std::string wrong = "Authorization: Basic " + Quorlen::base64Encode(id + ":nope");
  EXPECT_EQ(httpRequest("POST", standin.apiUrl() + "auth/device", "", {wrong}).status, 403);
  EXPECT_EQ(httpRequest("POST", standin.apiUrl() + "auth/device", "", {kKey, wrong}).status, 401);

  // Basic credentials give a device token.
  r = httpRequest("POST", standin.apiUrl() + "auth/device", "",
                  {kKey, "Authorization: Basic " + Quorlen::base64Encode(id + ":" + password)});
  ASSERT_EQ(r.status, 200);
  const std::string token = parse(r.body)["access_token"].asString();
  ASSERT_FALSE(token.empty());
  // The API key goes along with the token: a Bearer line takes the place of the Basic line, not of
  // the key.
  const std::vector<std::string> bearer = {kKey, "Authorization: Bearer " + token};

  // Only "ann" gets registered. That makes the first login fail on its password and the "bob"
  // login on its user id, and the reply's `error` member tells the two apart.
  standin.control("POST", "users", parse(R"({"user_id":"ann","password":"pw"})"));
  r = httpRequest("POST", standin.apiUrl() + "auth/user/login",
                  R"({"user_id":"ann","password":"x"})", bearer);
  EXPECT_EQ(parse(r.body)["error"].asString(), "wrong_password");
  r = httpRequest("POST", standin.apiUrl() + "auth/user/login",
                  R"({"user_id":"bob","password":"pw"})", bearer);
  EXPECT_EQ(parse(r.body)["error"].asString(), "invalid_user_id");
  r = httpRequest("POST", standin.apiUrl() + "auth/user/login",
                  R"({"user_id":"ann","password":"pw"})", bearer);
  ASSERT_EQ(r.status, 200);
  EXPECT_FALSE(parse(r.body)["access_token"].asString().empty());

  // A revoked token is rejected.
  standin.control("POST", "tokens/revoke");
  // The login above succeeded with the same headers, so the 401 comes from the revocation and not
  // from a bad token.
  EXPECT_EQ(httpRequest("POST", standin.apiUrl() + "device/update", "{}", bearer).status, 401);
}

TEST(Standin, FaultsAndRecordedRequests) {
  Standin standin;
  // `times` counts down with each matching request: two calls get 503, and the third reaches the
  // normal handling and gets 200.
  standin.control("POST", "faults",
                  parse(R"({"path":"/api/v1/device/create","status":503,"times":2})"));
  EXPECT_EQ(httpRequest("POST", standin.apiUrl() + "device/create", "{}", {kKey}).status, 503);
  EXPECT_EQ(httpRequest("POST", standin.apiUrl() + "device/create", "{}", {kKey}).status, 503);
  EXPECT_EQ(httpRequest("POST", standin.apiUrl() + "device/create", "{}", {kKey}).status, 200);

  // With `prefix` the path matches everything below it, here device/create. A dropped connection
  // gives no reply, which httpRequest reports as status -1.
  standin.control("POST", "faults",
                  parse(R"({"path":"/api/v1/","prefix":true,"drop":"before","times":1})"));
  EXPECT_EQ(httpRequest("POST", standin.apiUrl() + "device/create", "{}", {kKey}).status, -1);

  // Faulted requests are recorded too: two with 503, one with 200 and one dropped make four.
  const Json::Value recorded = standin.requests("/api/v1/device/create");
  ASSERT_EQ(recorded.size(), 4u);
  EXPECT_EQ(recorded[0]["method"].asString(), "POST");
  EXPECT_EQ(recorded[0]["body"].asString(), "{}");
  bool sawKey = false;
  // Each recorded header is a pair, the name at index 0 and the value at index 1.
  for (const auto& h : recorded[0]["headers"])
    if (h[0].asString() == "Quorlen-Key" && h[1].asString() == Standin::apiKey()) sawKey = true;
  EXPECT_TRUE(sawKey);
  EXPECT_EQ(httpRequest("GET", standin.baseUrl() + "nothing/here").status, 404);
}

// The relay server's side of a transfer, driven by hand: two devices, a key,
// the mode steps, and the data routes.
class StandinRelay : public testing::Test {
 protected:
  // The two ways a device identifies itself: `token` goes into the Bearer line for creating keys,
  // while basic() is the complete header list for the mode steps.
  struct Device {
    std::string id, password, token;
    std::vector<std::string> basic() const {
      return {"Authorization: Basic " + Quorlen::base64Encode(id + ":" + password)};
    }
  };

  // Creates the device first, then trades its new credentials for a token. The sign-in needs the
  // API key beside the Basic line, so the single line is taken out of basic().
  Device makeDevice() {
    Device d;
    const Json::Value created =
        parse(httpRequest("POST", standin.apiUrl() + "device/create", "{}", {kKey}).body);
    d.id = created["device_id"].asString();
    d.password = created["password"].asString();
    d.token = parse(httpRequest("POST", standin.apiUrl() + "auth/device", "", {kKey, d.basic()[0]})
                        .body)["access_token"]
                  .asString();
    return d;
  }

  // A key of the sender with one file of `size` bytes.
  std::string makeKey(const std::string& mode, int size) {
    // For "upload" and 10 this gives {"mode":"upload","file":[{"name":"dir/a
    // file.bin","size":10}]}. The key belongs to `sender`, whose token signs the request.
    const std::string body =
        R"({"mode":")" + mode + R"(","file":[{"name":"dir/a file.bin","size":)" +
        std::to_string(size) + "}]}";
    const HttpReply r = httpRequest("POST", standin.apiUrl() + "key/create", body,
                                    {kKey, "Authorization: Bearer " + sender.token});
    EXPECT_EQ(r.status, 200) << r.body;
    return parse(r.body)["key"].asString();
  }

  // One mode step; `extra` is more JSON members, e.g. R"("file":[...])".
  Json::Value step(const Device& d, const std::string& side, const std::string& key,
                   const std::string& state, const std::string& extra = "") {
    // The port depends on the side, 8080 for "send" and 8000 for "recv", so a direct URL shows
    // whose listener it names. A refusal such as "fail" or "wrong_key" also arrives with status
    // 200; callers therefore check `state`, and a test that expects another status has to send its
    // request without this helper.
    const std::string body = R"({"key":")" + key + R"(","state":")" + state +
                             R"(","parallel_transfer":true,"listen_port":)" +
                             (side == "send" ? "8080" : "8000") +
                             R"(,"device_ip":"10.1.2.3")" + (extra.empty() ? "" : "," + extra) +
                             "}";
    const HttpReply r = httpRequest("POST", standin.baseUrl() + "relay/" + side, body, d.basic());
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body.find("10.1.2.3"), std::string::npos) << "the reported address came back";
    return parse(r.body);
  }

  std::string dataUrl(const Json::Value& reply) {
    std::string url = reply["file"][0]["url"].asString();
    const std::string marker = "{SERVER_IP}";
    const size_t at = url.find(marker);
    EXPECT_NE(at, std::string::npos) << url;
    // The check above doesn't stop the test, and replace() at npos would throw, so a URL without
    // the marker is returned as it is.
    if (at != std::string::npos) url.replace(at, marker.size(), "127.0.0.1:" + std::to_string(standin.port()));
    return url;
  }

  // The order of these members matters: makeDevice() sends requests to `standin`, so it has to be
  // constructed before both devices. Each test gets its own server and its own pair.
  Standin standin;
  Device sender = makeDevice();
  Device receiver = makeDevice();
};

std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  // Byte 7 is 7 * 131 + 1 = 918, of which the low eight bits are 150. The i / 7 part keeps the
  // content from repeating every 256 bytes, so data that is shifted by such a block doesn't
  // compare equal.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return bytes;
}

TEST_F(StandinRelay, RelayDataResumesOnBothSidesByRange) {
  const std::string key = makeKey("upload", 1000);
  const std::string data = pattern(1000);
  // The step comes before any data because its reply carries the URL to send to and, in `sent`,
  // how much the relay already holds.
  Json::Value r = step(sender, "send", key, "transfer");
  ASSERT_EQ(r["state"].asString(), "transfer");
  EXPECT_FALSE(r["passive"].asBool());
  EXPECT_EQ(r["file"][0]["name"].asString(), "dir/a file.bin");
  EXPECT_EQ(r["file"][0]["sent"].asInt(), 0);
  const std::string url = dataUrl(r);

  // The uploader's first attempt breaks off after 400 bytes...
  EXPECT_EQ(httpRequest("PUT", url, data.substr(0, 400)).status, 200);
  // "complete" is a question as much as a report: with 400 of 1000 bytes stored the answer is
  // "transfer", and the uploader has to make another pass.
  r = step(sender, "send", key, "complete");
  EXPECT_EQ(r["state"].asString(), "transfer") << "not everything is at the relay yet";
  r = step(sender, "send", key, "transfer");
  ASSERT_EQ(r["file"][0]["sent"].asInt(), 400);
  // ...and its next pass sends the rest from there.
  HttpReply put = httpRequest("PUT", url, data.substr(400), {"Content-Range: bytes 400-999/1000"});
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.body, " ");
  EXPECT_EQ(step(sender, "send", key, "complete")["state"].asString(), "complete");

  // The receiver holds 250 bytes: the relay tells it so and serves the rest.
  r = step(receiver, "recv", key, "transfer", R"("file":[{"name":"dir/a file.bin","size":250}])");
  ASSERT_EQ(r["state"].asString(), "transfer");
  EXPECT_EQ(r["file"][0]["sent"].asInt(), 250);
  EXPECT_EQ(r["peer_device_id"].asString(), sender.id);
  // The open range runs to the end, so bytes 250 to 999 come back as 206. The request without a
  // Range below gets the whole file with 200.
  HttpReply got = httpRequest("GET", dataUrl(r), "", {"Range: bytes=250-"});
  EXPECT_EQ(got.status, 206);
  EXPECT_NE(got.headers.find("Content-Range: bytes 250-999/1000"), std::string::npos) << got.headers;
  EXPECT_EQ(got.body, data.substr(250));
  got = httpRequest("GET", dataUrl(r));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, data);

  // What the engines sent is on record, bodies included.
  const Json::Value puts = standin.requests("/relay/data/");
  // The list is in order of arrival, so the first entry is the attempt that broke off after 400
  // bytes.
  ASSERT_GE(puts.size(), 2u);
  EXPECT_EQ(puts[0]["method"].asString(), "PUT");
  EXPECT_EQ(puts[0]["bodyLength"].asInt(), 400);
}

TEST_F(StandinRelay, FaultsCutAFileAndRefuseOneStep) {
  const std::string key = makeKey("upload", 100000);
  const std::string data = pattern(100000);
  // The URL from the sender's step serves both directions here: the PUT fills the relay and the
  // GETs below read from it.
  const std::string url = dataUrl(step(sender, "send", key, "transfer"));
  ASSERT_EQ(httpRequest("PUT", url, data).status, 200);

  // A connection dropped in the middle of a file: the client sees it fail.
  standin.control("POST", "faults",
                  parse(R"({"method":"GET","path":"/relay/data/","prefix":true,"dropAfterBytes":30000,"times":1})"));
  // The fault is used up by this request, after 30000 of 100000 bytes. The same GET repeated then
  // returns everything.
  EXPECT_EQ(httpRequest("GET", url).status, -1);
  EXPECT_EQ(httpRequest("GET", url).body, data);

  // A refused step: only the "transfer" of the receiver, once; "query" passes.
  standin.control("POST", "faults",
                  parse(R"({"path":"/relay/recv","state":"transfer","body":{"state":"fail"},"times":1})"));
  // `state` is matched against the request's body, so "query" neither triggers the fault nor uses
  // it up. The first "transfer" gets the fault's `body` as its reply, the second a normal one.
  EXPECT_EQ(step(receiver, "recv", key, "query")["state"].asString(), "query");
  EXPECT_EQ(step(receiver, "recv", key, "transfer")["state"].asString(), "fail");
  EXPECT_EQ(step(receiver, "recv", key, "transfer")["state"].asString(), "transfer");

  standin.control("POST", "faults", parse(R"({"path":"/relay/recv","status":503,"times":1})"));
  // Sent by hand because step() expects status 200 and would report the 503 as a failure.
  const std::string body = R"({"key":")" + key + R"(","state":"transfer"})";
  EXPECT_EQ(httpRequest("POST", standin.baseUrl() + "relay/recv", body, receiver.basic()).status, 503);
}

TEST_F(StandinRelay, ParametersAndUnknownKeys) {
  const std::string key = makeKey("upload", 10);
  // The key exists before the configuration changes, so these values take effect at the next step
  // and not when a key is made.
  standin.control("POST", "config", parse(R"({"noRetry":true,"parallelNumber":3})"));
  Json::Value r = step(sender, "send", key, "transfer");
  EXPECT_TRUE(r["parallel_transfer"].asBool());
  EXPECT_EQ(r["parallel_number"].asInt(), 3);
  EXPECT_TRUE(r["no_retry"].asBool());
  // step() always asks for parallel transfer, so this body is written out. The reply says false
  // although parallelNumber is still 3: the request decides.
  const std::string body = R"({"key":")" + key + R"(","state":"transfer","parallel_transfer":false})";
  r = parse(httpRequest("POST", standin.baseUrl() + "relay/send", body, sender.basic()).body);
  EXPECT_FALSE(r["parallel_transfer"].asBool());

  EXPECT_EQ(step(receiver, "recv", "999999x", "transfer")["state"].asString(), "wrong_key");
  // Mode steps take device credentials only.
  EXPECT_EQ(httpRequest("POST", standin.baseUrl() + "relay/recv", body).status, 401);
}

TEST_F(StandinRelay, DirectWaysMeetBothSidesOnLoopback) {
  for (const std::string way : {"uploader_passive", "receiver_passive"}) {
    SCOPED_TRACE(way);
    standin.control("POST", "config", parse(R"({"directWay":")" + way + R"("})"));
    const std::string key = makeKey("direct", 1000);
    // The sender's step waits for the receiver; the receiver holds 300 bytes.
    Json::Value sent;
    // The sender's step blocks until the other side asks, so it needs its own thread; on this one
    // the receiver's step would never start. `sent` is written there and may be read only after
    // join(), which also precedes the ASSERTs, since leaving the scope with a joinable thread ends
    // the process.
    std::thread uploader([&] { sent = step(sender, "send", key, "transfer"); });
    const Json::Value got =
        step(receiver, "recv", key, "transfer", R"("file":[{"name":"x","size":300}])");
    uploader.join();
    ASSERT_EQ(sent["state"].asString(), "transfer");
    ASSERT_EQ(got["state"].asString(), "transfer");
    // The passive side is the one that listens. With "uploader_passive" both replies name port
    // 8080, the sender's; with "receiver_passive" both name 8000.
    const bool uploaderPassive = way == "uploader_passive";
    EXPECT_EQ(sent["passive"].asBool(), uploaderPassive);
    EXPECT_EQ(got["passive"].asBool(), !uploaderPassive);
    const std::string url = sent["file"][0]["url"].asString();
    // rfind() with position 0 can match only at the start, so a result of 0 means that the URL
    // begins with this text.
    EXPECT_EQ(url.rfind(uploaderPassive ? "http://127.0.0.1:8080/" : "http://127.0.0.1:8000/", 0), 0u)
        << url;
    EXPECT_EQ(got["file"][0]["url"].asString(), url);
    EXPECT_EQ(sent["file"][0]["sent"].asInt(), 300) << "the uploader learns what the receiver has";
    EXPECT_EQ(got["peer_device_id"].asString(), sender.id);
    EXPECT_EQ(sent["peer_device_id"].asString(), receiver.id);
  }
}

TEST_F(StandinRelay, AReceiverStartedAgainJoinsTheRunningPass) {
  standin.control("POST", "config", parse(R"({"directWay":"uploader_passive","holdMs":400})"));
  const std::string key = makeKey("direct", 1000);
  // This first meeting sets up the pass that the rest of the test refers to.
  std::thread uploader([&] { step(sender, "send", key, "transfer"); });
  step(receiver, "recv", key, "transfer");
  uploader.join();

  // The first receiver's retry has met this pass already: it waits for the
  // uploader's next step, which does not come.
  EXPECT_EQ(step(receiver, "recv", key, "transfer")["state"].asString(), "fail");
  // A receiver that has not met the pass is sent to it at once.
  const Device again = makeDevice();
  // Key and side are the same as in the step that failed just above; only the device differs, and
  // that alone changes the answer.
  const Json::Value r = step(again, "recv", key, "transfer");
  EXPECT_EQ(r["state"].asString(), "transfer");
  EXPECT_EQ(r["file"][0]["url"].asString().rfind("http://127.0.0.1:8080/", 0), 0u);
  // The uploader's next pass joins that receiver's pass in turn.
  EXPECT_EQ(step(sender, "send", key, "transfer")["state"].asString(), "transfer");

  // A side alone: the uploader is told nobody asked, the receiver that it failed.
  const std::string lonely = makeKey("direct", 10);
  // The steps run one after the other, so the sender's is over before the receiver's begins and
  // neither meets the other.
  EXPECT_EQ(step(sender, "send", lonely, "transfer")["state"].asString(), "no_request");
  EXPECT_EQ(step(receiver, "recv", lonely, "transfer")["state"].asString(), "fail");
}

// A hybrid key's roads as config.hybrid decides them: a relay road that fails
// part-way (cut, then refused, and no retry), a direct road without a
// transport for the receiver, and the bytes of each road on record.
TEST_F(StandinRelay, HybridRoadsAreDecidedPerRoad) {
  standin.control(
      "POST", "config",
      parse(R"({"hybrid":{"relay":{"failAfterBytes":300},"direct":{"transport":false}}})"));
  const std::string key = makeKey("hybrid", 1000);
  // The extra `mode` member picks the road for this step. The sender's step below leaves it out
  // and gets the relay road.
  const Json::Value direct = step(receiver, "recv", key, "transfer", R"("mode":"direct")");
  EXPECT_EQ(direct["state"].asString(), "fail");
  const Json::Value relay = step(sender, "send", key, "transfer");
  ASSERT_EQ(relay["state"].asString(), "transfer");
  EXPECT_TRUE(relay["no_retry"].asBool());
  // The first PUT is cut after 300 of its 1000 bytes, the second is refused with 410. The refused
  // one adds nothing, so the traffic below stays at 300.
  EXPECT_EQ(httpRequest("PUT", dataUrl(relay), pattern(1000)).status, -1);
  EXPECT_EQ(httpRequest("PUT", dataUrl(relay), pattern(1000)).status, 410);

  const Json::Value traffic = standin.control("GET", "traffic/" + key);
  const Json::Value& samples = traffic["relay"]["samples"];
  EXPECT_EQ(traffic["relay"]["bytes"].asInt(), 300);
  ASSERT_GE(samples.size(), 1u);
  // The second element of a sample is the running total, so the last sample has to agree with
  // `bytes`.
  EXPECT_EQ(samples[samples.size() - 1][1].asInt(), 300);
  EXPECT_EQ(traffic["direct"]["bytes"].asInt(), 0);
}

// The open descriptors of the stand-in's process.
size_t openFiles(pid_t pid) {
  const std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd");
  return static_cast<size_t>(std::distance(begin(fds), end(fds)));
}

// Every file of a key with many files goes through the relay both ways, and
// the stand-in holds none of them open once its request is over.
TEST_F(StandinRelay, AKeyOfManyFilesHoldsNoFileOpenBetweenRequests) {
  // File i has 100 + i bytes. pattern() starts alike for every size, so the length is what exposes
  // a file served in place of another.
  constexpr int kFiles = 300;
  std::string files;
  for (int i = 0; i < kFiles; ++i)
    files += std::string(i ? "," : "") + R"({"name":"f)" + std::to_string(i) + R"(","size":)" +
             std::to_string(100 + i) + "}";
  const HttpReply created =
      httpRequest("POST", standin.apiUrl() + "key/create", R"({"mode":"upload","file":[)" + files + "]}",
                  {kKey, "Authorization: Bearer " + sender.token});
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string key = parse(created.body)["key"].asString();
  // Taken before any data moves. One descriptor left open per file would add 300, far beyond the
  // slack of 20 in the last check, which leaves room for the server's own changes.
  const size_t before = openFiles(standin.pid());

  const Json::Value sent = step(sender, "send", key, "transfer");
  ASSERT_EQ(sent["file"].size(), static_cast<unsigned>(kFiles));
  // dataUrl() handles only the first file, so this does the same for file i; 11 is the length of
  // "{SERVER_IP}".
  const auto url = [&](const Json::Value& reply, int i) {
    std::string u = reply["file"][i]["url"].asString();
    u.replace(u.find("{SERVER_IP}"), 11, "127.0.0.1:" + std::to_string(standin.port()));
    return u;
  };
  for (int i = 0; i < kFiles; ++i)
    ASSERT_EQ(httpRequest("PUT", url(sent, i), pattern(100 + i)).status, 200) << i;
  EXPECT_EQ(step(sender, "send", key, "complete")["state"].asString(), "complete");
  const Json::Value received = step(receiver, "recv", key, "transfer");
  for (int i = 0; i < kFiles; ++i)
    ASSERT_EQ(httpRequest("GET", url(received, i)).body, pattern(100 + i)) << i;
  EXPECT_LT(openFiles(standin.pid()), before + 20);
}

TEST_F(StandinRelay, ACancelEndsTheOtherSidesDataRequest) {
  const std::string key = makeKey("upload", 5000);
  const std::string url = dataUrl(step(receiver, "recv", key, "transfer"));
  // The receiver's GET waits for data that the uploader never sends.
  HttpReply got;
  const auto began = std::chrono::steady_clock::now();
  std::thread fetch([&] { got = httpRequest("GET", url); });
  // Gives the GET time to reach the server and start waiting, so that the cancel meets a request
  // in progress. The pause counts towards the four seconds allowed below.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(step(sender, "send", key, "cancel")["state"].asString(), "cancel");
  fetch.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(4))
      << "the data request outlived the cancel";
  // Read after join(), once the other thread has finished writing it. The waiting request ends
  // without a usable reply, whereas a new one gets 410.
  EXPECT_EQ(got.status, -1);
  EXPECT_EQ(step(receiver, "recv", key, "transfer")["state"].asString(), "cancel");
  // The data of a cancelled transfer is gone for good.
  EXPECT_EQ(httpRequest("GET", url).status, 410);
}

TEST_F(StandinRelay, APreparedKeyServesItsFilesToAReceiverAlone) {
  // The control route takes the list as `files`, unlike key/create with its `file`, and
  // `device_id` names the owner in place of a token.
  Json::Value record = parse(
      R"({"mode":"upload","files":[{"name":"../outside.txt","size":5},{"name":"ok.txt","size":3}]})");
  record["device_id"] = sender.id;
  const std::string key = standin.control("POST", "keys", record)["key"].asString();
  // The last part of the path is the file's index from zero, so /1 stores the three bytes of
  // "ok.txt". The sender makes no step at all.
  const HttpReply stored =
      httpRequest("PUT", standin.baseUrl() + "_control/relay-data/" + key + "/1", "abc");
  ASSERT_EQ(stored.status, 200);
  const Json::Value r = step(receiver, "recv", key, "transfer");
  ASSERT_EQ(r["file"].size(), 2u);
  EXPECT_EQ(r["file"][0]["name"].asString(), "../outside.txt") << "names go out as the test gave them";
  std::string url = r["file"][1]["url"].asString();
  url.replace(url.find("{SERVER_IP}"), 11, "127.0.0.1:" + std::to_string(standin.port()));
  EXPECT_EQ(httpRequest("GET", url).body, "abc");
}

}  // namespace
