// ZonalOpImpl: the exported entry point of zonal statistics. A caller describes one
// operation (value data, zone data, analysis environment, the statistics wanted and a few
// options), runs it in two steps (ComputeZonalStats1 accumulates every pixel block into
// per-zone accumulators on the worker pool, ComputeZonalStats2 turns them into one
// ZoneStatsRecord per zone) and then reads or writes the results. The class holds only a
// pointer to its ZonalOpRecord; two operations never share one. Inside the library the
// analysis band's cut-and-fill drives it; everything else is outside callers.
#pragma once

#include "platform/com/unknown.h"
#include "platform/host/environment.h"
#include "platform/host/geometry.h"
#include "platform/host/pixel_type.h"
#include "platform/host/progress.h"
#include "platform/host/raster.h"
#include "platform/host/services.h"
#include "platform/host/statistics.h"
#include "platform/host/table/arrays.h"
#include "platform/host/table/converter.h"
#include "platform/host/table/table.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/variant.h"
#include "zonal/zonal_kernels.h"
#include "zonal/zone_accumulators.h"
#include "zonal/zone_results.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

enum dalkGeoAnalysisStatisticsEnum : int32_t {
    dalkGeoAnalysisStatsMajority = 1,
    dalkGeoAnalysisStatsMaximum = 2,
    dalkGeoAnalysisStatsMean = 3,
    dalkGeoAnalysisStatsMedian = 4,
    dalkGeoAnalysisStatsMinimum = 5,
    dalkGeoAnalysisStatsMinority = 6,
    dalkGeoAnalysisStatsRange = 7,
    dalkGeoAnalysisStatsStd = 8,
    dalkGeoAnalysisStatsSum = 9,
    dalkGeoAnalysisStatsVariety = 10,
    dalkGeoAnalysisStatsPercentile = 12,
    dalkGeoAnalysisStatsMajorityCount = 14,
    dalkGeoAnalysisStatsMinorityCount = 15,
    dalkGeoAnalysisStatsMajorityPercent = 16,
    dalkGeoAnalysisStatsMinorityPercent = 17,
};

struct ZonalOpRecord {
    bool ppfReduced = false;
    int32_t zoneStringLength = 0;
    bool integerValues = false;
    bool stringZones = false;
    bool ignoreNoData = true;
    bool zoneSource = false;
    bool cachePartialStats = false;
    bool processAsMultidimensional = false;
    bool interpolatePercentiles = false;
    bool isExact = true;
    int32_t zoneSliceIndex = 0;
    int32_t valueSliceIndex = 0;
    int32_t outputSliceIndex = 0;
    ComPtr<IFields> multidimensionalTableFields;
    ComPtr<IPropertySet> multidimensionalTableValues;
    dalkGPRasterizeOverlapPolicy overlapPolicy = dalkGPRasterizeOverlapFirst;
    ComPtr<IRasterizeOverlapInfoPS> overlapInfo;
    double cellArea = 0.0;
    int32_t statisticBits = 0;
    ComPtr<IGeoDataset> valueDataset;
    ComPtr<IGeoDataset> zoneDataset;
    ComPtr<IRaster> zoneRaster;
    ComPtr<IRaster> maskRaster;
    ComPtr<IRasterAnalysisEnvironment> environment;
    ComPtr<IStatsHistogram> partialStats;
    std::vector<std::wstring> stringZoneValues;
    std::vector<int32_t> integerZoneValues;
    std::vector<double> percentiles;
    double circularWrap = 0.0;
    bool fromDistributed = false;
    ZoneValidBits zoneValid;
    std::vector<CircularZoneAccumulator> circularAccumulators;
    std::vector<ZoneAccumulator> linearAccumulators;
    bool circular = false;
    std::vector<ZoneStatsRecord> zoneStats;
    ZoneMap zoneMap;
};

class ZonalOpImpl {
public:
    static constexpr int32_t dalkGeoAnalysisStatsMajorityBit = 0x2;
    static constexpr int32_t dalkGeoAnalysisStatsMaximumBit = 0x4;
    static constexpr int32_t dalkGeoAnalysisStatsMeanBit = 0x8;
    static constexpr int32_t dalkGeoAnalysisStatsMedianBit = 0x10;
    static constexpr int32_t dalkGeoAnalysisStatsMinimumBit = 0x20;
    static constexpr int32_t dalkGeoAnalysisStatsMinorityBit = 0x40;
    static constexpr int32_t dalkGeoAnalysisStatsRangeBit = 0x80;
    static constexpr int32_t dalkGeoAnalysisStatsStdBit = 0x100;
    static constexpr int32_t dalkGeoAnalysisStatsSumBit = 0x200;
    static constexpr int32_t dalkGeoAnalysisStatsVarietyBit = 0x400;
    static constexpr int32_t dalkGeoAnalysisStatsPercentileBit = 0x1000;
    static constexpr int32_t dalkGeoAnalysisStatsMajorityCountBit = 0x4000;
    static constexpr int32_t dalkGeoAnalysisStatsMinorityCountBit = 0x8000;
    static constexpr int32_t dalkGeoAnalysisStatsMajorityPercentBit = 0x10000;
    static constexpr int32_t dalkGeoAnalysisStatsMinorityPercentBit = 0x20000;

