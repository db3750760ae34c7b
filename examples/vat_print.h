// Writes the value-attribute table of a grid (GRID.vat.dbf beside it) as CSV on stdout,
// read through the host's table model: every field but the object id, numbers as the host
// prints them. All or nothing: a failed read prints no partial table.
#pragma once

#include "examples/cli.h"

#include <string>

namespace dalkhost {

int PrintVat(cli::Context& ctx, const std::string& grid);

}  // namespace dalkhost
