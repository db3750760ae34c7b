// The engine's reach into the library's rasters: symbol names ("__<id>") are opened,
// created, read and written only through the grid symbol-table slots (SYMTBL_Call), never
// by path. The library serves every such raster on the analysis window that the engine
// gives it (slot 18), so rows come back cell for cell on the analysis grid. Used by the
// statement runner (runner.cpp) for inputs, masks and outputs that are symbols.
#pragma once

#include "platform/legacy/dravis/direct_layer.h"
#include "platform/legacy/velkor/eval/node.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dalk::eval {

// True when the name is of the library's symbol form (slot 110).
bool CallbackSymbolName(const std::string& name);
// True when it also has a dataset to read (slot 0).
bool CallbackSymbolExists(const std::string& name);

// The text with every symbol name that stands as a word ("__1000001", also before " (" or
// ":") replaced by the dataset name the library shows for it (GRIDENG 65), as the message
// hooks do for their arguments; unchanged without the slot.
std::string WithDatasetNames(const std::string& text);

class CallbackSource {
public:
    // Opens the symbol for reading (slot 1); throws EngineError when it cannot.
    static std::shared_ptr<CallbackSource> Open(const std::string& name);
    ~CallbackSource();   // closes the raster (slot 4)
    CallbackSource(const CallbackSource&) = delete;
    CallbackSource& operator=(const CallbackSource&) = delete;

    const std::string& Name() const { return m_name; }
    // The path of a native grid that the library hands over by path (empty for a host
    // raster); such a symbol is read as that grid, not through the slots.
    const std::string& NativePath() const { return m_nativePath; }
    // The dataset behind a host raster as the engine names datasets (its path or in-memory
    // name), empty when the engine cannot open it; Info().wkt is its spatial reference.
    const std::string& Dataset() const { return m_dataset; }
    // The raster's own extent and cell size (slots 79 and 11), for the window rules.
    const dravis::LayerInfo& Info() const { return m_info; }
    // Checks that the library serves the raster on the grid (slots 22 and 23).
    void Bind(const AnalysisGrid& grid);
    // One row of the analysis grid as 4-byte cells (slot 37 or 38); throws on failure.
    void ReadRow(int32_t row, uint32_t* cells);
    // Opens the raster again for windows (access mode 6): a focal function reads strips
    // that overlap by its halo, which the library serves as one block each instead of
    // moving its row block back and forth. Every node of the source then reads windows.
    void UseWindows();
    bool ReadsWindows() const { return m_windows; }
    // Rows [row0, row0 + rows) of the analysis grid, every column, as one window (slot 31,
    // with the block size set to the window through slot 94 so that the library's block is
    // exactly the caller's buffer); rows outside the grid come back NoData. Throws on failure.
    void ReadWindow(int32_t row0, int32_t rows, int32_t columns, uint32_t* cells);
    // The same rows from a taller window read ahead (about kAheadCells cells, ending on a
    // multiple of 256 rows where it can): the overlapping strips of a focal function then read
    // each stored block about once instead of once per strip. Statement thread only.
    void ReadWindowAhead(int32_t row0, int32_t rows, int32_t columns, uint32_t* cells);
    static constexpr int64_t kAheadCells = int64_t(1) << 21;

    // Staged reads, for statements whose strips worker threads evaluate: the slots serve the
    // statement's thread only, so that thread reads windows of rows ahead of the workers
    // (StageRows) and drops them once written (DropStagedBefore); the workers' nodes take
    // their rows from the windows. StartStaging reads windows from then on.
    void StartStaging();
    bool Staging() const { return m_staging; }
    void StageRows(int32_t row0, int32_t rows, int32_t columns);
    void DropStagedBefore(int32_t row);
    // The staged window holding rows [row0, row0 + rows) and its first row; null when none
    // holds them. Any thread.
    std::shared_ptr<const std::vector<uint32_t>> StagedWindow(int32_t row0, int32_t rows, int32_t& first) const;

private:
    CallbackSource() = default;
    struct StagedRows {
        int32_t first = 0, rows = 0;
        std::shared_ptr<std::vector<uint32_t>> cells;
    };
    std::string m_name;
    std::string m_nativePath;
    std::string m_dataset;
    int32_t m_id = -1;
    bool m_windows = false;
    bool m_staging = false;
    dravis::LayerInfo m_info;
    mutable std::mutex m_stageLock;
    std::vector<StagedRows> m_staged;
    std::vector<std::shared_ptr<std::vector<uint32_t>>> m_spare;   // dropped windows, reused
    std::vector<uint32_t> m_ahead;
    int32_t m_aheadFirst = 0, m_aheadRows = 0, m_aheadColumns = 0;
};

class CallbackInputNode final : public Node, public LeafMask {
public:
    explicit CallbackInputNode(std::shared_ptr<CallbackSource> source) : m_source(std::move(source)) {}
    CellKind type() const override { return m_source->Info().isInteger ? CellKind::Int32 : CellKind::Float32; }
    std::string Name() const override { return m_source->Name(); }
    // Not local: the slots serve the statement's thread only. The runner still evaluates
    // trees of local nodes over these on workers by staging their rows (CallbackSource).
    bool IsLocal() const override { return false; }
    void ReadsOverlappingStrips() override {
        m_source->UseWindows();
        MaskOverlappingStrips();
    }
    void Prepare(EvalContext& ctx) override;
    void Read(EvalContext& ctx, int32_t row0, int32_t rows, Strip& out) override;
    const CallbackSource& Source() const { return *m_source; }

private:
    std::shared_ptr<CallbackSource> m_source;
    std::vector<uint32_t> m_line;   // one row, or the window of a strip
};

// Ends what the library keeps for the statement's window (slot 19), also when the
// statement failed before its window was set: the library's window takes the spatial
// reference of the first symbol opened.
void EndCallbackWindow();

// Sets the analysis window and the mask in the library for the statement (slots 18 and
// 27) and clears both when it ends (slots 28 and 19).
class CallbackWindow {
public:
    explicit CallbackWindow(const AnalysisGrid& grid);
    ~CallbackWindow();
    CallbackWindow(const CallbackWindow&) = delete;
    CallbackWindow& operator=(const CallbackWindow&) = delete;
};

// An output symbol created through slot 2 on the analysis window, written row by row
// (slot 49) and finished with its statistics (slot 5 or 6).
class CallbackWriter {
public:
    static std::unique_ptr<CallbackWriter> Create(const std::string& name, const AnalysisGrid& grid, bool isInteger);
    ~CallbackWriter();   // an unfinished output is closed and deleted (slot 7)
    CallbackWriter(const CallbackWriter&) = delete;
    CallbackWriter& operator=(const CallbackWriter&) = delete;
    // Rows [row0, row0 + rows) of encoded 4-byte cells (GridWriter::Encode); throws on failure.
    void WriteEncoded(int32_t row0, int32_t rows, const uint32_t* cells);
    void Commit();

private:
    CallbackWriter() = default;
    std::string m_name;
    int32_t m_id = -1;
    int32_t m_columns = 0;
    bool m_integer = false;
    bool m_done = false;
};

}  // namespace dalk::eval
