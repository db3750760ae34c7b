// A test stand-in for an entry's analysis raster: reads fail on demand, everything else
// goes to a real raster.
#pragma once

#include "platform/host/host.h"

// Stands between a caller and a real raster, passing calls on through interface pointers fetched
// once in the constructor, while Read can be made to fail at any moment. QueryInterface hands out
// this object's own interfaces instead of the inner raster's, so a caller that moves between
// interfaces here stays on the wrapper and its reads are still counted. A test flips fail and
// looks at reads between calls.
class FailingRaster final : public IRaster, public IRasterProps, public IGeoDataset, public IRasterBandCollection {
public:
    explicit FailingRaster(ComPtr<IRaster> inner) : m_inner(std::move(inner)) {
        // m_geo and m_bands may stay null here, and QueryInterface then refuses those two
        // interfaces, so a caller that asks for them never gets a forwarder with nothing behind
        // it.
        m_inner.As(m_props);
        m_inner.As(m_geo);
        m_inner.As(m_bands);
    }
    bool fail = false;
    int reads = 0;
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // Both ids must give the same pointer: the class has several interface bases, and COM
        // identity is compared through IUnknown.
        if (riid == uuidof<IUnknown>() || riid == uuidof<IRaster>()) *ppv = static_cast<IRaster*>(this);
        else if (riid == uuidof<IRasterProps>()) *ppv = static_cast<IRasterProps*>(this);
        else if (riid == uuidof<IGeoDataset>() && m_geo) *ppv = static_cast<IGeoDataset*>(this);
        else if (riid == uuidof<IRasterBandCollection>() && m_bands) *ppv = static_cast<IRasterBandCollection*>(this);
        else return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++m_count; }
    // The new count is kept in a local because m_count is gone once the object deletes itself.
    ULONG Release() override {
        const ULONG left = --m_count;
        if (left == 0) delete this;
        return left;
    }
    // The counter rises before fail is looked at, so refused reads count too. A refused read never
    // reaches the inner raster and leaves the block as it was.
    HRESULT Read(IPnt* topLeft, IPixelBlock* block) override {
        ++reads;
        return fail ? E_FAIL : m_inner->Read(topLeft, block);
    }
    HRESULT CreatePixelBlock(IPnt* size, IPixelBlock** block) override { return m_inner->CreatePixelBlock(size, block); }
    HRESULT get_Width(LONG* v) override { return m_props->get_Width(v); }
    HRESULT put_Width(LONG v) override { return m_props->put_Width(v); }
    HRESULT get_Height(LONG* v) override { return m_props->get_Height(v); }
    HRESULT put_Height(LONG v) override { return m_props->put_Height(v); }
    HRESULT get_PixelType(rstPixelType* v) override { return m_props->get_PixelType(v); }
    HRESULT put_PixelType(rstPixelType v) override { return m_props->put_PixelType(v); }
    HRESULT get_NoDataValue(VARIANT* v) override { return m_props->get_NoDataValue(v); }
    HRESULT put_NoDataValue(VARIANT v) override { return m_props->put_NoDataValue(v); }
    HRESULT get_MeanCellSize(IPnt** v) override { return m_props->get_MeanCellSize(v); }
    HRESULT get_IsInteger(VARIANT_BOOL* v) override { return m_props->get_IsInteger(v); }
    // The answer comes from m_props even when the caller holds IGeoDataset; m_geo only decides
    // whether that interface is offered.
    HRESULT get_SpatialReference(ISpatialReference** v) override { return m_props->get_SpatialReference(v); }  // both
    HRESULT put_SpatialReference(ISpatialReference* v) override { return m_props->put_SpatialReference(v); }
    HRESULT get_Extent(IEnvelope** v) override { return m_props->get_Extent(v); }   // both interfaces
    HRESULT put_Extent(IEnvelope* v) override { return m_props->put_Extent(v); }
    HRESULT Add(IRasterBand* band, LONG index) override { return m_bands->Add(band, index); }
    HRESULT get_Count(LONG* count) override { return m_bands->get_Count(count); }
    HRESULT Remove(LONG index) override { return m_bands->Remove(index); }
    HRESULT Clear() override { return m_bands->Clear(); }
    HRESULT AppendBand(IRasterBand* band) override { return m_bands->AppendBand(band); }
    HRESULT AppendBands(IRasterBandCollection* bands) override { return m_bands->AppendBands(bands); }
    HRESULT get_BandIndex(IRasterBand* band, LONG* index) override { return m_bands->get_BandIndex(band, index); }
    HRESULT Item(LONG index, IRasterBand** band) override { return m_bands->Item(index, band); }
    HRESULT get_BandByName(BSTR name, IRasterBand** band) override { return m_bands->get_BandByName(name, band); }

private:
    // Starts at one, so whoever creates the object already owns a reference and must not add
    // another for itself.
    ULONG m_count = 1;
    ComPtr<IRaster> m_inner;
    ComPtr<IRasterProps> m_props;
    ComPtr<IGeoDataset> m_geo;
    ComPtr<IRasterBandCollection> m_bands;
};

