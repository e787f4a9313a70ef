#include "flat/OptionValue.h"

#include <atomic>

#include "flat/FlatInterface.h"

namespace Quorlen {

namespace {

// Written by the host at any time, read on link-sharing workers.
std::atomic<OptionValue::SetFn> storedValueSetter{nullptr};
std::atomic<OptionValue::GetFn> storedValueGetter{nullptr};

}  // namespace

void OptionValue::setByKey(int key, const void* value) {
  if (!value) return;
  const auto text = [value] { return std::string(static_cast<const char*>(value)); };
  const auto wide = [value] { return std::wstring(static_cast<const wchar_t*>(value)); };
  const auto number = [value] { return *static_cast<const int*>(value); };
  const auto flag = [value] { return *static_cast<const bool*>(value); };
  switch (key) {
    case OPTION_API_URL: apiUrl = text(); break;
    case OPTION_REGION: region = text(); break;
    case OPTION_PUSH_ID: pushId = text(); break;
    case OPTION_PROFILE_NAME: profileName = wide(); break;
    case OPTION_PUSH_URL: pushUrl = text(); break;
    case OPTION_TIMEOUT: timeout = number(); break;
    case OPTION_PARALLEL_TRANSFER: parallelTransfer = flag(); break;
    case OPTION_SECURE: secure = number(); break;
    case OPTION_USE_PROXY: useProxy = flag(); break;
    case OPTION_PROXY_USER: proxyUser = text(); break;
    case OPTION_PROXY_PASSWORD: proxyPassword = text(); break;
    case OPTION_DOWNLOAD_PATH: downloadPath = wide(); break;
    case OPTION_RENAME_ON_CONFLICT: renameOnConflict = flag(); break;
    case OPTION_KEEP_FILE_TIME: keepFileTime = flag(); break;
    default: break;
  }
}

void OptionValue::setValue(const char* name, const std::string& value) {
  if (const SetFn set = storedValueSetter.load()) set(name, value.c_str());
}

std::string OptionValue::getValue(const char* name) {
  const GetFn get = storedValueGetter.load();
  if (!get) return std::string();
  const char* text = get(name);
  return text ? std::string(text) : std::string();
}

void OptionValue::setStoredValueCallbacks(SetFn set, GetFn get) {
  storedValueSetter = set;
  storedValueGetter = get;
}

}  // namespace Quorlen
