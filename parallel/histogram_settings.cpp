#include "parallel/histogram.h"

namespace Vu {

int32_t ReadUniqueValueLimit() { return kDefaultUniqueValueLimit; }

}  // namespace Vu