    // Masks over the bits.
    static constexpr int32_t kIntegerOnlyStats = 0x3C442;
    static constexpr int32_t kCircularStats = 0x3C54A;
    static constexpr int32_t kDistributionStats = 0x3D452;
    static constexpr int32_t kFloatDefaultStats = 5052;

    ZonalOpImpl(IGeoDataset* value, IGeoDataset* zone, IRasterAnalysisEnvironment* environment, bool ignoreNoData,
                LONG statisticBits, dalkGPRasterizeOverlapPolicy overlapPolicy);
    explicit ZonalOpImpl(LONG statisticBits);
    // Readies an operation for writing a raster of statistics from a saved state; throws
    // the failing HRESULT of PrepareForWrite as a LONG.
    ZonalOpImpl(IGeoDataset* zone, LONG statisticBits, IRasterAnalysisEnvironment* environment,
                ITrackCancel* trackCancel);
    ZonalOpImpl(const ZonalOpImpl& other);
    ZonalOpImpl& operator=(const ZonalOpImpl& other);
    ~ZonalOpImpl();

    // Options.
    HRESULT putZoneSliceIndex(LONG index);
    HRESULT putValueSliceIndex(LONG index);
    HRESULT putOutputSliceIndex(LONG index);
    void putPercentileValues(const std::vector<double>& percentiles);
    void putPercentileValues(IDoubleArray* percentiles);
    void putInterpolatePercentiles(bool value);
    void putProcessAsMultidimensional(bool value);
    void SetCachePartialStats(bool value);
    void putFromDistributed(bool value);
    void putCircularWrapValue(double wrap);
    HRESULT putOverlapInfo(IRasterizeOverlapInfoPS* info);
    HRESULT getOverlapInfo(IRasterizeOverlapInfoPS** info);
    void putMultidimensionalTableFields(IFields* fields);
    HRESULT getMultidimensionalTableFields(IFields** fields);
    void putMultidimensionalTableValues(IPropertySet* values);
    HRESULT getMultidimensionalTableValues(IPropertySet** values);
    void putCachedZoneRaster(IRaster* raster);
    ComPtr<IRaster> getCachedZoneRaster() const;
    bool PPFHasBeenReduced();
    bool IsExact() const;
    LONG ZoneCount();

    // Statistic bits, keywords and enumeration values.
    static LONG s_AllStats();
    static dalkGeoAnalysisStatisticsEnum s_AsEnum(LONG bit);  // throws std::logic_error
    static LONG s_AsBitField(const wchar_t* keyword);
    static HRESULT s_GetStatsTypeBitField(const BString& keyword, bool integerValues, bool circular, LONG* bits);

    // Makes the zone data (and the environment's mask) into rasters on the environment's
    // grid without computing anything. The tracker is not used.
    HRESULT PrepareForWrite(IGeoDataset* zone, LONG statisticBits, IRasterAnalysisEnvironment* environment,
                            ITrackCancel* trackCancel);
    HRESULT ComputeZonalStats(ITrackCancel* trackCancel);
    HRESULT ComputeZonalStats1(ITrackCancel* trackCancel);
    HRESULT ComputeZonalStats2();

    // Pixel type and NoData of a raster of the requested statistics; after ComputeZonalStats2.
    void GetPixelTypeAndNoData(bool integer, rstPixelType& pixelType, Variant& noData);

    // The zone field in the form it takes when added to `fields` in `workspace` (name
    // checked for the workspace; an object-id field becomes an integer field).
    static HRESULT s_ValidateZoneField(IFields* fields, IField* zoneField, IWorkspace* workspace, IField** validated);

    // Zone map queries.
    HRESULT LookupZoneMap(LONG zoneValue, LONG* zoneIndex);
    HRESULT CreateMapIntegerZoneValues2Index(std::unordered_map<LONG, LONG>& out);
    HRESULT CreateMapStringZoneValues2Index(std::unordered_map<std::wstring, LONG>& out);

