// The raster-analysis utility library: block sizing, dataset and raster queries, pixel
// types for value ranges, settings matching, VARIANT tests, the light-weight process lock,
// the parallel-write helpers and VUErrorMgr, which posts numbered messages to the host's
// message channel.
#pragma once

#include "platform/com/stream.h"
#include "platform/com/unknown.h"
#include "platform/com/variant_types.h"
#include "platform/host/host.h"

struct ITable;

#include <mutex>
#include <optional>
#include <string>

// ---- messages ----------------------------------------------------------------------------
class VUErrorMgr {
public:
    // Post message `number` with `source` to the calling thread's channel; return hr.
    static HRESULT SetGpmMessage(HRESULT hr, LONG number, const GUID& source);
    static HRESULT SetGpmMessageString(HRESULT hr, LONG number, const GUID& source, const std::wstring& text);
    // The message's one argument a 32-bit number or a double ("%.17g").
    static HRESULT SetGpmMessageLong(HRESULT hr, LONG number, const GUID& source, LONG value);
    static HRESULT SetGpmMessageDouble(HRESULT hr, LONG number, const GUID& source, double value);
    static HRESULT SetGpmMessageStrings(HRESULT hr, LONG number, const GUID& source, const std::wstring& text1,
                                        const std::wstring& text2);
    // Post an already formatted text (the legacy engine's collected messages) with `code`
    // (an HRESULT, or 1 for warnings) and `source`; return code. An empty text posts nothing.
    static HRESULT SetMessage(HRESULT code, const GUID& source, const std::wstring& text, bool syntaxError);
};

// ---- points and block sizes --------------------------------------------------------------
HRESULT GEOUTIL_ClonePnt(IPnt* point, IPnt** copy);

// A block size for reading `layers` rasters of `type` at once with `memoryFraction` of the
// available memory (at most 1/8 of physical memory per block set): whole native tiles when
// the storage is tiled, rows of the full width otherwise, at least one tile / one row, never
// larger than the raster. The flag asks for a square-ish block rather than full rows.
HRESULT GEOUTIL_GetDefaultPBSize(IRawBlocks* blocks, rstPixelType type, double memoryFraction, LONG layers,
                                 LONG* rows, LONG* columns, bool square);
HRESULT GEOUTIL_GetDefaultPBSize(IRawBlocks* blocks, rstPixelType type, double memoryFraction, LONG layers,
                                 LONG& rows, LONG& columns, bool square);
HRESULT GEOUTIL_GetDefaultPBSize2(IRasterInfo* info, rstPixelType type, double memoryFraction, LONG layers,
                                  LONG& rows, LONG& columns, bool square);
// Image-service datasets limit block sizes; the host has none, so rows and columns stay
// (S_FALSE) unless nativeRows / nativeColumns are positive and smaller.
HRESULT GEOUTIL_ClampPBSizeToISDataset(IUnknown* dataset, LONG nativeRows, LONG nativeColumns, LONG& rows,
                                       LONG& columns);
// Rounds rows and columns up to whole native tiles (unchanged for untiled storage).
HRESULT GEOUTIL_SnapToTileSize(IRawBlocks* blocks, LONG& rows, LONG& columns);

// ---- datasets and rasters ----------------------------------------------------------------
HRESULT GEOUTIL_GetRasterDatasetFromRaster(IRaster* raster, IRasterDataset** dataset, LONG flag);
// The raster of a raster dataset, a raster, or a band (its dataset's default raster).
HRESULT GEOUTIL_GetRaster(IUnknown* geoDataset, IRaster** raster, LONG flag);
LONG GEOUTIL_GetBandCount(IUnknown* geoDataset);  // 0 for anything else
// The attribute table of a raster, of a raster dataset's default raster or of a raster
// descriptor's raster, and the workspace that holds the table. No table is not a failure:
// table (and workspace) come back null. workspace may be null.
HRESULT GEOUTIL_GetRasterTableAndWorkspace(IUnknown* geoDataset, ITable** table, IWorkspace** workspace);
// The pixel filter attached to a raster (its IUnknown); S_OK and null when none is.
HRESULT GEOUTIL_GetRasterTableFilter(IRaster* raster, IUnknown** filter);
// Features: a feature class, or a descriptor of one.
bool GEOUTIL_IsFeatureClassData(IUnknown* geoDataset);
// A raster descriptor: a raster with a field and a selection of its attribute-table rows.
bool GEOUTIL_IsRasterDescriptor(IUnknown* geoDataset);
// A raster descriptor of a raster layer (its raster and its selection), a raster, a raster
// dataset or a band, naming `field` (empty: none).
HRESULT GEOUTIL_MakeRasterDescriptor(IUnknown* geoDataset, const std::wstring& field, IGeoDataset** descriptor);
// band -99 = all bands. Min/max from stored statistics (else computed by reading); any out
// pointer may be null. noDataKind: 0 none, 1 one value for all bands, 2 per band.
HRESULT GEOUTIL_GetRasterInfo(IUnknown* raster, LONG band, double* minimum, double* maximum, SHORT* isInteger,
                              LONG* noDataKind, rstPixelType* pixelType, VARIANT* noData);
// The narrowest pixel type for [minimum, maximum]. integerFlag: non-zero = integer values.
// noData (in/out): kept when the type can hold it outside the range, else replaced by a
// value the type holds outside the range (the type widens when none is left). A float
// range gives PT_FLOAT (PT_DOUBLE when outside float range) with -FLT_MAX / -DBL_MAX.
rstPixelType GEOUTIL_GetPixelTypeFromMinMax2(double minimum, double maximum, SHORT integerFlag, VARIANT* noData,
                                             LONG flags);
