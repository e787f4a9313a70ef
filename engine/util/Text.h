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

// Lower-cases every character that Unicode gives a lower-case form (one code
// point for one), whatever locale the process runs in.
std::wstring toLowerWide(std::wstring text);

// True when the text can be sent as (part of) a header line: no CR or LF,
// which would end the line and begin another of the sender's choosing, and
// no NUL, which would cut it short.
bool isHeaderSafe(const std::string& text);

}  // namespace Quorlen
