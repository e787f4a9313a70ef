#include "util/Hooks.h"

#include <locale>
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

DebugHook& debugHook() {
  static DebugHook hook;
  return hook;
}
WideDebugHook& wideDebugHook() {
  static WideDebugHook hook;
  return hook;
}
AnalyticsHook& analyticsHook() {
  static AnalyticsHook hook;
  return hook;
}
}  // namespace

void printDebug(const char* text) {
  if (debugHook()) debugHook()(0, text);
}

void printDebugWide(const wchar_t* text) {
  if (wideDebugHook()) wideDebugHook()(0, text);
}

void printDebugFormat(const boost::format& message) {
  if (!debugHook()) return;
  const std::string text = message.str();
  debugHook()(0, text.c_str());
}

bool debugHookSet() { return static_cast<bool>(debugHook()); }

void reportAnalyticsEvent(const char* taskName, const char* event, const char* key, long value) {
  if (analyticsHook()) analyticsHook()(taskName, event, key, value);
}

void setDebugHooks(DebugHook narrow, WideDebugHook wide) {
  debugHook() = std::move(narrow);
  wideDebugHook() = std::move(wide);
}

void setAnalyticsHook(AnalyticsHook hook) { analyticsHook() = std::move(hook); }

}  // namespace Quorlen
