// Grids read by coordinates outside a statement (the contour tracer, GridCellValue): a path
// or an in-memory name opens directly; a symbol of the library opens as the dataset it
// stands for, which the library names through its slots.
#pragma once

#include "platform/legacy/dravis/direct_layer.h"

#include <memory>
#include <string>

namespace dalk::eval {

// Null, with the reason, when the name opens nothing.
std::unique_ptr<dravis::DirectLayer> OpenCellLayer(const std::string& name, std::string& reason);

}  // namespace dalk::eval
