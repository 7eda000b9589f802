/*
 * Calls glibc's malloc tuning functions; with another C library both functions do nothing.
 */
#include "common/heap_memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace yelt::heap_memory {

void use_few_arenas() {
#if defined(__GLIBC__)
    mallopt(M_ARENA_MAX, 2);
#endif
}

void return_free_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace yelt::heap_memory
