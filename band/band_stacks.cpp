// The band's stacks: the grid's MakeIndexStack.
#include "band/vu_band.h"
#include "grid/stacks.h"
#include "platform/host/object.h"

namespace dalk {

HRESULT VUBand::MakeStack(BSTR stackPath, LONG count, BSTR paths) {
    return host::detail::Guard([&] { return analysis::MakeStackFromList(stackPath, count, paths, kClsidVUBand); });
}

namespace {

// Holds the band for as long as it lives.
class StackMaker final : public host::detail::Object<IBandStackMaker> {
public:
    // The counted reference in `m_hold` keeps the raw `m_band` valid, so a caller may release the
    // band and still use the maker.
    explicit StackMaker(VUBand* band) : m_band(band), m_hold(static_cast<IVUBand*>(band)) {}
    HRESULT MakeStack(BSTR stackPath, LONG count, BSTR paths) override {
        return m_band->MakeStack(stackPath, count, paths);
    }

private:
    VUBand* m_band;
    ComPtr<IVUBand> m_hold;
};

}  // namespace

// Each accepted request creates a new maker, so two requests give two objects. For another
// interface `*ppv` is left unwritten, and the caller must go by the result.
HRESULT VUBand::AnswerStackMaker(REFIID riid, void** ppv) {
    if (riid != uuidof<IBandStackMaker>()) return E_NOINTERFACE;
    return host::detail::Guard([&]() -> HRESULT {
        *ppv = static_cast<IBandStackMaker*>(new StackMaker(this));
        return S_OK;
    });
}

}  // namespace dalk
