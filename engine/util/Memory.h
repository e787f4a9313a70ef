// Giving freed memory back to the system after work on long file lists.
#pragma once

#include <cstddef>

namespace Quorlen {

// After a step or a pass over `files` files: the pages that their freed
// texts and lists left are given back (glibc; nothing elsewhere), so that
// what comes next does not come on top of them. Below a thousand files there
// is too little to give back for the cost of the walk.
void giveBackFreedPages(size_t files);

}  // namespace Quorlen
