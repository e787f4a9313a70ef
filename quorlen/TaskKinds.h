// Creation of an engine task from a TaskObject's constructor arguments: the
// kind string, then the arguments of that kind.
#pragma once

#include <nan.h>

#include "FlatInterface.h"

namespace QuorlenModule {

// Null for a kind that is not known. A list or bytes argument of the wrong
// kind throws a TypeError and sets `failed`.
TaskHandle* createEngineTask(const Nan::FunctionCallbackInfo<v8::Value>& info, bool& failed);

}  // namespace QuorlenModule
