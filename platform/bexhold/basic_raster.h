// The raster core's raster classes: RasterBandCollection (an ordered list of bands of any
// datasets), FilteredRaster (per-band pixel filters and the invalidation of what was read
// through them) and BasicRaster, a host raster over such a list with a frame of its own:
// extent, size, cell size, spatial reference, analysis extent, pixel type and NoData.
// Reads resample each band to the frame by coordinates (nearest cell, through a GDAL warped
// VRT per block), so bands of different cell sizes, extents and spatial references line up;
// ISaveAs writes the raster as a GeoTIFF ("TIFF") or a native grid ("GRID").
//
// The composite raster of the library (filters/raster_sub) derives from BasicRaster and
// replaces its virtual operations; the conversion operation of the utility library and the
// examples use MakeBasicRaster. BasicRaster leaves IUnknown to the class that completes it:
// FindRasterInterface answers the interfaces listed below.
#pragma once

#include "platform/com/persist.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"
#include "platform/host/host.h"

#include <string>
#include <vector>

struct IDataset;

DALK_INTERFACE_(ISaveAs, IUnknown, "{BA3968E7-A18B-416D-8140-E4A06068CF1B}") {
    // 3: a new dataset `name` in a folder workspace. "TIFF": every band in the raster's
    // pixel type; "GRID": the native grid (extensionless GeoTIFF, band 0, Int32 or Float32,
    // tiled 256, DEFLATE). An existing dataset of that name is never replaced.
    virtual HRESULT SaveAs(BSTR name, IWorkspace* workspace, BSTR format, IDataset** dataset) = 0;
    virtual HRESULT CanSaveAs(BSTR format, VARIANT_BOOL* can) = 0;  // 4
};

// The per-band raster of a multiband raster.
DALK_INTERFACE_(IRasterImpl, IUnknown, "{662EA9C5-AF91-47A0-8DCA-3CB1DABCF9A6}") {
    virtual HRESULT GetRaster(LONG index, IRaster** raster) = 0;  // 3
};

namespace dalk::bexhold {

// Marks of the properties a client set explicitly; derived values never replace them.
struct RasterMarks {
    bool spatialReference = false;
    bool extent = false;
    bool size = false;
    bool cellSize = false;
    bool analysisExtent = false;
};

}  // namespace dalk::bexhold

class RasterBandCollection : public IRasterBandCollection {
public:
    HRESULT Add(IRasterBand* band, LONG index) override;
    HRESULT get_Count(LONG* count) override;
    HRESULT Remove(LONG index) override;
    HRESULT Clear() override;
    HRESULT AppendBand(IRasterBand* band) override;
    HRESULT AppendBands(IRasterBandCollection* bands) override;
    HRESULT get_BandIndex(IRasterBand* band, LONG* index) override;
    HRESULT Item(LONG index, IRasterBand** band) override;
    HRESULT get_BandByName(BSTR name, IRasterBand** band) override;

protected:
    RasterBandCollection() = default;
    ~RasterBandCollection() = default;
    // Called after the list changed (BasicRaster renews its frame).
    virtual HRESULT BandsChanged() { return S_OK; }
    std::vector<ComPtr<IRasterBand>> m_bandList;
};

class FilteredRaster {
public:
    // Drops what was derived from the cells (filters see new properties from now on).
    HRESULT Invalidate();
    ComPtr<IUnknown> GetFilter(LONG band) const;
    HRESULT SetFilter(LONG band, IUnknown* filter);
    uint64_t Generation() const { return m_generation; }

protected:
    FilteredRaster() = default;
    ~FilteredRaster() = default;
    std::vector<ComPtr<IUnknown>> m_filters;
    uint64_t m_generation = 0;
};

