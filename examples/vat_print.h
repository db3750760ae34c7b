// What the grid and band verbs share: the value attribute table beside a grid (GRID.vat.dbf)
// printed as CSV through the host's table model (`dalkhost vat` prints it so too), and a
// failure reported with the library's messages when it left any.
#pragma once

#include "examples/cli.h"

#include <string>

namespace dalkhost {

// All or nothing: a failed read prints no partial table; 1 after ctx.Fail.
int PrintVat(cli::Context& ctx, const std::string& grid);
// ctx.Fail with the library's numbered messages, or `what` when it left none.
int FailWithMessages(cli::Context& ctx, const std::string& what, HRESULT hr);

}  // namespace dalkhost
