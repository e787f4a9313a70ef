// The translation of a task's internal events (state, detailed code) into the
// public state and detailed state of the flat interface, and the names of the
// public values. The internal codes of ERROR 522 and up mean different things
// for different task classes, so every rule names the classes it applies to.
#pragma once

#include <cstdint>

namespace Quorlen {

// What the listener hands on as the event's parameter.
enum class EventParam {
  NONE,
  PROGRESS,          // the handle's progress view of the event's FileState
  DEVICE_ID,         // the device id of the event's credential record
  KEY,               // the text of the event's std::wstring
  FILE_LIST,         // the handle's file-list view of the event's FileStates
  NOTIFICATION_KEY,  // the text of the event's std::wstring, or the key of its record
  MY_KEY_UPDATE,     // the handle's view of the event's key update
};

struct Translation {
  int state;
  int detail;
  EventParam param;
};

// `classes` as taskClassesOf gives them.
Translation translateEvent(uint32_t classes, int state, int code);

// Null outside 0-5 and 0-49.
const char* publicStateName(unsigned state);
const char* publicDetailedStateName(unsigned detail);

}  // namespace Quorlen
