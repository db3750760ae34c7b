// VUCallbackManager: the calling thread's object behind the legacy engine's data callbacks.
// It keeps, per thread, the thread's progressor, two analysis environments (the second one
// carries the legacy engine's window and mask), the running tool's name and one pending
// message that the block-parallel drivers and the raster functions leave for their caller.
// One instance per thread; it leaves its factory as soon as only the factory holds it.
//
// The raster interface (IVURasterIOCallbacks, vu_callback_manager_raster.cpp) keeps its
// per-raster state in the raster's symbol-table entry: the analysis raster, the row block
// and its position and state. The feature interface (IVUFeatureIOCallbacks,
// vu_callback_manager_feature.cpp and the surface readers) keeps its reader state here on
// the manager: one feature class is read at a time on a thread.
#pragma once

#include "callbacks/vu_feature_io_callbacks.h"
#include "callbacks/vu_raster_io_callbacks.h"
#include "callbacks/vu_table_io_callbacks.h"
#include "callbacks/written_row_statistics.h"
#include "engine/vu_progressor.h"
#include "engine/vu_symbol_table_interfaces.h"
#include "platform/com/unknown.h"
#include "platform/host/environment.h"
#include "platform/host/table/feature.h"
#include "platform/host/running_statistics.h"
#include "platform/tolvek/bstring.h"
#include "server/unknown.h"

#include <cstdint>
#include <list>
#include <string>
#include <vector>

DALK_INTERFACE_(IVUCallbackManager, IUnknown, "{F4CD97AB-E9D5-45D4-B4CF-A05C63081650}") {
    virtual HRESULT Reset() = 0;
    virtual HRESULT GetAnalysisEnvironment(IRasterAnalysisEnvironment** environment) = 0;
    virtual HRESULT SetAnalysisEnvironment(IUnknown* settings) = 0;
    virtual HRESULT put_ToolName(BSTR name) = 0;
    virtual HRESULT get_ToolName(BSTR* name) = 0;
    virtual HRESULT DeleteDataset(BSTR name, LONG kind) = 0;
    virtual HRESULT GetRasterByName(BSTR name, LONG kind, IUnknown** object) = 0;
    virtual HRESULT GetDatasetPath(BSTR name, BSTR* path) = 0;
    virtual HRESULT GetField(LONG symbolId, BSTR fieldName, VARIANT_BOOL* has) = 0;
    virtual HRESULT GetFieldValueText(LONG symbolId, LONG record, BSTR fieldName, double* value) = 0;
    virtual HRESULT GetDatasetInfo(BSTR name, BSTR* path, VARIANT_BOOL* flag, IUnknown** dataset) = 0;
    virtual HRESULT SetMessage(LONG kind, LONG code, BSTR text1, BSTR text2) = 0;
    virtual HRESULT GetMessage(LONG* kind, LONG* code, BSTR* text1, BSTR* text2) = 0;
    virtual HRESULT OpenCursor(LONG symbolId) = 0;
};

