/*
 * Extends the caller's string in place, so "a" with option "b" becomes "a, b".
 */
#include "platform/pramlet/grid_string_options.h"

void GRID_StringAddString(String& options, const String& option) {
    options += String(L", ");
    options += option;
}