class BasicRaster : public FilteredRaster,
                    public RasterBandCollection,
                    public IRaster2,
                    public IRasterProps,
                    public IGeoDataset,
                    public IRasterAnalysisProps,
                    public IClone,
                    public ISaveAs,
                    public IRasterImpl,
                    public IRasterReadHint,
                    public IPersist {
public:
    // IRaster, IRaster2
    HRESULT Read(IPnt* topLeft, IPixelBlock* block) override;
    HRESULT CreatePixelBlock(IPnt* size, IPixelBlock** block) override;
    HRESULT PixelToMap(LONG column, LONG row, double* x, double* y) override;
    HRESULT MapToPixel(double x, double y, LONG* column, LONG* row) override;
    HRESULT get_RasterDataset(IRasterDataset** dataset) override;
    HRESULT get_AttributeTable(IUnknown** table) override;
    HRESULT putref_AttributeTable(IUnknown* table) override;

    // IRasterProps (get_SpatialReference and get_Extent also answer IGeoDataset)
    HRESULT get_Width(LONG* width) override;
    HRESULT put_Width(LONG width) override;
    HRESULT get_Height(LONG* height) override;
    HRESULT put_Height(LONG height) override;
    HRESULT get_PixelType(rstPixelType* type) override;
    HRESULT put_PixelType(rstPixelType type) override;
    HRESULT get_NoDataValue(VARIANT* value) override;
    HRESULT put_NoDataValue(VARIANT value) override;
    HRESULT get_MeanCellSize(IPnt** cellSize) override;
    HRESULT get_IsInteger(VARIANT_BOOL* integer) override;
    HRESULT get_SpatialReference(ISpatialReference** sr) override;
    HRESULT put_SpatialReference(ISpatialReference* sr) override;
    HRESULT get_Extent(IEnvelope** extent) override;
    HRESULT put_Extent(IEnvelope* extent) override;

    // IRasterAnalysisProps
    HRESULT get_PixelHeight(double* h) override;
    HRESULT put_PixelHeight(double h) override;
    HRESULT get_PixelWidth(double* w) override;
    HRESULT put_PixelWidth(double w) override;
    HRESULT get_AnalysisExtent(IEnvelope** extent) override;
    HRESULT MakePermanent() override { return S_OK; }

    // IClone
    HRESULT Clone(IClone** copy) override;
    HRESULT Assign(IClone* source) override;
    HRESULT IsEqual(IClone* other, VARIANT_BOOL* equal) override;
    HRESULT IsIdentical(IClone* other, VARIANT_BOOL* identical) override;

    // ISaveAs
    HRESULT SaveAs(BSTR name, IWorkspace* workspace, BSTR format, IDataset** dataset) override;
    HRESULT CanSaveAs(BSTR format, VARIANT_BOOL* can) override;

    // IRasterImpl (derived rasters replace GetBandRaster)
    HRESULT GetRaster(LONG index, IRaster** raster) final { return GetBandRaster(index, raster); }
    virtual HRESULT GetBandRaster(LONG index, IRaster** raster);

    // IRasterReadHint (the resampling hint)
    HRESULT get_ReadHint(LONG* hint) override;
    HRESULT put_ReadHint(LONG hint) override;

    // IPersist
    HRESULT GetClassID(CLSID* clsid) override;

    // The update switch: off, property changes are stored without renewing derived ones.
    HRESULT put_Update(bool on);
    bool UpdateSwitch() const { return m_update; }

    // The core's operations, replaced by derived rasters.
    virtual HRESULT Materialize(LONG flags, IRaster** raster);
    virtual HRESULT Update();
    virtual HRESULT UpdateAnalysisProps();
    virtual HRESULT GetDefaultSpatialReference(ISpatialReference** sr);
    virtual HRESULT GetDefaultPixelSize(double* width, double* height);
    virtual HRESULT GetDefaultUnionExtent(IEnvelope** extent);
    virtual HRESULT GetDefaultIntersectExtent(IEnvelope** extent);

    // The stored state, as derived rasters read and write it.
    ComPtr<ISpatialReference> GetSpatialReference() const { return m_sr; }
    ComPtr<IEnvelope> GetExtent() const;        // null when none is stored
    ComPtr<IEnvelope> GetAnalysisExtent() const { return m_analysisExtent; }
    void GetPixelSize(double* width, double* height) const;
    HRESULT PutSpatialReference(ISpatialReference* sr);
    HRESULT PutExtent(IEnvelope* extent);       // null drops the stored extent
    HRESULT PutPixelWidth(double width);
    HRESULT PutPixelHeight(double height);
    HRESULT PutAnalysisExtent(IEnvelope* extent);  // null: none
    dalk::bexhold::RasterMarks& Marks() { return m_marks; }

protected:
    BasicRaster();
    virtual ~BasicRaster();

    // The interfaces above for riid, without a reference; null for others.
    void* FindRasterInterface(REFIID riid);
    // A fresh raster of the most derived class (Clone); the base makes a BasicRaster.
    virtual HRESULT CreateRaster(IClone** copy);
    HRESULT BandsChanged() override;
    // The interface of this object that identifies it (for IsIdentical).
    IUnknown* Identity() { return static_cast<IRaster*>(static_cast<IRaster2*>(this)); }

    LONG m_width = 0;
    LONG m_height = 0;
    rstPixelType m_pixelType = PT_UNKNOWN;
    bool m_pixelTypeSet = false;
    bool m_hasExtent = false;
    double m_xMin = 0, m_yMin = 0, m_xMax = 0, m_yMax = 0;
    ComPtr<ISpatialReference> m_sr;
    double m_pixelWidth = 0, m_pixelHeight = 0;
    ComPtr<IEnvelope> m_analysisExtent;
    LONG m_resampleMethod = 0;
    ComPtr<IUnknown> m_geodataXform;
    ComPtr<IUnknown> m_geoTransformations;
    ComPtr<IUnknown> m_colormap;
    ComPtr<IUnknown> m_attributeTable;
    LONG m_resampleHint = 0;
    dalk::VariantHolder m_noData;
    bool m_noDataSet = false;
    std::vector<dalk::VariantHolder> m_bandNoData;  // one per band when set per band
    bool m_update = true;
    dalk::bexhold::RasterMarks m_marks;

private:
    HRESULT ReadPlane(LONG plane, LONG column, LONG row, IPixelBlock3* block);
    HRESULT NoDataOfPlane(LONG plane, double* value) const;
};

namespace dalk::bexhold {

// A BasicRaster of its own (no derived behaviour).
ComPtr<IRaster> MakeBasicRaster();

// Envelope and cell-size helpers shared with the derived rasters.
// The envelope projected into `to` (a copy; unchanged when either is unknown or they agree).
HRESULT ProjectEnvelope(IEnvelope* extent, ISpatialReference* from, ISpatialReference* to, IEnvelope** out);
bool IsKnownSpatialReference(ISpatialReference* sr);
// The pixel types a BasicRaster reads and writes (0 to 10).
bool IsReadablePixelType(rstPixelType type);
bool SameSpatialReference(ISpatialReference* a, ISpatialReference* b);

}  // namespace dalk::bexhold
