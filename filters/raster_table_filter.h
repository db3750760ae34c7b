// RasterTableFilter: the attribute-table pixel filter. Attached to a raster (through
// GEOUTIL_SetRasterTableFilter), it rewrites every pixel block the raster hands out: cells
// are selected or recoded through the raster's value attribute table (a value field, a
// selection or select cursor, a where clause on the cell value, a remap), optionally as a
// 0/1 raster. The map-algebra bridge, the legacy callbacks, the analysis band and zonal
// statistics create it by CLSID and look it up on rasters.
//
// The first block filtered builds the lookup strategy (filters/filter_strategies.cpp) once,
// under a lock: many workers of the parallel drivers may filter at the same moment. After
// the build the filter is read-only and blocks are filtered concurrently
// (filters/filter_kernels.h). Settings persist through IPersistStream
// (filters/filter_persistence.cpp); built structures never do.
#pragma once

#include "filters/map_expr.h"
#include "filters/remap_interfaces.h"
#include "platform/bexhold/basic_filter.h"
#include "platform/host/host.h"
#include "platform/host/table/table.h"
#include "platform/tolvek/string.h"
#include "server/unknown.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <regex>
#include <string>
#include <unordered_map>
#include <vector>

// Larger than any bitmap or table the filter builds, small enough to multiply safely.
constexpr int64_t kFilterCountBeyondTables = int64_t(1) << 40;

// What GetRasterInfo says of the output's NoData.
enum dalkVUHasNoDataEnum : int32_t {
    dalkVUHasNoDataNone = 0,
    dalkVUHasNoDataYes = 1,
    dalkVUHasNoDataNever = 2,  // every output cell is valid (the null tests)
};

DALK_INTERFACE_(IRasterTableFilter, IUnknown, "{5DE88C97-83F2-4A55-8867-B0FBF501D309}") {
    virtual HRESULT Init(IRaster* raster, IField* field) = 0;
    virtual HRESULT SetField(IField* field) = 0;
    virtual HRESULT SetSelectCursorOrWhereClause(ICursor* cursor, BSTR whereClause) = 0;
    virtual HRESULT SetRemap(IRemap* remap, VARIANT_BOOL missInRemapAsNodata) = 0;
    virtual HRESULT put_BinaryOutput(VARIANT_BOOL binary) = 0;
    virtual HRESULT get_Raster(IRaster** raster) = 0;
    virtual HRESULT get_Field(IField** field) = 0;
    virtual HRESULT get_SelectCursor(ICursor** cursor) = 0;
    virtual HRESULT get_WhereClause(BSTR* whereClause) = 0;
    virtual HRESULT get_Remap(IRemap** remap) = 0;
    virtual HRESULT get_MissInRemapAsNodata(VARIANT_BOOL* missAsNoData) = 0;
    virtual HRESULT get_BinaryOutput(VARIANT_BOOL* binary) = 0;
    virtual HRESULT get_CanUseNativeRasterIo(VARIANT_BOOL* canUse) = 0;
    virtual HRESULT GetRasterInfo(LONG band, double* minimum, double* maximum, VARIANT_BOOL* isInteger,
                                  dalkVUHasNoDataEnum* hasNoData, rstPixelType* pixelType, VARIANT* noData) = 0;
    virtual HRESULT GetUniqueValueCount(LONG band, LONG* count) = 0;
    virtual HRESULT AddStringFieldToTable(ITable* table, BSTR name) = 0;
    virtual HRESULT Clear() = 0;
    virtual HRESULT put_FunctionName(BSTR name) = 0;
    virtual HRESULT get_FunctionName(BSTR* name) = 0;
    virtual HRESULT SetSelection(ISelectionSet* selection, IQueryFilter* filter) = 0;
    virtual HRESULT CloneWithNewRaster(IRaster* raster, IRasterTableFilter** filter) = 0;
    virtual HRESULT GetStringMap(IStream** stream) = 0;
    virtual HRESULT get_SelectionSet(ISelectionSet** selection) = 0;
};

namespace dalk {
// Message numbers of the filter.
constexpr LONG kMsgFilterMissingInterface = 10152;
constexpr LONG kMsgFilterFieldNotFound = 10010;
constexpr LONG kMsgFilterNoValues = 10525;
constexpr LONG kMsgFilterBuildFailed = 10416;
constexpr LONG kMsgFilterValueOutsideStatistics = 10645;
constexpr LONG kMsgFilterNoMemory = 10005;
constexpr HRESULT kFilterMessageResult = static_cast<HRESULT>(0x80041098);
constexpr HRESULT kFilterFieldNotFound = static_cast<HRESULT>(0x80041041);
constexpr HRESULT kFilterValueOutsideStatistics = static_cast<HRESULT>(0x800410AF);
constexpr HRESULT kFilterNoValues = static_cast<HRESULT>(0x800410A9);
constexpr HRESULT kFilterIdTooLarge = static_cast<HRESULT>(0x80040959);
constexpr int32_t kFilterIntegerNoData = static_cast<int32_t>(0x80000001);
}  // namespace dalk

