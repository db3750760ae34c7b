// One raster file's first band read in its own type, block by block: whole rows of blocks per
// worker, side by side, each worker through its own handle so no block is decoded twice. The
// walk hands every line of a block (the cells of one row within it) to a visitor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

namespace dalk::eval {

// The file's layout as one probe handle sees it; every worker's handle must see the same.
struct BlockLayout {
    int32_t width = 0, height = 0, blockWidth = 0, blockHeight = 0;
    int32_t BlockRows() const { return static_cast<int32_t>((int64_t(height) + blockHeight - 1) / blockHeight); }
};

// False when `path` does not open as a raster whose first band has blocks; `quiet` keeps GDAL
// from printing why (the caller has another way).
bool ProbeBlocks(const std::string& path, bool quiet, BlockLayout& layout);

// The band's NoData, as every line of it is handed over.
struct LineBand {
    bool hasNoData = false;
    double noData = 0;
};

enum class WalkResult { Walked, Failed, Interrupted };

namespace block_lines {

// The cell types of a line, in the order of kLineTypes' bits.
enum class LineType : uint32_t { UInt8, Int16, UInt16, Int32, UInt32, Float32, Float64 };

template <class Visit, class T>
constexpr bool kTakes = std::is_invocable_v<Visit&, int32_t, const LineBand&, const T*, size_t>;

template <class Visit>
constexpr uint32_t kLineTypes = uint32_t(kTakes<Visit, uint8_t>) << 0 | uint32_t(kTakes<Visit, int16_t>) << 1 |
                                uint32_t(kTakes<Visit, uint16_t>) << 2 | uint32_t(kTakes<Visit, int32_t>) << 3 |
                                uint32_t(kTakes<Visit, uint32_t>) << 4 | uint32_t(kTakes<Visit, float>) << 5 |
                                uint32_t(kTakes<Visit, double>) << 6;

using LineCall = void (*)(void* visit, int32_t worker, LineType type, const LineBand& band, const void* cells,
                          size_t count);

template <class T, class Visit>
void Hand(Visit& visit, int32_t worker, const LineBand& band, const void* cells, size_t count) {
    if constexpr (kTakes<Visit, T>) visit(worker, band, static_cast<const T*>(cells), count);
}

template <class Visit>
void Dispatch(void* visit, int32_t worker, LineType type, const LineBand& band, const void* cells, size_t count) {
    Visit& to = *static_cast<Visit*>(visit);
    switch (type) {
        case LineType::UInt8: Hand<uint8_t>(to, worker, band, cells, count); break;
        case LineType::Int16: Hand<int16_t>(to, worker, band, cells, count); break;
        case LineType::UInt16: Hand<uint16_t>(to, worker, band, cells, count); break;
        case LineType::Int32: Hand<int32_t>(to, worker, band, cells, count); break;
        case LineType::UInt32: Hand<uint32_t>(to, worker, band, cells, count); break;
        case LineType::Float32: Hand<float>(to, worker, band, cells, count); break;
        case LineType::Float64: Hand<double>(to, worker, band, cells, count); break;
    }
}

WalkResult Walk(const std::string& path, const BlockLayout& layout, int32_t workers, uint32_t types, bool cancellable,
                void* visit, LineCall call);

}  // namespace block_lines

// Walks `path` with `workers` workers (1 to layout.BlockRows()), worker w taking block rows
// [rows * w / workers, rows * (w + 1) / workers). `visit(worker, band, cells, count)` is called
// from the workers' threads, at most one call per worker at a time; the cell types it takes are
// the types the walk reads (a band of any other type fails before a read). A failed read stops
// every worker; `cancellable` also stops them on the user's break.
template <class Visit>
WalkResult WalkBlockLines(const std::string& path, const BlockLayout& layout, int32_t workers, bool cancellable,
                          Visit& visit) {
    return block_lines::Walk(path, layout, workers, block_lines::kLineTypes<Visit>, cancellable, &visit,
                             &block_lines::Dispatch<Visit>);
}

}  // namespace dalk::eval
