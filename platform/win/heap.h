// The process heap of Windows over malloc, with failure injection so that tests can
// reach the out-of-memory paths of the containers that live on it.
#pragma once

#include "platform/com/types.h"

#include <cstddef>

constexpr DWORD HEAP_ZERO_MEMORY = 0x8;

HANDLE GetProcessHeap();
// Null on failure (also for a heap handle other than the process heap's).
void* HeapAlloc(HANDLE heap, DWORD flags, size_t bytes);
// Null on failure; the old block then stays valid. A null block allocates.
void* HeapReAlloc(HANDLE heap, DWORD flags, void* block, size_t bytes);
BOOL HeapFree(HANDLE heap, DWORD flags, void* block);
// Size of a block from HeapAlloc, or (size_t)-1 for a null block.
size_t HeapSize(HANDLE heap, DWORD flags, const void* block);

namespace dalk::win {

// On the calling thread only: the next `successes` allocations succeed and every one
// after them fails, until ClearHeapFailure. Other threads are not affected.
void SetHeapFailureAfter(int32_t successes);
void ClearHeapFailure();

// Blocks allocated and not yet freed, over all threads (tests check for leaks).
int64_t HeapLiveBlocks();

// Scoped failure injection for a test.
class HeapFailureScope {
public:
    explicit HeapFailureScope(int32_t successes) { SetHeapFailureAfter(successes); }
    ~HeapFailureScope() { ClearHeapFailure(); }
    HeapFailureScope(const HeapFailureScope&) = delete;
    HeapFailureScope& operator=(const HeapFailureScope&) = delete;
};

}  // namespace dalk::win
