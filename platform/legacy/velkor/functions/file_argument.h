// Files that function arguments name (remap files, kernel files) are named like datasets:
// a relative name is taken against the engine workspace. Used by reclass.cpp and focal.cpp.
#pragma once

#include "platform/legacy/dravis/direct_layer.h"

#include <string>

namespace dalk::eval::functions {

inline std::string ResolveFileArgument(const std::string& name) {
    const dravis::LayerName layer = dravis::ParseLayerName(name);
    return layer.kind == dravis::LayerName::Kind::File ? layer.key : name;
}

}  // namespace dalk::eval::functions
