// The expansion of the files and folders that a user picked into the files
// they hold, for engineGetAllFilePaths. No shared state: any thread.
//
// Paths keep their own form: "/" is the separator here and a backslash is an
// ordinary character of a name, so nothing is rewritten.
#pragma once

#include <string>
#include <vector>

#include "flat/FlatInterface.h"

namespace Quorlen {

// Each given path in order; a folder is replaced by the regular files below
// it (links to folders not walked), sorted by their wide units. A walk that
// fails keeps what it found before the failure.
std::vector<std::wstring> expandFilePaths(const std::vector<std::wstring>& paths);

// The entries of the expanded paths whose size and time can be read; the
// caller frees the list with freeFilePathList.
FilePathList* makeFilePathList(const std::vector<std::wstring>& paths);
void freeFilePathList(FilePathList* list);

}  // namespace Quorlen
