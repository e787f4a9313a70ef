// Process-wide hooks through which every log line and analytics event of the
// engine leaves it. The engine writes no log file itself: a hook that is not
// set swallows the call.
//
// The hooks are called from any engine thread, concurrently, so a hook must be
// safe to call from any thread. The setters may run at any time, also while
// engine threads call the hooks: a call that began before a hook was replaced
// still ends on the old hook, and every call that begins after uses the new one.
#pragma once

#include <functional>

#include <boost/format.hpp>

namespace Quorlen {

// The level is always 0. The text is only valid during the call.
using DebugHook = std::function<void(int level, const char* text)>;
using WideDebugHook = std::function<void(int level, const wchar_t* text)>;
using AnalyticsHook =
    std::function<void(const char* taskName, const char* event, const char* key, long value)>;

void printDebug(const char* text);
void printDebugWide(const wchar_t* text);
// Renders the message with its %1%, %2%, ... filled and passes it to printDebug.
void printDebugFormat(const boost::format& message);
// True while a narrow debug hook is set: a message that costs work to build
// need not be built when nobody reads it.
bool debugHookSet();
void reportAnalyticsEvent(const char* taskName, const char* event, const char* key, long value);

// An empty callable clears its hook.
void setDebugHooks(DebugHook narrow, WideDebugHook wide);
void setAnalyticsHook(AnalyticsHook hook);

}  // namespace Quorlen
