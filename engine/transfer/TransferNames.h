// The rules for the names of a transfer's files: relative paths with "/"
// between folders, such as Photos/2017/a.jpg. Shared by the upload (which makes
// its names unique) and the download (which finds free names and refuses names
// that would leave the receiving folder).
#pragma once

#include <string>

namespace Quorlen {

struct NameParts {
  std::wstring folder;     // before the last "/"; empty for a name of one element
  std::wstring stem;       // the last element without its extension
  std::wstring extension;  // with its dot; empty when there is none
};

// The extension of the last element is its text from its last "."; it has
// none when it holds no "." or is "." or "..". A leading dot counts, so
// ".empty" has the extension ".empty" and an empty stem.
NameParts splitName(const std::wstring& name);

// True when the name, taken from the network, may name a file below a
// receiving folder: one or more elements separated by "/", none of them empty,
// "." or "..", and no backslash or NUL anywhere, judged in the UTF-8 form
// that the file system gets. Anything else (an absolute name, "a/../../x",
// "a\\b", "", a character that has no UTF-8 form) is refused.
bool isSafeRelativeName(const std::wstring& name);

}  // namespace Quorlen
