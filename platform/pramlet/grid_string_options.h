// Option lists of the statement builders: each option goes after a comma, so that the list
// can follow the operands (the builders drop its leading comma when it comes first).
#pragma once

#include "platform/tolvek/string.h"

// Appends ", " and the option.
void GRID_StringAddString(String& options, const String& option);