class RasterTableFilter : public dalk::Unknown, public BasicFilter, public IRasterTableFilter {
public:
    // Strategy modes (see filters/filter_strategies.cpp).
    enum Mode : int32_t {
        kNotBuilt = -1, kFailed = -2, kPassThrough = 0, kBinaryBitmap = 1, kBinaryRemap = 2, kBitmap = 3,
        kIdenticalRemap = 4, kValueRemap = 5, kNumericLut = 6, kStringLut = 7, kStringRemapLut = 8,
        kNumericHash = 9, kStringHash = 10, kNumericRemapHash = 11, kStringRemapHash = 12, kValueIsNull = 13,
        kValueIsNotNull = 14,
    };
    static constexpr int32_t s_BSearchCutoff = 6;

    explicit RasterTableFilter(IUnknown* outer = nullptr);
    ~RasterTableFilter() override;

    DALK_DELEGATING_UNKNOWN()
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    const wchar_t* GetClassName() override { return L"RasterTableFilter"; }
    HRESULT GetClassID(CLSID* clsid) override;

    // IPixelFilter
    HRESULT Filter(IPixelBlock* block) override;
    // IPersistStream, IDocumentVersionSupport (filters/filter_persistence.cpp)
    HRESULT Load(IStream* stream) override;
    HRESULT Save(IStream* stream, BOOL clearDirty) override;
    HRESULT IsSupportedAtVersion(dalkMivolaVersion version, VARIANT_BOOL* supported) override;

    // IRasterTableFilter
    HRESULT Init(IRaster* raster, IField* field) override;
    HRESULT SetField(IField* field) override;
    HRESULT SetSelectCursorOrWhereClause(ICursor* cursor, BSTR whereClause) override;
    HRESULT SetRemap(IRemap* remap, VARIANT_BOOL missInRemapAsNodata) override;
    HRESULT put_BinaryOutput(VARIANT_BOOL binary) override;
    HRESULT get_Raster(IRaster** raster) override;
    HRESULT get_Field(IField** field) override;
    HRESULT get_SelectCursor(ICursor** cursor) override;
    HRESULT get_WhereClause(BSTR* whereClause) override;
    HRESULT get_Remap(IRemap** remap) override;
    HRESULT get_MissInRemapAsNodata(VARIANT_BOOL* missAsNoData) override;
    HRESULT get_BinaryOutput(VARIANT_BOOL* binary) override;
    HRESULT get_CanUseNativeRasterIo(VARIANT_BOOL* canUse) override;
    HRESULT GetRasterInfo(LONG band, double* minimum, double* maximum, VARIANT_BOOL* isInteger,
                          dalkVUHasNoDataEnum* hasNoData, rstPixelType* pixelType, VARIANT* noData) override;
    HRESULT GetUniqueValueCount(LONG band, LONG* count) override;
    HRESULT AddStringFieldToTable(ITable* table, BSTR name) override;
    HRESULT Clear() override;
    HRESULT put_FunctionName(BSTR name) override;
    HRESULT get_FunctionName(BSTR* name) override;
    HRESULT SetSelection(ISelectionSet* selection, IQueryFilter* filter) override;
    HRESULT CloneWithNewRaster(IRaster* raster, IRasterTableFilter** filter) override;
    HRESULT GetStringMap(IStream** stream) override;
    HRESULT get_SelectionSet(ISelectionSet** selection) override;

    // Filters rows [firstRow, firstRow + rowCount) of the block (rowCount -1: to the end)
    // against `mask` (the whole block's validity bytes) or, when null, each plane's own.
    // Builds the strategy first when it is not built yet.
    HRESULT FilterRowRange(LONG firstRow, LONG rowCount, IPixelBlock* block, uint8_t* mask);
    // Chooses and builds the strategy. Callers that filter from many threads may call it
    // first; FilterRowRange builds once under a lock otherwise.
    HRESULT InitFilter();
    void IntInOverride() { m_integerInput = -1; }
    const std::unordered_map<int32_t, String>& GetOutputStringHash() const { return m_outputStrings; }
    int32_t GetMode() const { return m_mode.load(std::memory_order_acquire); }

private:
    // Lookup structures and the reset between builds.
    void ResetStrategy();
    HRESULT AttributeTable(ITable** table);
    // The attribute table of any raster, by the same rule.
    static HRESULT TableOfRaster(IRaster2* raster, ITable** table);
    HRESULT BuilderCursor(ICursor** cursor);
    // The builder cursor and the position of the value field in it (message 10010 when the
    // cursor's rows have no such field).
    HRESULT FieldCursor(ICursor** cursor, LONG* fieldIndex);
    static HRESULT ReportFieldNotFound(const wchar_t* name);
    void KeepRanges(const std::vector<ValueRange>& ranges);
    // The range of the raster's cells and the number of whole values in it
    // (kFilterCountBeyondTables when the range leaves 32 bits).
    HRESULT GetStatistics(LONG band, double* minimum, double* maximum, int64_t* count);
    HRESULT ValueFieldIndex(ICursor* cursor, LONG* index);
    HRESULT ReportMissing(const wchar_t* interfaceName);
    HRESULT UnfilteredRasterInfo(LONG band, double* minimum, double* maximum, VARIANT_BOOL* isInteger,
                                 rstPixelType* pixelType, VARIANT* noData);
    bool IsNullTest(const String& text, bool* notNull) const;

