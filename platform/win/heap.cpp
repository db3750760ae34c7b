/*
 * Serves the process heap from malloc, calloc, realloc and free, storing each block's requested
 * size just in front of the pointer the caller gets. HeapAlloc and HeapReAlloc write that size,
 * and HeapReAlloc and HeapSize read it back, so a pointer from elsewhere must not be passed in. A
 * per-thread allowance makes allocations fail on demand, while one atomic count of live blocks is
 * shared by all threads.
 */
#include "platform/win/heap.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {
char s_processHeap;  // its address is the process heap handle
thread_local int32_t t_successesLeft = -1;  // -1: no failure injected
std::atomic<int64_t> s_liveBlocks{0};

// Each block carries its size in front, so HeapReAlloc and HeapSize know it.
constexpr size_t kHeader = alignof(std::max_align_t);

// Spends one unit of the allowance per success: with 2 set, two calls pass (2 to 1 to 0) and later
// ones fail, since 0 is not counted down to -1.
bool InjectedFailure() {
    if (t_successesLeft < 0) return false;
    if (t_successesLeft == 0) return true;
    --t_successesLeft;
    return false;
}

size_t& SizeOf(void* block) { return *reinterpret_cast<size_t*>(static_cast<char*>(block) - kHeader); }
}  // namespace

HANDLE GetProcessHeap() { return &s_processHeap; }

void* HeapAlloc(HANDLE heap, DWORD flags, size_t bytes) {
    // The injection test comes last, so a call refused for its heap or size leaves the allowance
    // alone.
    if (heap != &s_processHeap || bytes > SIZE_MAX - kHeader || InjectedFailure()) return nullptr;
    char* raw = static_cast<char*>((flags & HEAP_ZERO_MEMORY) ? std::calloc(1, bytes + kHeader)
                                                               : std::malloc(bytes + kHeader));
    if (!raw) return nullptr;
    *reinterpret_cast<size_t*>(raw) = bytes;
    s_liveBlocks.fetch_add(1);
    return raw + kHeader;
}

void* HeapReAlloc(HANDLE heap, DWORD flags, void* block, size_t bytes) {
    if (!block) return HeapAlloc(heap, flags, bytes);
    if (heap != &s_processHeap || bytes > SIZE_MAX - kHeader || InjectedFailure()) return nullptr;
    size_t oldBytes = SizeOf(block);
    char* raw = static_cast<char*>(std::realloc(static_cast<char*>(block) - kHeader, bytes + kHeader));
    if (!raw) return nullptr;
    *reinterpret_cast<size_t*>(raw) = bytes;
    // Growing from 10 to 16 bytes clears bytes 10 to 15 and leaves the old contents as they are.
    if ((flags & HEAP_ZERO_MEMORY) && bytes > oldBytes) std::memset(raw + kHeader + oldBytes, 0, bytes - oldBytes);
    return raw + kHeader;
}

BOOL HeapFree(HANDLE heap, DWORD, void* block) {
    if (heap != &s_processHeap) return FALSE;
    if (!block) return TRUE;
    std::free(static_cast<char*>(block) - kHeader);
    s_liveBlocks.fetch_sub(1);
    return TRUE;
}

size_t HeapSize(HANDLE heap, DWORD, const void* block) {
    if (heap != &s_processHeap || !block) return static_cast<size_t>(-1);
    return SizeOf(const_cast<void*>(block));
}

namespace dalk::win {
void SetHeapFailureAfter(int32_t successes) { t_successesLeft = successes < 0 ? 0 : successes; }
void ClearHeapFailure() { t_successesLeft = -1; }
int64_t HeapLiveBlocks() { return s_liveBlocks.load(); }
}  // namespace dalk::win
