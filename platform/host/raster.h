// Rasters and bands of the host: a raster is a view of a raster dataset (its own width,
// height, extent, pixel type and NoData, which may differ from the dataset's; reads are
// resampled by nearest cell and converted). Bands give statistics, histograms and the
// dataset. Slots follow the host; reserved slots keep later methods at their positions.
#pragma once

#include "platform/com/unknown.h"
#include "platform/com/variant_types.h"
#include "platform/host/geometry.h"
#include "platform/host/pixel_block.h"

struct IRasterDataset;
struct IRasterStatistics;
struct IRasterHistogram;
struct IRasterInfo;

DALK_INTERFACE_(IRaster, IUnknown, "{AEEC7D31-1533-11D2-8D25-0000F8780535}") {
    // 3: fills the block with cells whose top-left cell is (X = column, Y = row); cells
    // outside the raster or NoData are invalid in the mask.
    virtual HRESULT Read(IPnt* topLeft, IPixelBlock* block) = 0;
    // 4: a block of X columns by Y rows, one plane per band, of the raster's pixel type.
    virtual HRESULT CreatePixelBlock(IPnt* size, IPixelBlock** block) = 0;
};

DALK_INTERFACE_(IRaster2, IRaster, "{0D668D08-92C1-4999-9A77-490790821969}") {
    // 5, 6: map coordinates of a cell centre and the cell holding a map point.
    virtual HRESULT PixelToMap(LONG column, LONG row, double* x, double* y) = 0;
    virtual HRESULT MapToPixel(double x, double y, LONG* column, LONG* row) = 0;
    DALK_RESERVED_SLOTS(7, 10)
    virtual HRESULT get_RasterDataset(IRasterDataset** dataset) = 0;   // 11
    virtual HRESULT get_AttributeTable(IUnknown** table) = 0;          // 12: S_FALSE and null if none
    virtual HRESULT putref_AttributeTable(IUnknown* table) = 0;        // 13
};

DALK_INTERFACE_(IRasterProps, IUnknown, "{4B7B1BD0-A705-11D2-8E30-00A0249480F0}") {
    virtual HRESULT get_Width(LONG* width) = 0;                        // 3
    virtual HRESULT put_Width(LONG width) = 0;                         // 4
    virtual HRESULT get_Height(LONG* height) = 0;                      // 5
    virtual HRESULT put_Height(LONG height) = 0;                       // 6
    virtual HRESULT get_PixelType(rstPixelType* type) = 0;             // 7
    virtual HRESULT put_PixelType(rstPixelType type) = 0;              // 8
    DALK_RESERVED_SLOTS(9, 10)
    // 11: a scalar VARIANT for one band, a VT_ARRAY|VT_R8 with one value per band for
    // several; VT_EMPTY when there is no NoData value.
    virtual HRESULT get_NoDataValue(VARIANT* value) = 0;
    virtual HRESULT put_NoDataValue(VARIANT value) = 0;                // 12
    virtual HRESULT get_MeanCellSize(IPnt** cellSize) = 0;             // 13
    virtual HRESULT get_IsInteger(VARIANT_BOOL* integer) = 0;          // 14
    virtual HRESULT get_SpatialReference(ISpatialReference** sr) = 0;  // 15
    virtual HRESULT put_SpatialReference(ISpatialReference* sr) = 0;   // 16
    virtual HRESULT get_Extent(IEnvelope** extent) = 0;                // 17
    virtual HRESULT put_Extent(IEnvelope* extent) = 0;                 // 18
};

DALK_INTERFACE_(IRasterEdit, IUnknown, "{32656121-4DF9-45F3-BDD1-507D481E9B49}") {
    virtual HRESULT get_CanEdit(VARIANT_BOOL* canEdit) = 0;            // 3
    // 4: writes the valid cells of the block at (X = column, Y = row); invalid cells are
    // written as the band's NoData value. E_ACCESSDENIED on a read-only dataset.
    virtual HRESULT Write(IPnt* topLeft, IPixelBlock* block) = 0;
    virtual HRESULT Erase(IPnt* topLeft, IPixelBlock* block) = 0;      // 5: cells become NoData
    virtual HRESULT Refresh() = 0;                                     // 6: flush to storage
};

// A read hint the analysis gives a raster before it reads it block by block. This host
// keeps the value and reads the same way whatever it says.
DALK_INTERFACE_(IRasterReadHint, IUnknown, "{DFEF659C-012D-41AE-965D-5E1EC4841ADD}") {
    virtual HRESULT get_ReadHint(LONG* hint) = 0;                      // 3
    virtual HRESULT put_ReadHint(LONG hint) = 0;                       // 4
};