rstPixelType GEOUTIL_GetPixelTypeFromMinMax2(double minimum, double maximum, SHORT integerFlag, VARIANT& noData,
                                             LONG flags);
// Puts the environment's output spatial reference, extent and cell size (those set as
// specified) on the raster's properties; the raster then reads resampled to them.
HRESULT GEOUTIL_MatchRasterPropsToSettings(IRaster* raster, IRasterAnalysisEnvironment* environment, bool flag);
// >= 0 when both are plane arrays (VT_ARRAY, by value or reference) and the mask, a VT_UI1
// vector, has at least (cells + 7) / 8 bytes: the element count of the pixel array (twice
// the cells for complex planes). Negative otherwise.
LONG GEOUTIL_CheckPBVariants(const VARIANT* pixels, const VARIANT* mask);
bool GEOUTIL_IsInMemoryWorkspace(IWorkspace* workspace);
// The dataset's full path in short form: the file path of a raster dataset, "in_memory\NAME"
// in the in-memory workspace, else the workspace folder and the name.
HRESULT GEOUTIL_GetDatasetFullPathShort(IDataset* dataset, std::wstring& path);
// Native-grid format tests: the host stores none, so false unless the dataset says so.
bool GEOUTIL_IsDalkGrids(IUnknown* geoDataset);
bool GEOUTIL_IsDalkStack(IUnknown* geoDataset);
// LONG: 0 file system, 1 in memory; -1 for no workspace.
LONG GEOUTIL_GetWorkspaceType(IWorkspace* workspace);
HRESULT GEOUTIL_GetWorkspacePathName(IWorkspace* workspace, std::wstring& path);
HRESULT GEOUTIL_GetRowColCountFromExtentCellSize(IEnvelope* extent, double cellY, double cellX, LONG* rows,
                                                 LONG* columns);
bool GEOUTIL_IsValidExtent(IEnvelope* extent, bool allowEmpty);
bool GEOUTIL_IsSameSpatialReference(ISpatialReference* a, ISpatialReference* b);

// ---- VARIANTs ----------------------------------------------------------------------------
// Missing (VT_ERROR DISP_E_PARAMNOTFOUND), empty or null.
bool GEOUTIL_IsVariantNothing(const VARIANT& value);
bool GEOUTIL_IsStringVariant(const VARIANT& value);
bool GEOUTIL_GetVariantDouble(const VARIANT& value, double* out);
bool GEOUTIL_GetVariantLong(const VARIANT& value, LONG* out);

// ---- locks -------------------------------------------------------------------------------
// A process-wide recursive lock held for the object's life.
class GEOUTIL_LightWeightLock {
public:
    GEOUTIL_LightWeightLock();
    ~GEOUTIL_LightWeightLock();
    GEOUTIL_LightWeightLock(const GEOUTIL_LightWeightLock&) = delete;
    GEOUTIL_LightWeightLock& operator=(const GEOUTIL_LightWeightLock&) = delete;
};

// ---- parallel writing ----------------------------------------------------------------------
// Rasters travel between threads as memory streams. In one process a stream carries a
// reference to the raster itself, which s_UnpackRaster hands back.
class ParallelWriteUtil {
public:
    static const wchar_t* const s_ServerConnectionNameKey;
    static HRESULT s_CreatePB(IRaster* raster, LONG width, LONG height, IPixelBlock** block);
    static HRESULT s_SaveRasterDataToMemoryStream(IRaster* raster, IStream** stream);
    static HRESULT s_UnpackRaster(IStream* stream, bool zoneFlag, const std::wstring& filterKey,
                                  IPropertySet* properties, IRasterAnalysisEnvironment* environment, bool flag,
                                  bool infoFlag, const std::wstring& infoKey, LONG slice, IRaster** raster);
    static HRESULT s_SaveObjectToMemoryStream(IUnknown* object, IStream** stream);
    static HRESULT s_LoadObjectFromMemoryStream(IStream* stream, IUnknown** object);
    static HRESULT s_SaveServerEnvProps(IPropertySet* properties);
    static HRESULT s_LoadServerEnvProps(IPropertySet* properties);
    static HRESULT s_SetMDInfoProperties(IRaster* raster, IPropertySet* properties, const std::wstring& key);
    static HRESULT s_SaveGeoTransformationsToMemoryStream(IStream** stream);
    static HRESULT s_LoadGeoTransformationsFromMemoryStream(IStream* stream);
    static HRESULT SetServerObjectAdminFromConnectionName(IName* name);
};

// ---- pixel filters and attribute fields ------------------------------------------------------
struct IField;
// Attaches a pixel filter (an object answering IPixelFilter) to a host raster, or detaches
// it with null; every block the raster hands out is filtered afterwards. E_NOINTERFACE for
// a raster that cannot carry a filter or an object that is no filter.
HRESULT GEOUTIL_SetRasterTableFilter(IRaster* raster, IUnknown* filter);
// S_OK when index names a band of the collection, or is negative (the whole raster).
HRESULT GEOUTIL_CheckBandIndex(IRasterBandCollection* bands, LONG index);
// What kind of values a table field holds: whole numbers (integer, small integer, big
// integer, object id) and texts.
HRESULT GEOUTIL_GetFieldBasicTypes(IField* field, bool* isIntegerField, bool* isStringField);
// The host has no joined tables: false for every field.
bool GEOUTIL_IsJoinedField(ITable* table, IField* field);
// True when the raster marks NoData cells (it has a NoData value).
bool GEOUTIL_ProduceNoData(IUnknown* raster);
// The name a message gives a dataset, raster or band: its dataset's name.
HRESULT GEOUTIL_GetDataMessageName(IUnknown* data, std::wstring& name);
