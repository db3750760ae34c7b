/*
 * Hands start and end calls to the legacy log and answers 0 to coverage queries.
 */
#include "platform/legacy/fendal/fendal.h"

#include "platform/legacy/legacy_log.h"

extern "C" {
int32_t featinitC() { return dalk::legacy::StartResult("featinitC"); }
void featendC() { dalk::legacy::Record("featendC"); }
int32_t labexiC(const char*) { return 0; }
int32_t arcexiC(const char*) { return 0; }
}
