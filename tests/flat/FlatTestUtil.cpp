#include "FlatTestUtil.h"

#include <gtest/gtest.h>

#include "flat/FlatRegistries.h"
#include "util/Text.h"

namespace QuorlenTest {

std::string describeFlatEvent(int state, int detail, const void* param) {
  if (!param) return std::string();
  if (state == QUORLEN_STATE_TRANSFERRING) {
    const auto* file = static_cast<const FileStateView*>(param);
    return utf8(file->name) + " " + std::to_string(file->size) + " " + std::to_string(file->sent) +
           " " + std::to_string(file->isExcluded);
  }
  switch (detail) {
    case QUORLEN_DETAILED_STATE_PREPARING_UPDATED_KEY:
      return utf8(static_cast<const wchar_t*>(param));
    case QUORLEN_DETAILED_STATE_PREPARING_UPDATED_DEVICE_ID: return static_cast<const char*>(param);
    case QUORLEN_DETAILED_STATE_PREPARING_UPDATED_FILE_LIST: {
      const auto* list = static_cast<const FileStateListView*>(param);
      std::string names;
      for (uint32_t i = 0; i < list->count; ++i)
        names += (i ? "|" : "") + utf8(list->entries[i].name);
      return names;
    }
    default: return std::string();
  }
}

void recordFlatEvent(int state, int detail, const void* param, void* user) {
  static_cast<TaskEvents*>(user)->onEvent(state, detail, param);
}

void listenFlat(TaskHandle* task, TaskEvents& events) {
  taskSetListener(task, recordFlatEvent, &events);
}

int runFlat(TaskHandle* task, TaskEvents& events, std::chrono::milliseconds timeout) {
  listenFlat(task, events);
  taskStart(task);
  if (!events.waitForFinished(timeout)) taskCancel(task);
  taskWait(task);
  return events.finished();
}

OptionValue* standinOption(const Standin& standin) {
  OptionValue* option = optionCreate();
  optionSetValue(option, OPTION_API_URL, standin.apiUrl().c_str());
  optionSetValue(option, OPTION_PUSH_URL, standin.pushUrl().c_str());
  return option;
}

Quorlen::TaskHandle& internalTask(TaskHandle* task) {
  Quorlen::TaskHandle* found = Quorlen::taskRegistry().find(task);
  if (!found) throw std::runtime_error("not a registered task handle");
  return *found;
}

std::string utf8(const wchar_t* text) { return text ? Quorlen::toUtf8(text) : std::string(); }

int32_t numberOf(void* out) { return static_cast<int32_t>(reinterpret_cast<intptr_t>(out)); }

}  // namespace QuorlenTest
