// VUCallbackManager: the calling thread's object behind the legacy engine's data callbacks.
// It keeps, per thread, the thread's progressor, two analysis environments (the second one
// carries the legacy engine's window and mask), the running tool's name and one pending
// message that the block-parallel drivers and the raster functions leave for their caller.
// One instance per thread; it leaves its factory as soon as only the factory holds it.
//
// The raster interface (IVURasterIOCallbacks, vu_callback_manager_raster.cpp) keeps its
// per-raster state in the raster's symbol-table entry: the analysis raster, the row block
// and its position and state.
#pragma once

#include "callbacks/vu_raster_io_callbacks.h"
#include "engine/vu_progressor.h"
#include "engine/vu_symbol_table_interfaces.h"
#include "platform/com/unknown.h"
#include "platform/host/environment.h"
#include "platform/host/running_statistics.h"
#include "platform/tolvek/bstring.h"
#include "server/unknown.h"

#include <cstdint>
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

class VUCallbackManager : public UnknownSingletonAuto, public IVUCallbackManager, public IVURasterIOCallbacks {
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

private:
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
    HRESULT CreateHostOutput(LONG index, LONG mode, LONG access, LONG cellType, LONG* rasterId);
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
    LONG RowBlockHeight(LONG index, const Window& window);
    HRESULT RegisterMaskSymbol();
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

    ComPtr<IVUProgressor> m_progressor;
    ComPtr<IRasterAnalysisEnvironment> m_environment;
    ComPtr<IRasterAnalysisEnvironment> m_windowEnvironment;
    BString m_toolName;
    bool m_windowSet = false;
    bool m_windowSnapped = false;  // the window environment holds a window that SetWindow gave
    int32_t m_maskSymbolId = -1;
    bool m_maskOnWrite = false;
    int32_t m_blockColumns = 0;
    int32_t m_blockRows = 0;
    int32_t m_outputOption = 0;
    std::vector<WrittenRows> m_writtenRows;
    int32_t m_messageCode = 0;
    int32_t m_messageKind = kMessageNone;
    std::wstring m_messageText1;
    std::wstring m_messageText2;
};

// The calling thread's instance (null when it cannot be made).
ComPtr<IVUCallbackManager> ThreadCallbackManager() noexcept;

}  // namespace dalk