// Tile access to a dataset's storage.
DALK_INTERFACE_(IRawBlocks, IUnknown, "{F20FF8FF-643A-4669-A465-E14A5095E7DD}") {
    virtual HRESULT get_RasterInfo(IRasterInfo** info) = 0;            // 3
    virtual HRESULT CreatePixelBlock(IPixelBlock** block) = 0;         // 4: one native tile
    virtual HRESULT get_IsMultidimensional(VARIANT_BOOL* md) = 0;      // 5
    virtual HRESULT WriteBlock(LONG tileColumn, LONG tileRow, LONG level, IPixelBlock* block) = 0;  // 6
    virtual HRESULT Complete() = 0;                                    // 7: flush after the last tile
};

DALK_INTERFACE_(IRasterInfo, IUnknown, "{94058B85-ACF1-49BA-A2A7-A9CCC6F4C26A}") {
    virtual HRESULT get_PixelType(rstPixelType* type) = 0;             // 3
    virtual HRESULT put_PixelType(rstPixelType type) = 0;              // 4
    virtual HRESULT get_BlockWidth(LONG* width) = 0;                   // 5
    virtual HRESULT put_BlockWidth(LONG width) = 0;                    // 6
    virtual HRESULT get_BlockHeight(LONG* height) = 0;                 // 7
    virtual HRESULT put_BlockHeight(LONG height) = 0;                  // 8
    virtual HRESULT get_SpatialReference(ISpatialReference** sr) = 0;  // 9
    virtual HRESULT putref_SpatialReference(ISpatialReference* sr) = 0;  // 10
    virtual HRESULT get_CellSize(IPnt** cellSize) = 0;                 // 11
    virtual HRESULT put_CellSize(IPnt* cellSize) = 0;                  // 12
    virtual HRESULT get_Extent(IEnvelope** extent) = 0;                // 13
    virtual HRESULT put_Extent(IEnvelope* extent) = 0;                 // 14
    virtual HRESULT get_BandCount(LONG* count) = 0;                    // 15
    virtual HRESULT put_BandCount(LONG count) = 0;                     // 16
};

struct IRasterBand;

DALK_INTERFACE_(IRasterBandCollection, IUnknown, "{7ACA3D10-0629-11D2-8D24-0000F8780535}") {
    virtual HRESULT Add(IRasterBand* band, LONG index) = 0;            // 3
    virtual HRESULT get_Count(LONG* count) = 0;                        // 4
    virtual HRESULT Remove(LONG index) = 0;                            // 5
    virtual HRESULT Clear() = 0;                                       // 6
    virtual HRESULT AppendBand(IRasterBand* band) = 0;                 // 7
    virtual HRESULT AppendBands(IRasterBandCollection* bands) = 0;     // 8
    virtual HRESULT get_BandIndex(IRasterBand* band, LONG* index) = 0; // 9
    virtual HRESULT Item(LONG index, IRasterBand** band) = 0;          // 10
    virtual HRESULT get_BandByName(BSTR name, IRasterBand** band) = 0; // 11
};

// A band also answers IRasterProps (its own width, height, pixel type and NoData).
DALK_INTERFACE_(IRasterBand, IUnknown, "{31E6C041-EC46-11D1-8D21-0000F8780535}") {
    virtual HRESULT get_Name(BSTR* name) = 0;                          // 3
    DALK_RESERVED_SLOTS(4, 4)
    virtual HRESULT get_HasStatistics(VARIANT_BOOL* has) = 0;          // 5
    virtual HRESULT get_Statistics(IRasterStatistics** stats) = 0;     // 6: S_FALSE and null if none
    virtual HRESULT get_Histogram(IRasterHistogram** histogram) = 0;   // 7: S_FALSE and null if none
    virtual HRESULT ComputeStatsAndHist() = 0;                         // 8
    DALK_RESERVED_SLOTS(9, 9)
    virtual HRESULT get_AttributeTable(IUnknown** table) = 0;          // 10: S_FALSE and null if none
    DALK_RESERVED_SLOTS(11, 12)
    virtual HRESULT get_RasterDataset(IRasterDataset** dataset) = 0;   // 13
    DALK_RESERVED_SLOTS(14, 22)
};

