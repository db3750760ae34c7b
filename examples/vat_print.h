// The value attribute table beside a grid (GRID.vat.dbf) printed as CSV, read through the
// host's table model; `dalkhost vat` and the grid and band verbs print it so.
#pragma once

#include "examples/cli.h"

#include <string>

namespace dalkhost {

// All or nothing: a failed read prints no partial table; 1 after ctx.Fail.
int PrintVat(cli::Context& ctx, const std::string& grid);

}  // namespace dalkhost
