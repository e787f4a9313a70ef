#include <gtest/gtest.h>

#include <map>

#include "task/TaskOptions.h"

using namespace Quorlen;

namespace {

// Offers all seven interfaces, as the host's one option object does.
struct FullOption : DownloadLinkSharingTaskOption, UploadTaskOption, PushListenerTaskOption {
  std::map<std::string, std::string> store;
  std::string getApiUrl() override { return "api"; }
  std::string getPushId() override { return "push"; }
  std::wstring getProfileName() override { return L"profile"; }
  bool isParallelTransfer() override { return true; }
  std::string getPushUrl() override { return "pushurl"; }
  int getTimeout() override { return 1; }
  int getSecure() override { return 2; }
  std::string getRegion() override { return "eu"; }
  bool isWatch() override { return true; }
  bool isRenameOnConflict() override { return true; }
  bool isResume() override { return true; }
  bool isKeepFileTime() override { return true; }
  std::wstring getDownloadPath() override { return L"/tmp"; }
  void setValue(const char* name, const std::string& value) override { store[name] = value; }
  std::string getValue(const char* name) override {
    auto it = store.find(name);
    return it == store.end() ? std::string() : it->second;
  }
};

struct BaseOnly : BaseTaskOption {
  std::string getApiUrl() override { return "only"; }
};

struct DownloadOnly : DownloadTaskOption {
  std::string getApiUrl() override { return ""; }
  std::string getPushId() override { return ""; }
  std::wstring getProfileName() override { return L""; }
  bool isParallelTransfer() override { return false; }
  bool isRenameOnConflict() override { return false; }
  bool isResume() override { return false; }
  bool isKeepFileTime() override { return false; }
  std::wstring getDownloadPath() override { return L""; }
};

TEST(TaskOptions, FullObjectOffersEveryInterface) {
  FullOption full;
  BaseTaskOption& base = full;
  EXPECT_NE(optionAs<AuthBaseTaskOption>(base), nullptr);
  EXPECT_NE(optionAs<TransferTaskOption>(base), nullptr);
  EXPECT_NE(optionAs<PushListenerTaskOption>(base), nullptr);
  EXPECT_NE(optionAs<UploadTaskOption>(base), nullptr);
  EXPECT_NE(optionAs<DownloadTaskOption>(base), nullptr);
  ASSERT_NE(optionAs<DownloadLinkSharingTaskOption>(base), nullptr);
  EXPECT_EQ(optionAs<UploadTaskOption>(base)->getRegion(), "eu");
  EXPECT_EQ(optionAs<PushListenerTaskOption>(base)->getPushUrl(), "pushurl");
  auto* store = optionAs<DownloadLinkSharingTaskOption>(base);
  EXPECT_EQ(store->getValue("token"), "");
  store->setValue("token", "t1");
  store->setValue("token", "t2");
  EXPECT_EQ(store->getValue("token"), "t2");
}

// Virtual inheritance: one base subobject whichever branch it is reached through.
TEST(TaskOptions, OneSharedBaseSubobject) {
  FullOption full;
  BaseTaskOption* viaUpload = static_cast<UploadTaskOption*>(&full);
  BaseTaskOption* viaDownload = static_cast<DownloadLinkSharingTaskOption*>(&full);
  BaseTaskOption* viaPush = static_cast<PushListenerTaskOption*>(&full);
  EXPECT_EQ(viaUpload, viaDownload);
  EXPECT_EQ(viaUpload, viaPush);
  AuthBaseTaskOption* authA = static_cast<UploadTaskOption*>(&full);
  AuthBaseTaskOption* authB = static_cast<PushListenerTaskOption*>(&full);
  EXPECT_EQ(authA, authB);
}

TEST(TaskOptions, MissingInterfacesAreDetectedWithoutError) {
  BaseOnly only;
  EXPECT_EQ(optionAs<AuthBaseTaskOption>(only), nullptr);
  EXPECT_EQ(optionAs<TransferTaskOption>(only), nullptr);
  EXPECT_EQ(optionAs<UploadTaskOption>(only), nullptr);
  EXPECT_EQ(optionAs<DownloadLinkSharingTaskOption>(only), nullptr);
  // The three getters with defaults.
  EXPECT_FALSE(only.isProxyEnabled());
  EXPECT_EQ(only.getProxyUser(), "");
  EXPECT_EQ(only.getProxyPassword(), "");

  DownloadOnly download;
  BaseTaskOption& base = download;
  EXPECT_NE(optionAs<DownloadTaskOption>(base), nullptr);
  EXPECT_NE(optionAs<TransferTaskOption>(base), nullptr);
  EXPECT_EQ(optionAs<UploadTaskOption>(base), nullptr);
  EXPECT_EQ(optionAs<DownloadLinkSharingTaskOption>(base), nullptr);
  EXPECT_EQ(optionAs<PushListenerTaskOption>(base), nullptr);
}

}  // namespace
