// The option object: its keys and defaults, the keys that change nothing, the
// built-in API address, and the store forwarded to the host's pair.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "FlatTestUtil.h"
#include "ScriptedServer.h"
#include "flat/FlatInterface.h"
#include "flat/FlatRegistries.h"
#include "flat/OptionValue.h"
#include "util/Text.h"

using namespace QuorlenTest;

namespace {

Quorlen::OptionValue& objectOf(OptionValue* option) {
  Quorlen::OptionValue* found = Quorlen::taskOptionRegistry().find(option);
  if (!found) throw std::runtime_error("not a registered option");
  return *found;
}

// Every getter's answer, by name.
std::map<std::string, std::string> gettersOf(OptionValue* option) {
  Quorlen::OptionValue& o = objectOf(option);
  const auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  return {
      {"apiUrl", o.getApiUrl()},
      {"region", o.getRegion()},
      {"pushId", o.getPushId()},
      {"profileName", Quorlen::toUtf8(o.getProfileName())},
      {"pushUrl", o.getPushUrl()},
      {"parallel", flag(o.isParallelTransfer())},
      {"timeout", std::to_string(o.getTimeout())},
      {"secure", std::to_string(o.getSecure())},
      {"downloadPath", Quorlen::toUtf8(o.getDownloadPath())},
      {"useProxy", flag(o.isProxyEnabled())},
      {"proxyUser", o.getProxyUser()},
      {"proxyPassword", o.getProxyPassword()},
      {"rename", flag(o.isRenameOnConflict())},
      {"keepTime", flag(o.isKeepFileTime())},
      {"resume", flag(o.isResume())},
      {"watch", flag(o.isWatch())},
  };
}

TEST(Option, DefaultsAndEveryKey) {
  OptionValue* option = optionCreate();
  std::map<std::string, std::string> expected = {
      {"apiUrl", ""},           {"region", ""},        {"pushId", ""},     {"profileName", ""},
      {"pushUrl", ""},          {"parallel", "false"}, {"timeout", "0"},   {"secure", "0"},
      {"downloadPath", "/tmp"}, {"useProxy", "false"}, {"proxyUser", ""},  {"proxyPassword", ""},
      {"rename", "true"},       {"keepTime", "true"},  {"resume", "true"}, {"watch", "false"},
  };
  EXPECT_EQ(gettersOf(option), expected);

  const int timeout = 30, secure = 2;
  const bool on = true, off = false;
  std::string api = "http://127.0.0.1:9/api/";
  std::wstring folder = L"/data/\u00e9t\u00e9";
  const struct {
    int key;
    const void* value;
    const char* getter;
    const char* answer;
  } rows[] = {
      {OPTION_API_URL, api.c_str(), "apiUrl", "http://127.0.0.1:9/api/"},
      {OPTION_REGION, "eu", "region", "eu"},
      {OPTION_PUSH_ID, "push-1", "pushId", "push-1"},
      {OPTION_PROFILE_NAME, L"Ann's \u00e9", "profileName", "Ann's \u00e9"},
      {OPTION_PUSH_URL, "http://127.0.0.1:9/push/", "pushUrl", "http://127.0.0.1:9/push/"},
      {OPTION_TIMEOUT, &timeout, "timeout", "30"},
      {OPTION_PARALLEL_TRANSFER, &on, "parallel", "true"},
      {OPTION_SECURE, &secure, "secure", "2"},
      {OPTION_USE_PROXY, &on, "useProxy", "true"},
      {OPTION_PROXY_USER, "user", "proxyUser", "user"},
      {OPTION_PROXY_PASSWORD, "secret", "proxyPassword", "secret"},
      {OPTION_DOWNLOAD_PATH, folder.c_str(), "downloadPath", "/data/\u00e9t\u00e9"},
      {OPTION_RENAME_ON_CONFLICT, &off, "rename", "false"},
      {OPTION_KEEP_FILE_TIME, &off, "keepTime", "false"},
  };
  for (const auto& row : rows) {
    optionSetValue(option, row.key, row.value);
    expected[row.getter] = row.answer;
    EXPECT_EQ(gettersOf(option), expected) << "key " << row.key;
  }
  // Texts are copies: the host's buffers may change or go.
  api.assign(api.size(), 'x');
  folder.assign(folder.size(), L'x');
  EXPECT_EQ(gettersOf(option), expected);

  // Key 4, keys outside 0-14 and a null value change nothing.
  for (int key : {4, 15, -1, 100}) optionSetValue(option, key, "http://127.0.0.1:1/");
  for (int key = 0; key <= 15; ++key) optionSetValue(option, key, nullptr);
  EXPECT_EQ(gettersOf(option), expected);

  // An empty text is a value like any other.
  optionSetValue(option, OPTION_DOWNLOAD_PATH, L"");
  expected["downloadPath"] = "";
  EXPECT_EQ(gettersOf(option), expected);
  optionDestroy(option);
}

// The built-in address is the environment's here; an empty key 0 keeps it.
TEST(Option, EmptyApiUrlKeepsTheBuiltInAddress) {
  engineSetApiKey("test-key");
  ScriptedServer builtIn, given;
  // A 4xx is never tried again: one request per run.
  for (ScriptedServer* s : {&builtIn, &given}) s->setDefault(Reply::json(400, "{}"));
  setenv("QUORLEN_API_URL", builtIn.url("/api/v1/").c_str(), 1);
  enum Setting { EMPTY, UNSET, GIVEN };
  for (Setting setting : {EMPTY, UNSET, GIVEN}) {
    SCOPED_TRACE(setting);
    builtIn.clearRequests();
    given.clearRequests();
    OptionValue* option = optionCreate();
    if (setting == EMPTY) optionSetValue(option, OPTION_API_URL, "");
    if (setting == GIVEN) optionSetValue(option, OPTION_API_URL, given.url("/api/v1/").c_str());
    TaskHandle* task = taskCreateUpdateDevice();
    taskSetOption(task, option);
    TaskEvents events;
    runFlat(task, events);
    ScriptedServer& reached = setting == GIVEN ? given : builtIn;
    ScriptedServer& other = setting == GIVEN ? builtIn : given;
    EXPECT_EQ(reached.paths(), std::vector<std::string>{"/api/v1/device/create"});
    EXPECT_TRUE(other.paths().empty());
    taskDestroy(task);
    optionDestroy(option);
  }
  unsetenv("QUORLEN_API_URL");
}

std::map<std::string, std::string> hostStore;
int hostSets = 0;

void hostSet(const char* name, const char* value) {
  hostStore[name] = value;
  ++hostSets;
}

const char* hostGet(const char* name) {
  static std::string answer;
  const auto found = hostStore.find(name);
  answer = found == hostStore.end() ? "" : found->second;
  return answer.c_str();
}

TEST(Option, StoreReachesTheHostsPair) {
  OptionValue* option = optionCreate();
  Quorlen::DownloadLinkSharingTaskOption& store = objectOf(option);
  hostStore = {{"partner_token", "old"}};
  engineSetStoredValueCallbacks(hostSet, hostGet);
  EXPECT_EQ(store.getValue("partner_token"), "old");
  EXPECT_EQ(store.getValue("unknown"), "");
  store.setValue("partner_token", "new");
  EXPECT_EQ(hostStore["partner_token"], "new");
  EXPECT_EQ(store.getValue("partner_token"), "new");
  EXPECT_EQ(hostSets, 1);

  // Without a pair: empty text, and writes are dropped.
  engineSetStoredValueCallbacks(nullptr, nullptr);
  EXPECT_EQ(store.getValue("partner_token"), "");
  store.setValue("partner_token", "lost");
  EXPECT_EQ(hostSets, 1);
  EXPECT_EQ(hostStore["partner_token"], "new");

  // Each side on its own.
  engineSetStoredValueCallbacks(hostSet, nullptr);
  store.setValue("partner_id", "7");
  EXPECT_EQ(hostStore["partner_id"], "7");
  EXPECT_EQ(store.getValue("partner_id"), "");
  engineSetStoredValueCallbacks(nullptr, hostGet);
  store.setValue("partner_id", "8");
  EXPECT_EQ(store.getValue("partner_id"), "7");
  engineSetStoredValueCallbacks(nullptr, nullptr);
  optionDestroy(option);
}

}  // namespace
