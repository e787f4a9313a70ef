// The views that travel with task events: one file of a transfer, the file
// list of a transfer, and a change to one of the user's keys. Texts point into
// the engine's records, which outlive the listener call.
#pragma once

#include <memory>
#include <vector>

#include "flat/FlatInterface.h"
#include "flat/ListViewStore.h"
#include "ops/PushListenerTask.h"
#include "transfer/TransferTask.h"

namespace Quorlen {

using FileStateListStore = ListViewStore<FileStateListView, FileStateView>;

// Texts as pointers into the file state, numbers as values.
FileStateView makeFileStateView(const TransferTask::FileState& file);
// The list of an event's files, in their order.
std::unique_ptr<FileStateListStore> makeFileStateList(
    const std::vector<TransferTask::FileState*>& files);
MyKeyUpdateView makeMyKeyUpdateView(const PushListenerTask::MyKeyUpdate& update);

}  // namespace Quorlen
