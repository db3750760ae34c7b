// Feature and INFO-table library of the legacy engine family: start and end.
#pragma once

#include <cstdint>

extern "C" {
int32_t featinitC();  // non-zero on success
void featendC();

// Whether a coverage has label points (labexiC) or arcs (arcexiC): non-zero when it has.
// No coverage exists on this machine, so both answer 0.
int32_t labexiC(const char* coverage);
int32_t arcexiC(const char* coverage);
}
