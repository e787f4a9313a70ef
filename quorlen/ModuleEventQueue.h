// The module-wide event queue: the engine's log and analytics hooks and the
// file-listing workers append from any thread; one async handle of the
// host's loop wakes the consumer, which takes the whole list under the lock
// and calls the JavaScript callbacks outside it, on the loop thread.
#pragma once

#include <nan.h>

#include <string>
#include <vector>

namespace QuorlenModule {

// Loop thread, once, from the module's registration.
void startModuleEventQueue();

// The callbacks of the three producers; loop thread.
void setDebugCallback(v8::Local<v8::Value> callback);
void setAnalyticsCallback(v8::Local<v8::Value> callback);
// Lists `paths` on a worker; its result reaches the kept file-paths callback later.
void listFilePaths(std::vector<std::wstring> paths, v8::Local<v8::Value> callback);

// The engine's hooks: any thread.
void onEngineLog(int level, const char* text);
void onEngineAnalytics(const char* taskName, const char* event, const char* key, long value);

}  // namespace QuorlenModule
