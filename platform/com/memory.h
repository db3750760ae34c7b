// The COM task allocator: memory handed across an interface boundary (ProgID texts,
// StringFromCLSID results) is allocated and freed with these.
#pragma once

#include "platform/com/types.h"

void* CoTaskMemAlloc(size_t bytes) noexcept;
void* CoTaskMemRealloc(void* block, size_t bytes) noexcept;
void CoTaskMemFree(void* block) noexcept;
