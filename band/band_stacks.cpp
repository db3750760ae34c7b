// The band's stacks: the grid's MakeIndexStack.
#include "band/vu_band.h"
#include "grid/stacks.h"

namespace dalk {

HRESULT VUBand::MakeStack(BSTR stackPath, LONG count, BSTR paths) {
    return host::detail::Guard([&] { return analysis::MakeStackFromList(stackPath, count, paths, kClsidVUBand); });
}

}  // namespace dalk
