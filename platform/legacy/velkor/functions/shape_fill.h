// The shape fill's budget of held vertices: past it the held shapes are burnt into a whole
// in-memory grid. Tests lower it to reach that path with few shapes.
#pragma once

#include <cstddef>

namespace dalk::legacy {

// Sets the budget (0: the default) and returns the one before.
size_t SetShapeFillHeldVertices(size_t vertices);

}  // namespace dalk::legacy
