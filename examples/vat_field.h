// A field of the value attribute table beside a raster (IN.vat.dbf), as the grid object's
// Lookup takes it.
#pragma once

#include "examples/analysis_options.h"
#include "examples/cli.h"

#include "platform/host/table/table_host.h"

#include <string>

namespace dalkhost {

// The field `name` of IN's value attribute table; on failure the reason is reported through
// ctx and the exit code returned (0 on success).
int VatFieldOf(cli::Context& ctx, const std::string& in, const std::string& name, ComPtr<IField>& field);

}  // namespace dalkhost
