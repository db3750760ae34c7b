// Feature and INFO-table library of the legacy engine family: start and end.
#pragma once

#include <cstdint>

extern "C" {
int32_t featinitC();  // non-zero on success
void featendC();
}
