/*
 * Supplies raw memory from malloc, to be released through SEFree.
 */
#include "TesRender/Entity.h"

#include <cstdlib>
#include <new>

namespace fhse {

void* Base::SEAllocate(std::size_t size) {
    // malloc(0) may return null, which would look like exhausted memory.
    void* block = std::malloc(size ? size : 1);
    if (!block) throw std::bad_alloc();
    return block;
}

void Base::SEFree(void* block) {
    std::free(block);
}

}  // namespace fhse