namespace dalk {

// Kinds of the pending message.
inline constexpr LONG kMessageInformation = 0;
inline constexpr LONG kMessageWarning = 50;
inline constexpr LONG kMessageError = 100;
inline constexpr LONG kMessageNone = 101;

class VUCallbackManager;

// The shared reader state of the feature readers (see IVUFeatureIOCallbacks).
struct FeatureReaderState {
    ComPtr<ISpatialReference> featureProjection;  // the window environment's output reference
    int16_t projectFeatures = -1;                 // 1 project, 0 agree, -1 nothing open
    ComPtr<IFeature> featureCursor;               // the multipoint being handed out
    int32_t cursorReopen = 1;                     // 1: the next read takes the next feature
    BString valueItemName;                        // empty until a read resolves it
    LONG valueItemIndex = -1;
    LONG recordsSinceOpen = 0;                    // next point within featureCursor
};

class VUCallbackManager : public UnknownSingletonAuto,
                          public IVUCallbackManager,
                          public IVURasterIOCallbacks,
                          public IVUFeatureIOCallbacks,
                          public IVUTableIOCallbacks {
public:
    explicit VUCallbackManager(IUnknown* outer);
    ~VUCallbackManager() override;

    DALK_DELEGATING_UNKNOWN()
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    const wchar_t* GetClassName() override { return L"VUCallbackManager"; }
    HRESULT GetClassID(CLSID* clsid) override;

    HRESULT Reset() override;
    HRESULT GetAnalysisEnvironment(IRasterAnalysisEnvironment** environment) override;
    HRESULT SetAnalysisEnvironment(IUnknown* settings) override;
    HRESULT put_ToolName(BSTR name) override;
    HRESULT get_ToolName(BSTR* name) override;
    HRESULT DeleteDataset(BSTR name, LONG kind) override;
    HRESULT GetRasterByName(BSTR name, LONG kind, IUnknown** object) override;
    HRESULT GetDatasetPath(BSTR name, BSTR* path) override;
    HRESULT GetField(LONG symbolId, BSTR fieldName, VARIANT_BOOL* has) override;
    HRESULT GetFieldValueText(LONG symbolId, LONG record, BSTR fieldName, double* value) override;
    HRESULT GetDatasetInfo(BSTR name, BSTR* path, VARIANT_BOOL* flag, IUnknown** dataset) override;
    HRESULT SetMessage(LONG kind, LONG code, BSTR text1, BSTR text2) override;
    HRESULT GetMessage(LONG* kind, LONG* code, BSTR* text1, BSTR* text2) override;
    HRESULT OpenCursor(LONG symbolId) override;

    // IVURasterIOCallbacks
    HRESULT OpenRaster(BSTR name, LONG mode, LONG access, LONG* cellType, LONG* description, double* cellSize,
                       LONG* rasterId) override;
    HRESULT OpenRasterResolved(BSTR name, LONG mode, LONG access, LONG* cellType, LONG* description,
                               double* cellSize, LONG* rasterId) override;
    HRESULT OpenStack(BSTR name, LONG mode, LONG access, LONG* cellType, LONG* word, LONG* flags, double* cellSize,
                      double* box, LONG* rasterId) override;
    HRESULT CreateRaster(BSTR name, LONG mode, LONG access, LONG bandCount, VARIANT_BOOL stack,
                         const LONG* description, LONG valueA, LONG valueB, LONG* rasterId) override;
    HRESULT CreateRasterTiled(BSTR name, LONG mode, LONG access, LONG bandCount, VARIANT_BOOL stack,
                              const LONG* description, LONG valueA, LONG valueB, LONG tileColumns, LONG tileRows,
                              LONG* rasterId) override;
    HRESULT GetRasterName(LONG rasterId, BSTR* symbolName, BSTR* itemName) override;
    HRESULT SetWindow(const double* box, const double* cellSize, double* outBox) override;
    HRESULT ClearWindow() override;
    HRESULT SetRasterWindow(LONG rasterId, const double* box, const double* cellSize, double* outBox) override;
    HRESULT ClearRasterWindow(LONG rasterId) override;
    HRESULT GetRasterWindow(LONG rasterId, LONG* columns, LONG* rows, double* cellSize, double* box) override;
    HRESULT MapToCell(LONG rasterId, double x, double y, LONG* column, LONG* row) override;
    HRESULT SetMask(BSTR name, LONG flag, LONG* result) override;
    HRESULT ClearMask() override;
    HRESULT GetBlockSize(LONG* columns, LONG* rows) override;
    HRESULT SetBlockSize(LONG columns, LONG rows) override;
    HRESULT GetOutputOption(LONG* option) override;
    HRESULT SetOutputOption(LONG option) override;
    HRESULT GetCell(LONG rasterId, LONG column, LONG row, LONG selector, void* value) override;
    HRESULT PutCell(LONG rasterId, LONG column, LONG row, LONG selector, const void* value) override;
    HRESULT GetRow(LONG rasterId, LONG row, LONG selector, void* buffer) override;
    HRESULT PutRow(LONG rasterId, LONG row, const void* buffer) override;
    HRESULT Reserved() override { return E_NOTIMPL; }
    HRESULT PutRowEx(LONG rasterId, LONG blockColumn, LONG blockRow, void** rows) override;
    HRESULT GetWindow(LONG rasterId, LONG x, LONG y, LONG width, LONG height, LONG selector, void** rows) override;
    HRESULT PutWindow(LONG rasterId, LONG x, LONG y, LONG width, LONG height, void** rows) override;
    HRESULT GetCellList(LONG rasterId, LONG row, LONG runCount, const LONG* runLengths,
                        const void* runValues) override;
    HRESULT GetCellListMulti(LONG rasterId, LONG blockColumn, LONG blockRow, const LONG* runCounts,
                             const LONG* const* runLengths, const void* const* runValues) override;
    HRESULT GetBlockRows(LONG rasterId, LONG x, LONG y, LONG width, LONG height, LONG selector,
                         void*** bandRows) override;
    HRESULT PutBlockRows(LONG rasterId, LONG x, LONG y, LONG width, LONG height, void*** bandRows) override;
    HRESULT GetBandRows(LONG rasterId, LONG row, LONG selector, void** bandRows) override;
    HRESULT PutBandRows(LONG rasterId, LONG row, void** bandRows) override;
    HRESULT ComputeStatistics(LONG rasterId, LONG option1, LONG option2) override;
    HRESULT ParseOutputFormat(BSTR text, LONG* value, LONG* columns, LONG* rows) override;
    HRESULT GetRowEx(LONG rasterId, LONG row, LONG selector, void* buffer) override;
    HRESULT IsIntegerRaster(LONG index, LONG* flag) override;
    HRESULT ComputeStatisticsDefault(LONG rasterId) override;

    // IVUFeatureIOCallbacks: methods 1-18 (vu_callback_manager_feature.cpp)
    HRESULT GetFeatureDatasetKind(BSTR name, LONG* kind) override;
    HRESULT OpenFeatureClass(BSTR name, BSTR itemName, LONG* featureId) override;
    HRESULT CloseFeatureClass(LONG featureId) override;
    HRESULT ReadPoint(LONG featureId, double* x, double* y, double* value, LONG* status) override;
    HRESULT ReadAllPoints(LONG featureId, LONG* count, double* triples) override;
    HRESULT ReadPointsByRecord(LONG featureId, LONG count, const LONG* records, double* coordinates) override;
    HRESULT ReadLine(LONG featureId, double* coordinates, double* value, LONG* vertexCount) override;
    HRESULT ReadLineParts(LONG featureId, VARIANT_BOOL flag, LONG* objectId, LONG* record, LONG* partCount,
                          LONG* parts, double* x, double* y, double* value) override;
    HRESULT ReadLineMulti(LONG featureId, LONG* partCount, LONG** partSizes, double** coordinates, double** values,
                          LONG* flag, LONG* total) override;
    HRESULT GetPointCount(LONG featureId, LONG* count) override;
    HRESULT GetLineCount(LONG featureId, LONG* count) override;
    HRESULT GetPointsPerLine(LONG featureId, BSTR name, LONG record, LONG* count) override;
    HRESULT GetFeatureExtent(BSTR name, double* extent) override;
    HRESULT GetPointByRecord(LONG featureId, LONG record, double* x, double* y) override;
    HRESULT GetPointValueByRecord(LONG featureId, LONG number, double* value) override;
    HRESULT GetFeatureValue(LONG featureId, LONG objectId, double* value) override;
    HRESULT CompareSpatialReferences(BSTR first, BSTR second) override;
    HRESULT PutFeatureValues(LONG featureId, BSTR fieldName, const float* values) override;

    // IVUFeatureIOCallbacks: methods 19-32 (the surface and record readers)
    HRESULT ReadValueFile(LONG featureId, BSTR mainField, LONG fileDescriptor, LONG itemCount,
                          IStringArray* itemNames, const ItemDefinition* items, LONG matchValue) override;
    HRESULT ComputeMinMaxRanges(BSTR name, LONG mode, BSTR fieldName, double* minimum, double* maximum) override;
    HRESULT GetDatasetTolerances(BSTR name, LONG count, const LONG* codes, LONG* flags, double* values,
                                 LONG* status) override;
    HRESULT GetRecordCount(LONG featureId, LONG* count) override;
    HRESULT ReadFeatureAttributes(LONG featureId, LONG* objectId, void* record, double* value, LONG* status) override;
    HRESULT ReadSurfacePoints(BSTR name, LONG* unit, int8_t* grid8, int16_t* grid16, LONG* cellLimit, LONG* columns,
                              LONG* unused, double* xmin, double* xmax, double* ymin, double* ymax, double* cellSize,
                              float* zLow, float* zHigh, LONG* written, LONG* recordCounter, double* zSum,
                              LONG* featuresRead, LONG* inRange, LONG* counted) override;
    HRESULT ReadSurfaceContours(BSTR name, LONG* engineArg, LONG* inUnit, LONG* outUnit, int8_t* grid8,
                                int16_t* grid16, LONG* columns, LONG* unused, double* xmin, double* xmax,
                                double* ymin, double* ymax, double* cellSize, float* zLow, float* zHigh, double* xs,
                                double* ys, void* crossArg4, LONG* capacity, LONG* longest, LONG* mostNodes,
                                LONG* runsWritten, LONG* runNumber, void* crossArg6, void* crossArg8, void* crossArg7,
                                LONG* verticesWritten, double* heightSum, LONG* verticesRead, LONG* verticesInRuns,
                                LONG* verticesSimplified, LONG* verticesWritten2) override;
    HRESULT ReadSurfaceSinks(BSTR name, LONG* unit, int8_t* grid8, int16_t* grid16, LONG* cellLimit, LONG* columns,
                             LONG* unused, double* xmin, double* xmax, double* ymin, double* ymax, double* cellSize,
                             float* zLow, float* zHigh, LONG* written, LONG* inRange, double* valueSum,
                             LONG* featuresRead, LONG* inside) override;
    HRESULT ReadSurfaceStreams(BSTR name, LONG* engineArg, LONG* unit, double* xmin, double* xmax, double* ymin,
                               double* ymax, double* cellSize, double* xs, double* ys, LONG* capacity, LONG* longest,
                               LONG* mostNodes, LONG* linesWritten, LONG* verticesWritten, LONG* verticesRead,
                               LONG* verticesKept, LONG* verticesSimplified) override;
    HRESULT ReadSurfacePolygons(BSTR name, LONG* engineArg, LONG* ringUnit, double* xmin, double* xmax, double* ymin,
                                double* ymax, double* cellSize, float* margin, double* xs, double* ys, LONG* capacity,
                                LONG* longest, LONG* mostNodes, LONG* ringsWritten, LONG* openRings,
                                LONG* verticesRead, LONG* verticesWritten) override;
    HRESULT ReadSurfaceCliffs(BSTR name, LONG* engineArg, LONG* unit, double* xmin, double* xmax, double* ymin,
                              double* ymax, double* cellSize, double* xs, double* ys, LONG* capacity,
                              LONG* vertexBound, LONG* mostNodes, LONG* linesWritten, LONG* verticesWritten,
                              LONG* verticesRead, LONG* verticesKept, LONG* verticesSimplified) override;
    HRESULT ReadSurfaceLakes(BSTR name, LONG* engineArg, LONG* ringUnit, LONG* lakeUnit, double* xmin, double* xmax,
                             double* ymin, double* ymax, double* cellSize, float* margin, double* xs, double* ys,
                             LONG* capacity, double* copyXs, double* copyYs, LONG* copyCapacity, LONG* longest,
                             LONG* mostNodes, LONG* ringsWritten, LONG* openRings, LONG* verticesRead,
                             LONG* verticesWritten) override;
    HRESULT ReadFeaturesToBuffer(LONG featureId, IStringArray* items, LONG* flags, double* x, double* y,
                                 double* value, double* itemValues, LONG* status) override;
    HRESULT ReadFeaturesToBufferEx(LONG featureId, IStringArray* items, LONG* flags, LONG* partCount,
                                   LONG** partCounts, double** coordinates, double** values, LONG* status,
                                   double* itemValues, LONG* vertexCount) override;

    // For the feature helpers (feature_helpers.h) and the readers.
    FeatureReaderState& ReaderState() { return m_reader; }
    // The record readers' layout walk for the feature I/O table slots (feature_io_callbacks.cpp).
    HRESULT RowToRecord(LONG index, IUnknown* row, void* buffer, bool widthFallback) {
        return WriteRowToRecord(index, row, buffer, false, widthFallback);
    }
    IRasterAnalysisEnvironment* WindowEnvironment() const { return m_windowEnvironment.Get(); }
    IVUFeatureSymbolTable* FeatureSymbols() const { return m_featureSymbols.Get(); }
    // Sets the pending message's code and kind, leaving its texts as they are.
    void MarkPendingMessage(int32_t code, int32_t kind) {
        m_messageCode = code;
        m_messageKind = kind;
    }
    // IVUTableIOCallbacks (vu_callback_manager_tables.cpp, vat_callbacks.cpp,
    // info_style_tables.cpp, table_records.cpp)
    DALK_TABLE_IO_CALLBACK_METHODS

private:
    // Feature id to entry index and feature class; message 10410 with the id as text when
    // either is missing.
    HRESULT ResolveFeatureId(LONG featureId, LONG* index, ComPtr<IFeatureClass>& featureClass);
    // Projects a shape into featureProjection when the reader state says so.
    HRESULT ProjectShape(IGeometry* shape);

    struct Window {
        LONG columns = 0, rows = 0;
        double cell = 0;
        double box[4] = {0, 0, 0, 0};
    };
    // Raster id to symbol-table index (message 10412 when unknown).
    HRESULT LookupRasterIndex(LONG rasterId, LONG* index);
    HRESULT ComputeRasterWindow(LONG index, Window& window);
    // Both steps for a raster id.
    HRESULT LookupWindow(LONG rasterId, LONG& index, Window& window);
    // The symbol name checks of every open and create: index and whether the grid I/O
    // library reaches the raster by its path.
    HRESULT ResolveSymbol(BSTR name, LONG* index, bool* direct, std::wstring* path);
    // Open and create (vu_callback_manager_open.cpp).
    HRESULT OpenRasterAs(BSTR name, LONG mode, LONG access, LONG* cellType, LONG* description, double* cellSize,
                         LONG* rasterId, bool forceInteger);
    HRESULT HostRasterOf(LONG index, const std::wstring& name, LONG& id, ComPtr<IGeoDataset>& dataset);
    // Without an output spatial reference of its own, the window takes the first opened
    // input's for the statement, so that its outputs are made in it.
    void CarryInputSpatialReference(LONG index);
    // Under "Reclassify", "Test" and "ZonalHistogram" every raster is handed out as integer.
    void ApplyForcedIntegerTool(LONG* cellType, LONG* description);
    // The name checks of a create; a raster made from features under an environment mask
    // becomes a host raster that takes the mask when it is written.
    HRESULT ResolveOutputSymbol(BSTR name, bool toolCheck, LONG* index, bool* direct, std::wstring* path);
    HRESULT CreateOutputDataset(LONG index, LONG mode, LONG access, LONG bandCount, VARIANT_BOOL stack,
                                const LONG* description, LONG* rasterId);
    HRESULT CreateOutputRasterCore(LONG index, LONG mode, LONG access, LONG bandCount, VARIANT_BOOL stack,
                                   const LONG* description, LONG* rasterId);
    HRESULT CreateRasterSized(BSTR name, LONG mode, LONG access, LONG bandCount, VARIANT_BOOL stack,
                              const LONG* description, LONG valueA, LONG valueB, LONG tileColumns, LONG tileRows,
                              LONG* rasterId);
    struct OutputFormatFlags {
        bool grid = false, image = false, other = false;
    };
    // One output of a format list: its block size, and which kind of format it is.
    HRESULT ResolveOutputFormat(const std::wstring& field, OutputFormatFlags& flags, LONG* value, LONG* columns,
                                LONG* rows);
    LONG ResolveSelector(LONG index, LONG selector);
    bool ForcedIntegerTool() const;
    // The entry's analysis raster on the window and its cached block of `columns` x `rows`
    // cells (row blocks span the window: columns 0 means the window's width).
    HRESULT PrepareRasterBlock(LONG index, LONG selector, LONG rows, ComPtr<IRaster>& raster,
                               ComPtr<IPixelBlock3>& block, Window& window, LONG columns = 0);
    // Makes the row block hold `row`; writes a modified block back first. With `write`
    // a new position is filled with NoData instead of read.
    HRESULT LoadBlockForRow(LONG index, LONG row, bool write, IRaster* raster, IPixelBlock3* block, LONG blockRows,
                            LONG* firstRow);
    HRESULT ReadBlock(LONG index, IRaster* raster, IPixelBlock3* block, LONG row, LONG column = 0);
    // Clears the validity of the block's cells where the analysis mask has none.
    HRESULT ApplyMask(LONG index, IPixelBlock3* block, LONG row, LONG column);
    // Window access of rasters opened for windows (access mode 6 or 7): the block size,
    // then the entry's cached block of that size, read at the window's corner.
    HRESULT PrepareWindowBlock(LONG rasterId, LONG selector, LONG width, LONG height, LONG& index, LONG& kind,
                               LONG& blockColumns, LONG& blockRows, ComPtr<IRaster>& raster,
                               ComPtr<IPixelBlock3>& block);
    HRESULT GetWindowBlock(LONG rasterId, LONG x, LONG y, LONG width, LONG height, LONG selector, void** rows);
    // The row block of a raster id positioned on `row` (for writing: without reading).
    struct RowSpot {
        LONG index = -1, kind = 0, first = 0;
        Window window;
        ComPtr<IPixelBlock3> block;
    };
    HRESULT PositionRow(LONG rasterId, LONG row, LONG selector, bool write, RowSpot& spot);
    HRESULT WriteBackBlock(LONG index);
    HRESULT FinishRows(LONG index);
    LONG RowBlockHeight(LONG index, const Window& window);
    HRESULT RegisterMaskSymbol();
    // Table symbols: the thread's table interface, and a table id's index and table
    // (E_FAIL for no index or no table).
    ComPtr<IVUTableSymbolTable> TableSymbols() const;
    HRESULT TableOfId(LONG tableId, LONG& index, ComPtr<ITable>& table) const;
    // The record readers' shared layout walk (table_records.cpp).
    HRESULT WriteRowToRecord(LONG index, IUnknown* row, void* buffer, bool blankEmptyText, bool widthFallback);
    // Statistics of an output's cells as PutRow writes its rows, in order from row 0, so that
    // finishing the output needs no second read of it. Any other write to the entry, or a
    // row out of order, gives them up; ComputeStatistics takes them out.
    struct WrittenRows {
        LONG index = -1, kind = 0, nextRow = 0;
        bool usable = true;
        host::RunningStatistics stats;
    };
    void NoteWrittenRow(LONG index, LONG kind, LONG row, LONG columns, const uint32_t* cells);
    void GiveUpWrittenRows(LONG index);
    // Removes the entry's record; false when there was none.
    bool TakeWrittenRows(LONG index, WrittenRows& taken);
    // Stores the written rows' statistics as the band's when they cover every stored cell
    // exactly as the stored dataset holds them; `stored` says whether they did.
    HRESULT PutWrittenStatistics(LONG index, const WrittenRows& rows, IRasterBand* band, bool* stored);

    ComPtr<IVUSymbolTable> m_symbolTable;
    ComPtr<IVURasterSymbolTable> m_rasterSymbols;
    ComPtr<IVUFeatureSymbolTable> m_featureSymbols;
    FeatureReaderState m_reader;

    ComPtr<IVUProgressor> m_progressor;
    ComPtr<IRasterAnalysisEnvironment> m_environment;
    ComPtr<IRasterAnalysisEnvironment> m_windowEnvironment;
    BString m_toolName;
    bool m_windowSet = false;
    bool m_windowSnapped = false;  // the window environment holds a window that SetWindow gave
    int32_t m_maskSymbolId = -1;
    bool m_maskOnWrite = false;
    bool m_outputReferenceFromInput = false;   // the window's output spatial reference came from an input
    int32_t m_blockColumns = 0;
    int32_t m_blockRows = 0;
    int32_t m_outputOption = 0;
    // A list: the statistics thread holds pointers to its records.
    std::list<WrittenRows> m_writtenRows;
    WrittenRowStatistics m_rowStatistics;  // after the records: it goes first
    int32_t m_messageCode = 0;
    int32_t m_messageKind = kMessageNone;
    std::wstring m_messageText1;
    std::wstring m_messageText2;
    // Table readers: the cursor OpenCursor opened, and the row PutRecord writes through
    // (the last row ReadNextRecord or SelectValue read).
    ComPtr<IUnknown> m_cachedCursor;
    ComPtr<IUnknown> m_tableSelection;
};

// The calling thread's instance (null when it cannot be made).
ComPtr<IVUCallbackManager> ThreadCallbackManager() noexcept;

}  // namespace dalk
