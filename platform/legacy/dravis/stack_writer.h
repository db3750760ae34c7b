// The engine's stack ("GRID Stack 7.x"): at an extensionless path S, one multi-band native
// grid file (the form the host makes for a multi-band extensionless output: GeoTIFF, tiled
// 256 x 256, DEFLATE) whose band i holds the cells of member i, and beside it the INFO table
// "S.stk" (S.stk.dbf) whose text item GRID lists the members in band order. StackMake and the
// MakeStack command both write it here.
#pragma once

#include <string>
#include <vector>

namespace dalk::dravis {

// The longest member name the stack table holds (a dBASE text field).
inline constexpr size_t kStackNameChars = 254;

// Writes the stack of the members (grid paths or in-memory names, all on one grid: size and
// position); false with a reason (nothing written, an older stack kept) otherwise. Integer
// members give an int32 stack (NoData -2147483647), others a float32 one (NoData -FLT_MAX).
bool WriteStack(const std::string& stack, const std::vector<std::string>& members, std::string& reason);

}  // namespace dalk::dravis
