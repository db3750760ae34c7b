/*
 * Backs the task allocator with the C heap; zero-byte requests ask for one byte.
 */
#include "platform/com/memory.h"

#include <cstdlib>

void* CoTaskMemAlloc(size_t bytes) noexcept { return std::malloc(bytes ? bytes : 1); }
void* CoTaskMemRealloc(void* block, size_t bytes) noexcept { return std::realloc(block, bytes ? bytes : 1); }
void CoTaskMemFree(void* block) noexcept { std::free(block); }
