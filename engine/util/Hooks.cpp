#include "util/Hooks.h"

#include <string>

namespace Quorlen {

namespace {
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

void reportAnalyticsEvent(const char* taskName, const char* event, const char* key, long value) {
  if (analyticsHook()) analyticsHook()(taskName, event, key, value);
}

void setDebugHooks(DebugHook narrow, WideDebugHook wide) {
  debugHook() = std::move(narrow);
  wideDebugHook() = std::move(wide);
}

void setAnalyticsHook(AnalyticsHook hook) { analyticsHook() = std::move(hook); }

}  // namespace Quorlen