    // Internal steps, public for the analysis band and the tests.
    static void InitImpl(ZonalOpRecord& record, LONG statisticBits);
    static void CopyImpl(ZonalOpRecord& target, const ZonalOpRecord& source);
    static void ReleaseImpl(ZonalOpRecord& record);
    HRESULT BuildZoneMapFromRaster();
    // From the zone raster's attribute table: every raster cell value ("VALUE") maps to
    // the index of its row's zone-field value (integer or text zones).
    HRESULT BuildZoneMapFromTable(ITable* table, ISelectionSet* selection, IQueryFilter* filter,
                                  const std::wstring& zoneFieldName);
    HRESULT BuildZoneMapFromStringField(ITable* table, ISelectionSet* selection, IQueryFilter* filter,
                                        const std::wstring& zoneFieldName);
    // Regroups per-code accumulators of overlapping zone features into one zone per feature.
    LONG MergePartialZoneStats(IRasterizeOverlapInfoPS* overlapInfo);
    void MarkEmptyZonesInvalid();
    // Outputs: table, raster, partial state, characterization
    // Table (zonal_table.cpp): the field list of a results table and its rows.
    HRESULT GenerateZoneTableFields(IGeoDataset* zoneDataset, struct IWorkspace* workspace, struct IFields** fields);
    HRESULT GenerateZoneTableFields2(struct IField* zoneField, const BString& zoneFieldName,
                                     struct IWorkspace* workspace, struct IFields** fields);
    HRESULT WriteZonalStatsTable(struct ITable* table);
    // Raster (zonal_raster.cpp): one statistic per zone into `output` (its whole raster when
    // `raster` is null), with the output's statistics, or kept in partialStats when cached.
    HRESULT WriteZonalStatsRaster(IRasterDataset* output, ITrackCancel* trackCancel, IRaster* raster);
    // Partial state (zonal_partial_state.cpp): accumulators or final records to and from
    // streams, and the merge of two partial operations.
    HRESULT SaveTemp(struct IStream* stream);
    HRESULT LoadTemp(struct IStream* stream);
    HRESULT SaveTemp2(struct IStream* stream);
    HRESULT LoadTemp2(struct IStream* stream);
    HRESULT CalculateSizeForSaveTemp2(ULARGE_INTEGER* size);
    HRESULT Accumulate(ZonalOpImpl& other);
    ComPtr<IStatsHistogram> GetPartialStats();
    // Characterization (zonal_characterization.cpp): several statistics of several value
    // datasets, and of their slices, per zone in one table.
    struct SliceGroupLess {
        bool operator()(const BString& a, const BString& b) const;
    };
    using SliceGroups = std::map<BString, std::vector<std::pair<LONG, LONG>>, SliceGroupLess>;
    static HRESULT s_GenerateZonalCharacterizationTableFields(
        struct IArray* valueDatasets, struct ILongArray* statisticBits, struct IStringArray* fieldNames,
        short quantilesOfValueType, short unused, short copyMultidimensionalFields, struct IFields* multidimensionalFields,
        short doubleQuantiles, std::vector<double>& percentiles, struct IGeoDataDescriptor* zoneDescriptor,
        struct IWorkspace* workspace, BString& zoneFieldName, struct IFields** fields);
    static HRESULT s_GenerateZonalCharacterizationTableFields2(
        struct IArray* valueDatasets, struct ILongArray* statisticBits, struct IStringArray* fieldNames,
        short quantilesOfValueType, short unused, short copyMultidimensionalFields, struct IFields* multidimensionalFields,
        short doubleQuantiles, std::vector<double>& percentiles, struct IField* zoneField, const BString& zoneName,
        struct IWorkspace* workspace, BString& zoneFieldName, struct IFields** fields);
    HRESULT GetZonalCharacterizationRowData(uint64_t zoneIndex, bool putZoneValue, bool putExtraValues,
                                            bool putStatistics, std::vector<Variant>& extraValues, short* empty,
                                            uint64_t* valueCount, std::vector<Variant>& values);
    static HRESULT s_WriteZonalCharacterizationTable(struct ITable* table, struct IFields* multidimensionalFields,
                                                     std::vector<bool>& multidimensionalEntries, SliceGroups& groups,
                                                     std::vector<std::vector<ZonalOpImpl>>& operations);
    // Adds the characterization fields to the zone features and fills them; one copy of a
    // feature per further slice group.
    static HRESULT s_UpdateZonalCharacterizationFeatures(
        struct IGeoDataDescriptor* zoneDescriptor, struct IFeatureClass* featureClass, struct IWorkspace* workspace,
        LONG featureZoneField, struct ITable* table, LONG tableZoneField, struct IFields* multidimensionalFields,
        std::vector<bool>& multidimensionalEntries, SliceGroups& groups,
        std::vector<std::vector<ZonalOpImpl>>& operations);
    // End of outputs block
    ZonalOpRecord& Record() { return *m_impl; }
    const ZonalOpRecord& Record() const { return *m_impl; }

private:
    std::unique_ptr<ZonalOpRecord> m_impl;
};

// Text of the debug-log line that records the parallel processing factor.
std::string MakeParallelFactorLogText(double factor);

// The factor rule: the environment's factor capped by the hardware threads (compared as
// unsigned, so a negative setting also becomes the thread count), by 4 under 256,000,000
// cells, at least 1, and 1 under 1024 cells.
LONG ZonalParallelFactor(LONG environmentFactor, uint32_t hardwareThreads, int64_t cells);

// Upper bound on the pixel-block size of the accumulation (0 = the default rule only);
// tests use it to get ragged edge blocks on small rasters, benchmarks to tune.
void ZonalSetMaxBlockSize(LONG rows, LONG columns);

// Whether the accumulation reads the next blocks while a block's statistics run (the
// default), or reads each batch of blocks before accumulating it; tests compare the two.
void ZonalSetReadAhead(bool on);

// Records the factor a run used in the debug log; the calling thread's last line is kept
// for tests and the example host.
void ZonalLogParallelFactor(LONG factor);
const std::string& ZonalLastParallelFactorLogLine();