    // Builders (filters/filter_strategies.cpp).
    HRESULT BuildStrategy();
    HRESULT InitBinaryFilter();
    HRESULT MakeBitmapFilter();
    HRESULT MakeBinaryRemapFilter();
    HRESULT MakeBinaryWCRemapFilter();
    HRESULT MakeSelectWCRemapFilter();
    HRESULT InitSelectFilter();
    HRESULT InitFieldFilter();
    HRESULT MakeNumericLutFilter();
    HRESULT MakeValueRemapLutFilter();
    HRESULT MakeStringLutFilter();
    // Room for a hash map of every table row: E_OUTOFMEMORY beyond the limit; a failed trial
    // allocation gives 0x80040365, or message 10005 when reportShortage.
    HRESULT HashRoom(bool reportShortage);
    HRESULT MakeNumericHashFilter();
    HRESULT MakeStringHashFilter();
    HRESULT MakeValueRemapHashFilter();
    // Selections with a remap whose misses keep their value: the whole table is walked, so
    // values outside the selection map to the remap's NoData output (modes 11 and 12).
    HRESULT MakeValueRemapDataHashFilter();
    HRESULT MakeNumericRemapDataHashFilter();
    HRESULT MakeStringRemapDataHashFilter();
    enum class DataHashKind { kValue, kNumericField, kStringField };
    HRESULT RemapDataHashPass(DataHashKind kind);
    // The string remap's output for `text` of the row keyed `key`, collecting its output text.
    int32_t StringRemapOutput(IStringRemap* strings, const String& text, int32_t key);
    HRESULT MakeValueRemapFilter();
    HRESULT MakeSelectRemapFilter();
    HRESULT WhereClauseRanges(bool integerInput, double minimum, double maximum, std::vector<ValueRange>& ranges);
    HRESULT ReadRemapNoData();
    HRESULT RasterIsInteger(bool perBand, SHORT* integer);
    int32_t RemapNumber(double value, bool* found) const;
    HRESULT StringFieldPass(bool withRemap, std::unordered_map<int32_t, int32_t>* hash);
    HRESULT NumericFieldPass(bool floatOutput, bool intoHash);
    HRESULT Kernels(LONG firstRow, LONG rowCount, IPixelBlock* block, uint8_t* mask);
    HRESULT NullFilter(IPixelBlock* block);

    // Settings.
    bool m_rasterOwned = false;
    IRaster2* m_raster = nullptr;  // counted only when m_rasterOwned
    ComPtr<IField> m_field;
    ComPtr<ICursor> m_selectCursor;
    ComPtr<ISelectionSet> m_selectionSet;
    ComPtr<IQueryFilter> m_queryFilter;
    String m_workingWhereClause;
    String m_whereClause;
    ComPtr<IRemap> m_remap;
    VARIANT_BOOL m_missInRemapAsNodata = 0;
    VARIANT_BOOL m_binaryOutput = 0;
    String m_functionName;

    // Strategy state.
    std::atomic<int32_t> m_mode{kNotBuilt};
    int32_t m_buildMode = kNotBuilt;  // the mode being built, published at the end
    std::mutex m_buildMutex;
    bool m_statisticsFailed = false;
    SHORT m_integerOutput = -1;
    SHORT m_integerInput = -1;
    // The cursor searches of the builders are made again each time from what they came from
    // (a cursor is read once), so these remember the search.
    ComPtr<IQueryFilter> m_cursorFilter;
    bool m_cursorFromSelection = false;

    std::vector<uint8_t> m_bitmap;
    int64_t m_bitCount = 0;
    int32_t m_bitmapOffset = 0;
    std::vector<int32_t> m_intLut;
    std::vector<double> m_floatLut;
    int32_t m_lutOffset = 0;
    double m_floatOffset = 0;
    std::vector<double> m_low, m_high, m_output;
    std::vector<uint8_t> m_validOutput;
    std::unordered_map<int32_t, int32_t> m_intHash;
    std::unordered_map<int32_t, float> m_floatHash;
    std::unordered_map<int32_t, String> m_outputStrings;
    bool m_remapNoDataSet = false;
    int32_t m_remapNoData = dalk::kFilterIntegerNoData;
    double m_floatNoData;
    std::wregex m_nullPattern;
    std::wregex m_notNullPattern;
};

namespace dalk {
// The run form of selection ids in the filter's stream: ascending runs of two or more ids
// end with the negated last id (5, 6, 7, 9 -> 5, -7, 9).
std::vector<int32_t> EncodeIdRuns(const std::vector<int32_t>& ids);
// The ids of `count` run words; false for malformed words (a negative first word, a run
// end not above the previous id, more ids than `count` or fewer).
bool DecodeIdRuns(const std::vector<int32_t>& words, int32_t count, std::vector<int32_t>& ids);
}  // namespace dalk