DALK_INTERFACE_(IRasterBandEdit, IUnknown, "{0AB74C4D-7574-440E-B45A-2A36F22C57C8}") {
    virtual HRESULT AlterStatistics(IRasterStatistics* stats) = 0;     // 3
    virtual HRESULT AlterHistogram(IRasterHistogram* histogram) = 0;   // 4
    DALK_RESERVED_SLOTS(5, 5)
};

// Statistics writer of a band stored in the legacy engine's grid format.
DALK_INTERFACE_(IRasterBandGridStats, IUnknown, "{C276EFD9-4476-4AAE-88DE-6E2251D4C654}") {
    virtual HRESULT WriteStatistics(IRasterStatistics* stats) = 0;     // 3
};

// Slot 13: what the band reports as its value. A stored band answers its single value: a
// VT_R8 when its stored statistics give one (minimum equal to maximum), VT_EMPTY otherwise; a
// raster symbol without a value of its own takes it from there. A statement object (grid or
// analysis band) answers its NoData value, as its own NoData getter does.
DALK_INTERFACE_(IRasterBandValue, IUnknown, "{C86BCE16-FAB5-429D-AFC8-6B706804577E}") {
    DALK_RESERVED_SLOTS(3, 12)
    virtual HRESULT get_SingleValue(VARIANT* value) = 0;               // 13
    DALK_RESERVED_SLOTS(14, 15)
};

// Further band interfaces of the host; nothing here calls their operations, a band answering
// them only tells its kind, and a statement object hands them on to its inner band.
DALK_INTERFACE_(IWolmRasterBand, IUnknown, "{5DD84C0E-EAB6-42C6-BE31-CF9D13601E54}") { DALK_RESERVED_SLOTS(3, 4) };
DALK_INTERFACE_(IRasterBandMarkerA840, IUnknown, "{A840A8EE-D3B1-444F-8032-45808D9AEEE0}") { DALK_RESERVED_SLOTS(3, 4) };
DALK_INTERFACE_(IRasterBurnInMarker, IUnknown, "{19D0332D-53C3-44D9-B5D3-057D67B9F653}") {};
DALK_INTERFACE_(IRawPixels, IUnknown, "{5A2D94AE-190A-479C-93B9-D6645BB121E6}") { DALK_RESERVED_SLOTS(3, 8) };
DALK_INTERFACE_(INativeTypeInfo, IUnknown, "{906DB24A-F0AD-4CA5-871B-5466E54FAB80}") { DALK_RESERVED_SLOTS(3, 3) };
DALK_INTERFACE_(IRasterMaskPrivate, IUnknown, "{72AE6640-C0B7-43A1-A4C2-443BCD36F612}") { DALK_RESERVED_SLOTS(3, 6) };
DALK_INTERFACE_(IRasterPyramid, IUnknown, "{81BD0A10-6FB6-11D3-A407-0004AC1B1D86}") { DALK_RESERVED_SLOTS(3, 6) };
DALK_INTERFACE_(IRasterTransaction, IUnknown, "{3BE922F3-6934-40A5-A82E-C368CB13995B}") { DALK_RESERVED_SLOTS(3, 8) };
DALK_INTERFACE_(IRasterTransaction2, IRasterTransaction, "{67DC87A5-3ADD-4724-BE20-4FAED8EEFAA3}") {
    DALK_RESERVED_SLOTS(9, 10)
};
DALK_INTERFACE_(IGdalRasterBand, IUnknown, "{B76872D8-3B70-4C38-A1D2-34B6828349AF}") { DALK_RESERVED_SLOTS(3, 6) };
DALK_INTERFACE_(INetCDFRasterBand, IUnknown, "{19B8036E-16EA-426D-873A-4C99E8189B0A}") {};

DALK_INTERFACE_(IRasterAnalysisProps, IUnknown, "{31E5FF30-2DAD-11D3-A3F6-0004AC1B1D86}") {
    virtual HRESULT get_PixelHeight(double* h) = 0;                    // 3
    virtual HRESULT put_PixelHeight(double h) = 0;                     // 4
    virtual HRESULT get_PixelWidth(double* w) = 0;                     // 5
    virtual HRESULT put_PixelWidth(double w) = 0;                      // 6
    // 7, 8: the analysis window of a composite raster and making its pending operands
    // permanent; plain rasters have neither.
    virtual HRESULT get_AnalysisExtent(IEnvelope** extent) { if (extent) *extent = nullptr; return E_NOTIMPL; }
    virtual HRESULT MakePermanent() { return E_NOTIMPL; }
};
