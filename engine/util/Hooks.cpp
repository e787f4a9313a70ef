#include "util/Hooks.h"

#include <locale>
#include <memory>
#include <mutex>
#include <string>

namespace Quorlen {

namespace {

// The C++ library fills the character-narrowing cache of the global locale
// lazily, from whichever thread formats first; two threads formatting their
// first messages at once (tasks, parallel transfer jobs) would both write it.
// Every message goes through here, so fill it before any thread starts.
bool fillNarrowCache() {
  const auto& ctype = std::use_facet<std::ctype<char>>(std::locale());
  for (int c = 0; c < 256; ++c) ctype.narrow(static_cast<char>(c), 0);
  return true;
}
const bool narrowCacheFilled = fillNarrowCache();

// One hook, replaceable while other threads call it: a call takes a share of
// the current callable under the lock and runs it after the lock is released.
template <typename Hook>
class HookSlot {
 public:
  std::shared_ptr<const Hook> get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hook_;
  }
  void set(Hook hook) {
    std::shared_ptr<const Hook> fresh;
    if (hook) fresh = std::make_shared<const Hook>(std::move(hook));
    std::lock_guard<std::mutex> lock(mutex_);
    // The old hook goes with the last call that still runs it, outside the lock.
    hook_.swap(fresh);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Hook> hook_;
};

// Never destroyed: task threads still running while the process exits log
// and report through them after the statics have gone.
HookSlot<DebugHook>& debugHook() {
  static auto* hook = new HookSlot<DebugHook>;
  return *hook;
}
HookSlot<WideDebugHook>& wideDebugHook() {
  static auto* hook = new HookSlot<WideDebugHook>;
  return *hook;
}
HookSlot<AnalyticsHook>& analyticsHook() {
  static auto* hook = new HookSlot<AnalyticsHook>;
  return *hook;
}
}  // namespace

void printDebug(const char* text) {
  if (const auto hook = debugHook().get()) (*hook)(0, text);
}

void printDebugWide(const wchar_t* text) {
  if (const auto hook = wideDebugHook().get()) (*hook)(0, text);
}

void printDebugFormat(const boost::format& message) {
  const auto hook = debugHook().get();
  if (!hook) return;
  const std::string text = message.str();
  (*hook)(0, text.c_str());
}

bool debugHookSet() { return debugHook().get() != nullptr; }

void reportAnalyticsEvent(const char* taskName, const char* event, const char* key, long value) {
  if (const auto hook = analyticsHook().get()) (*hook)(taskName, event, key, value);
}

void setDebugHooks(DebugHook narrow, WideDebugHook wide) {
  debugHook().set(std::move(narrow));
  wideDebugHook().set(std::move(wide));
}

void setAnalyticsHook(AnalyticsHook hook) { analyticsHook().set(std::move(hook)); }

}  // namespace Quorlen
