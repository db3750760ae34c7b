/*
 * Walks lists of rasters and of names as COM enumerations. Each creating function copies the
 * caller's vector into a new object, so later changes to that vector do not reach a running walk,
 * and the raster copy holds a reference on its rasters. Next hands out the element at m_next and
 * moves on; Reset goes back to index 0.
 */
#include "platform/host/enumerations.h"

#include "platform/host/host.h"
#include "platform/host/object.h"

namespace dalk::host {

namespace {

class RasterEnumeration final : public detail::Object<IEnumRaster> {
public:
    explicit RasterEnumeration(const std::vector<ComPtr<IRaster>>& rasters) : m_rasters(rasters) {}
    HRESULT Next(IRaster** raster) override {
        if (!raster) return E_POINTER;
        *raster = nullptr;
        if (m_next >= m_rasters.size()) return S_FALSE;
        *raster = m_rasters[m_next++].Get();
        // A null entry in the list comes back as null with S_OK; only S_FALSE marks the end.
        if (*raster) (*raster)->AddRef();
        return S_OK;
    }
    HRESULT Reset() override {
        m_next = 0;
        return S_OK;
    }

private:
    std::vector<ComPtr<IRaster>> m_rasters;
    size_t m_next = 0;
};

class NameEnumeration final : public detail::Object<IEnumBSTR> {
public:
    explicit NameEnumeration(const std::vector<std::wstring>& names) : m_names(names) {}
    HRESULT Next(BSTR* text) override {
        if (!text) return E_POINTER;
        *text = nullptr;
        if (m_next >= m_names.size()) return S_FALSE;
        const std::wstring& name = m_names[m_next++];
        *text = SysAllocStringLen(name.data(), static_cast<UINT>(name.size()));
        // An empty name still gives a non-null BSTR of length 0, so null here means the allocation
        // failed.
        return *text ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT Reset() override {
        m_next = 0;
        return S_OK;
    }

private:
    std::vector<std::wstring> m_names;
    size_t m_next = 0;
};

}  // namespace

ComPtr<IEnumRaster> CreateRasterEnumeration(const std::vector<ComPtr<IRaster>>& rasters) {
    return ComPtr<IEnumRaster>::Attach(new RasterEnumeration(rasters));
}

ComPtr<IEnumBSTR> CreateNameEnumeration(const std::vector<std::wstring>& names) {
    return ComPtr<IEnumBSTR>::Attach(new NameEnumeration(names));
}

}  // namespace dalk::host
