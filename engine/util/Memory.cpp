#include "util/Memory.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace Quorlen {

namespace {

constexpr size_t kLongList = 1000;

}  // namespace

void giveBackFreedPages(size_t files) {
#ifdef __GLIBC__
  if (files >= kLongList) malloc_trim(0);
#else
  (void)files;
#endif
}

}  // namespace Quorlen
