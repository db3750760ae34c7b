// VuMultiRasterCursorWrapper: the COM face of Vu::MultiRasterCursor for clients of the
// host. Init takes the input rasters as a SAFEARRAY of object pointers; Next hands the
// input blocks out as a SAFEARRAY of VT_UNKNOWN.
#pragma once

#include "parallel/raster_cursors.h"
#include "platform/com/variant_types.h"
#include "server/unknown.h"

#include <memory>
#include <vector>

DALK_INTERFACE_(IVUMultiRasterCursor, IUnknown, "{F8352D57-ADC6-417E-B4E2-1138C3493449}") {
    // inputs: a 1-D array of VT_UNKNOWN or VT_DISPATCH rasters holding at least count
    // elements; E_INVALIDARG otherwise.
    virtual HRESULT Init(IPnt* blockSize, SAFEARRAY* inputs, LONG count, IRaster* output, LONG margin) = 0;
    virtual HRESULT Next(SAFEARRAY** blocks, IPixelBlock** outputBlock, SHORT* more) = 0;
    virtual HRESULT Pos(IPnt** position) = 0;
    virtual HRESULT Reset() = 0;
};

namespace Vu {

class VuMultiRasterCursorWrapper : public dalk::Unknown, public IVUMultiRasterCursor {
public:
    explicit VuMultiRasterCursorWrapper(IUnknown* outer) noexcept : dalk::Unknown(outer) {}
    ~VuMultiRasterCursorWrapper() override;

    DALK_DELEGATING_UNKNOWN()
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    const wchar_t* GetClassName() override { return L"VuMultiRasterCursorWrapper"; }
    HRESULT GetClassID(CLSID* clsid) override;

    HRESULT Init(IPnt* blockSize, SAFEARRAY* inputs, LONG count, IRaster* output, LONG margin) override;
    HRESULT Next(SAFEARRAY** blocks, IPixelBlock** outputBlock, SHORT* more) override;
    HRESULT Pos(IPnt** position) override;
    HRESULT Reset() override;

private:
    void ReleaseBlocks();

    std::shared_ptr<MultiRasterCursor> m_cursor;
    LONG m_count = 0;
    std::vector<IPixelBlock*> m_blocks;  // owning references
    ComPtr<IPixelBlock> m_outputBlock;
};

}  // namespace Vu
