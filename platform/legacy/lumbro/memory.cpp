// The base library's memory routines: blocks the callbacks allocate for the engine to
// keep and free (band texts and the like).
#include "platform/legacy/lumbro/lumbro.h"

#include <cstdlib>

extern "C" {

void* CAllocate1(int32_t count, int32_t size) {
    if (count <= 0 || size <= 0) return nullptr;
    return std::calloc(static_cast<size_t>(count), static_cast<size_t>(size));
}

void CFree1(void* block) { std::free(block); }

}
