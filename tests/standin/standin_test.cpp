// The stand-in service is the server of the end-to-end tests and the demo:
// these cases pin the behaviour the engine's tests build on.
#include <gtest/gtest.h>

#include "Standin.h"
#include "util/Base64.h"
#include "util/Json.h"

using namespace QuorlenTest;

namespace {

Json::Value parse(const std::string& text) {
  Json::Value v;
  EXPECT_TRUE(Quorlen::jsonParse(text, v)) << text;
  return v;
}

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
  const std::string wrong = "Authorization: Basic " + Quorlen::base64Encode(id + ":nope");
  EXPECT_EQ(httpRequest("POST", standin.apiUrl() + "auth/device", "", {wrong}).status, 403);
  EXPECT_EQ(httpRequest("POST", standin.apiUrl() + "auth/device", "", {kKey, wrong}).status, 401);

  // Basic credentials give a device token.
  r = httpRequest("POST", standin.apiUrl() + "auth/device", "",
                  {kKey, "Authorization: Basic " + Quorlen::base64Encode(id + ":" + password)});
  ASSERT_EQ(r.status, 200);
  const std::string token = parse(r.body)["access_token"].asString();
  ASSERT_FALSE(token.empty());
  const std::vector<std::string> bearer = {kKey, "Authorization: Bearer " + token};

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
  EXPECT_EQ(httpRequest("POST", standin.apiUrl() + "device/update", "{}", bearer).status, 401);
}

TEST(Standin, FaultsAndRecordedRequests) {
  Standin standin;
  standin.control("POST", "faults",
                  parse(R"({"path":"/api/v1/device/create","status":503,"times":2})"));
  EXPECT_EQ(httpRequest("POST", standin.apiUrl() + "device/create", "{}", {kKey}).status, 503);
  EXPECT_EQ(httpRequest("POST", standin.apiUrl() + "device/create", "{}", {kKey}).status, 503);
  EXPECT_EQ(httpRequest("POST", standin.apiUrl() + "device/create", "{}", {kKey}).status, 200);

  standin.control("POST", "faults",
                  parse(R"({"path":"/api/v1/","prefix":true,"drop":"before","times":1})"));
  EXPECT_EQ(httpRequest("POST", standin.apiUrl() + "device/create", "{}", {kKey}).status, -1);

  const Json::Value recorded = standin.requests("/api/v1/device/create");
  ASSERT_EQ(recorded.size(), 4u);
  EXPECT_EQ(recorded[0]["method"].asString(), "POST");
  EXPECT_EQ(recorded[0]["body"].asString(), "{}");
  bool sawKey = false;
  for (const auto& h : recorded[0]["headers"])
    if (h[0].asString() == "Quorlen-Key" && h[1].asString() == Standin::apiKey()) sawKey = true;
  EXPECT_TRUE(sawKey);
  EXPECT_EQ(httpRequest("GET", standin.baseUrl() + "nothing/here").status, 404);
}

}  // namespace
