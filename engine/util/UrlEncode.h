// Percent-encoding of texts for API paths, in the form-encoding flavour: a
// space becomes "+", "*" stays as it is and "~" is encoded.
#pragma once

#include <string>

namespace Quorlen {

// Encodes the text up to its first NUL byte; empty when libcurl cannot make a handle.
std::string urlEncode(const std::string& text);
// urlEncode of the UTF-8 form. Used for keys and names in API paths.
std::string urlEncodeWide(const std::wstring& text);

}  // namespace Quorlen
