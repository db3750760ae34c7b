// The inner raster band: a band object that is empty until it is opened on a dataset path,
// then answers as the first band of that dataset. The grid object and the band hold one and
// replace it when a result is bound.
#include "platform/host/dataset.h"
#include "platform/host/host.h"
#include "platform/host/object.h"

namespace dalk::host {

namespace {

// Forwards each interface call to m_dataset, m_band or m_props, which Open sets together. Until an
// open has succeeded all three are null, and a forwarded call answers E_UNEXPECTED through Empty
// and leaves its output argument untouched. A later open can point the same object at another
// dataset, so a caller may keep one band object while what it answers for changes.
class InnerRasterBand final : public detail::Object<IRasterBand, IRasterProps, IGeoDataset, IRasterDataset> {
public:
    // IRasterDataset: the two opens, the rest answered by the opened dataset.
    HRESULT OpenOnPath(BSTR path) override { return Open(path, true); }
    // Differs from OpenOnPath only in passing update as false, so the file is opened read-only.
    HRESULT OpenOnPathForReading(BSTR path) override { return Open(path, false); }
    HRESULT get_Format(BSTR* v) override { return m_dataset ? m_dataset->get_Format(v) : Empty(); }
    HRESULT get_SensorType(BSTR* v) override { return m_dataset ? m_dataset->get_SensorType(v) : Empty(); }
    HRESULT get_CompressionType(BSTR* v) override { return m_dataset ? m_dataset->get_CompressionType(v) : Empty(); }
    HRESULT CreateDefaultRaster(IRaster** r) override { return m_dataset ? m_dataset->CreateDefaultRaster(r) : Empty(); }
    HRESULT get_CompleteName(BSTR* v) override { return m_dataset ? m_dataset->get_CompleteName(v) : Empty(); }

    // IRasterBand
    HRESULT get_Name(BSTR* v) override { return m_band ? m_band->get_Name(v) : Empty(); }
    HRESULT get_HasStatistics(VARIANT_BOOL* v) override { return m_band ? m_band->get_HasStatistics(v) : Empty(); }
    HRESULT get_Statistics(IRasterStatistics** v) override { return m_band ? m_band->get_Statistics(v) : Empty(); }
    HRESULT get_Histogram(IRasterHistogram** v) override { return m_band ? m_band->get_Histogram(v) : Empty(); }
    HRESULT ComputeStatsAndHist() override { return m_band ? m_band->ComputeStatsAndHist() : Empty(); }
    HRESULT get_AttributeTable(IUnknown** v) override { return m_band ? m_band->get_AttributeTable(v) : Empty(); }
    // Answers what the inner band reports as its dataset, so the caller gets a dataset object and
    // not this band, although this class implements IRasterDataset too.
    HRESULT get_RasterDataset(IRasterDataset** v) override { return m_band ? m_band->get_RasterDataset(v) : Empty(); }

    // IRasterProps and IGeoDataset
    HRESULT get_Width(LONG* v) override { return m_props ? m_props->get_Width(v) : Empty(); }
    // The setters go to the inner band's properties and nothing is stored here, so a later open
    // drops the link to whatever was set.
    HRESULT put_Width(LONG v) override { return m_props ? m_props->put_Width(v) : Empty(); }
    HRESULT get_Height(LONG* v) override { return m_props ? m_props->get_Height(v) : Empty(); }
    HRESULT put_Height(LONG v) override { return m_props ? m_props->put_Height(v) : Empty(); }
    HRESULT get_PixelType(rstPixelType* v) override { return m_props ? m_props->get_PixelType(v) : Empty(); }
    HRESULT put_PixelType(rstPixelType v) override { return m_props ? m_props->put_PixelType(v) : Empty(); }
    HRESULT get_NoDataValue(VARIANT* v) override { return m_props ? m_props->get_NoDataValue(v) : Empty(); }
    HRESULT put_NoDataValue(VARIANT v) override { return m_props ? m_props->put_NoDataValue(v) : Empty(); }
    HRESULT get_MeanCellSize(IPnt** v) override { return m_props ? m_props->get_MeanCellSize(v) : Empty(); }
    HRESULT get_IsInteger(VARIANT_BOOL* v) override { return m_props ? m_props->get_IsInteger(v) : Empty(); }
    HRESULT get_SpatialReference(ISpatialReference** v) override {
        return m_props ? m_props->get_SpatialReference(v) : Empty();
    }
    HRESULT put_SpatialReference(ISpatialReference* v) override {
        return m_props ? m_props->put_SpatialReference(v) : Empty();
    }
    HRESULT get_Extent(IEnvelope** v) override { return m_props ? m_props->get_Extent(v) : Empty(); }
    HRESULT put_Extent(IEnvelope* v) override { return m_props ? m_props->put_Extent(v) : Empty(); }

private:
    // Not opened yet.
    static HRESULT Empty() { return E_UNEXPECTED; }

    HRESULT Open(BSTR path, bool update) {
        // A null or empty path is refused before anything is touched, so a band that was open
        // stays open.
        if (!path || !path[0]) return E_INVALIDARG;
        return detail::Guard([&]() -> HRESULT {
            // The new objects are collected in locals first. Each early return below releases them
            // and leaves the members as they were.
            ComPtr<IRasterDataset> dataset;
            HRESULT hr = OpenRasterDataset(detail::ToUtf8(path), &dataset, update);
            if (FAILED(hr)) return hr;
            ComPtr<IRasterBandCollection> bands;
            ComPtr<IRasterBand> band;
            ComPtr<IRasterProps> props;
            if (FAILED(hr = QueryTo(dataset.Get(), &bands)) || FAILED(hr = bands->Item(0, &band)) || !band)
                return FAILED(hr) ? hr : E_FAIL;
            // The properties are asked of the band and not of the dataset, so NoData and pixel
            // type are answered by the same band object that answers the statistics.
            if (FAILED(hr = QueryTo(band.Get(), &props))) return hr;
            // Replaced only once the new band exists, so a failed open keeps the old one.
            m_dataset = dataset;
            // The three members must change together, because each method tests only the pointer
            // it uses.
            m_band = band;
            m_props = props;
            return S_OK;
        });
    }

    // Either all three are null or all three belong to the same opened dataset.
    ComPtr<IRasterDataset> m_dataset;
    ComPtr<IRasterBand> m_band;
    ComPtr<IRasterProps> m_props;
};

}  // namespace

HRESULT CreateInnerRasterBandObject(REFIID riid, void** ppv) { return detail::CreateAs<InnerRasterBand>(riid, ppv); }

}  // namespace dalk::host
