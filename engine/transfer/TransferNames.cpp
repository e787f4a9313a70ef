#include "transfer/TransferNames.h"

#include "util/Text.h"

namespace Quorlen {

NameParts splitName(const std::wstring& name) {
  NameParts parts;
  const size_t slash = name.rfind(L'/');
  std::wstring last = name;
  if (slash != std::wstring::npos) {
    parts.folder = name.substr(0, slash);
    last = name.substr(slash + 1);
  }
  const size_t dot = last.rfind(L'.');
  if (dot == std::wstring::npos || last == L"." || last == L"..") {
    parts.stem = last;
  } else {
    parts.stem = last.substr(0, dot);
    parts.extension = last.substr(dot);
  }
  return parts;
}

bool isSafeRelativeName(const std::wstring& name) {
  // Judged in the form that reaches the file system: a character without a
  // UTF-8 form would drop out of it, and "." U+110000 "." would become "..".
  const std::string narrow = toUtf8(name);
  if (fromUtf8(narrow) != name) return false;
  if (narrow.find('\\') != std::string::npos || narrow.find('\0') != std::string::npos)
    return false;
  size_t begin = 0;
  for (;;) {
    const size_t end = narrow.find('/', begin);
    const std::string element =
        narrow.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    if (element.empty() || element == "." || element == "..") return false;
    if (end == std::string::npos) return true;
    begin = end + 1;
  }
}

}  // namespace Quorlen
