// BasicFilter: the raster core library's base of pixel filters. It supplies the parts of
// IPixelFilter, IPersistStream, IDocumentVersionSupport and IFilterAccess that filters
// share (a 1 x 1 neighbourhood, dirty tracking, no size limit, no older stand-in object,
// the access mode); a filter derives from it, implements Filter, Load, Save, GetClassID
// and IsSupportedAtVersion, and supplies IUnknown. The attribute-table filter builds on it.
#pragma once

#include "platform/com/persist.h"
#include "platform/host/pixel_filter.h"

class BasicFilter : public IPixelFilter, public IPersistStream, public IDocumentVersionSupport, public IFilterAccess {
public:
    // IPixelFilter
    HRESULT GetSize(LONG* columns, LONG* rows) override;
    HRESULT GetCenterPosition(LONG* column, LONG* row) override;
    // IPersistStream
    HRESULT IsDirty() override { return m_dirty ? S_OK : S_FALSE; }
    HRESULT GetSizeMax(ULARGE_INTEGER* size) override;
    // IDocumentVersionSupport: no older object stands in for a filter (VT_EMPTY).
    HRESULT ConvertToSupportedObject(dalkMivolaVersion version, VARIANT* object) override;
    // IFilterAccess
    HRESULT get_Access(dalkFilterAccessType* access) override;
    HRESULT put_Access(dalkFilterAccessType access) override;

protected:
    BasicFilter() = default;
    ~BasicFilter() = default;
    void SetDirty(bool dirty) { m_dirty = dirty; }

private:
    bool m_dirty = false;
    dalkFilterAccessType m_access = dalkFilterAccessRead;
};
