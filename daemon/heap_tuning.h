// How webcfgd keeps its heap between requests; firewall_bench hosts the
// module the same way.
#pragma once

#include <malloc.h>

namespace webcfgd {

// A get reply of a full table builds and frees a few hundred kilobytes in
// small pieces at once (the schedule page: thousands of cJSON nodes and a
// 200 KB text). With glibc's defaults the freed top of the heap goes back
// to the kernel after each request and faults in again, page by page, at
// the next; keeping up to 2 MiB of freed heap spares that. Blocks of 1 MiB
// and more (a password hash's working memory) still get their own mapping
// and are returned when freed, so the peak stays what it was.
inline void keepFreedHeap() {
#ifdef M_TRIM_THRESHOLD
    mallopt(M_TRIM_THRESHOLD, 2 << 20);
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

}  // namespace webcfgd
