// The bypass rules of the proxy settings: which URLs go direct although a
// proxy is configured.
#pragma once

#include <cstddef>

#include "env/Url.h"

namespace Quorlen {

// True when an entry of the list matches the URL. Entries are separated by
// `separator`; white space around them is dropped; an entry of 256 characters
// or more is ignored.
bool matchProxyBypassList(const Chrome::Url& url, const char* list, char separator);
// One entry, the first applicable rule deciding: "host:port" (the port must
// equal the URL's), an IPv4 address with an optional prefix length
// ("10.1.0.0/16"), a domain suffix (".example.com", the host must be longer),
// else a host pattern with "*". The entry text may be cut at its ':'.
bool matchProxyBypassEntry(const Chrome::Url& url, char* entry, size_t length);
// Case-insensitive match of a text against a pattern in which "*" stands for
// any run of characters (a run of stars is one star); every other character,
// "?" included, stands for itself. Takes at most pattern times text steps.
bool wildcardMatch(const char* text, const char* pattern);

}  // namespace Quorlen
