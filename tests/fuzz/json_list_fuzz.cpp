// Any text, as a relay might send it: the list reader must give the whole
// reader's answer and tree, and neither may fault.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "JsonListCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string why = QuorlenTest::listReadingDiffers(text);
  if (!why.empty()) {
    std::fprintf(stderr, "list reader differs: %s\n", why.c_str());
    std::abort();
  }
  return 0;
}
