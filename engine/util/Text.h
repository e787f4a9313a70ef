// Conversions between the engine's two text forms: UTF-8 std::string and wide
// std::wstring (one code point per wchar_t on this platform). Invalid
// sequences are dropped. A lone surrogate is carried over as one unit and
// back, so that a name the host gave survives a round trip.
#pragma once

#include <string>

namespace Quorlen {

std::string toUtf8(const std::wstring& text);
std::wstring fromUtf8(const std::string& text);

// Lower-cases ASCII letters one by one; other bytes stay as they are.
std::string toLowerAscii(std::string text);

}  // namespace Quorlen
