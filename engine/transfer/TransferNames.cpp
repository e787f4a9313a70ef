#include "transfer/TransferNames.h"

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
  if (name.find(L'\\') != std::wstring::npos || name.find(L'\0') != std::wstring::npos)
    return false;
  size_t begin = 0;
  for (;;) {
    const size_t end = name.find(L'/', begin);
    const std::wstring element =
        name.substr(begin, end == std::wstring::npos ? std::wstring::npos : end - begin);
    if (element.empty() || element == L"." || element == L"..") return false;
    if (end == std::wstring::npos) return true;
    begin = end + 1;
  }
}

}  // namespace Quorlen
