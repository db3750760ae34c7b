// dalkhost sparse FILE [--block N]: loads the valid cells of band 1 of a raster into a sparse
// raster through the library's exported functions, walks it back with the sparse cursor in
// blocks of N cells (512 by default), checks every cell of every block against the source,
// and prints the tile count, the memory held against a dense copy, and the walk time.
#include "examples/cli.h"
#include "examples/library.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "platform/tolvek/create_instance.h"
#include "sparse/sparse_cursor.h"
#include "sparse/sparse_fill.h"

#include <dlfcn.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace dalk::host;
using namespace dalkhost::cli;

// The library's exported C++ entry points, found by their (g++) names as a host finds a
// DLL's exports.
using MakeFn = std::shared_ptr<Vu::ISparseRaster> (*)(rstPixelType, const WKSEnvelope&, const Vu::CellPos<int32_t>&);
using LoadFn = int64_t (*)(Vu::ISparseRaster&, int64_t, int64_t, int32_t, int32_t, const void*, const uint8_t*);
using UsageFn = bool (*)(const Vu::ISparseRaster&, Vu::SparseRasterUsage&);
// Each mangled name spells out the parameter types, so it must be changed together with its alias
// above. If a parameter type changes in the library, dlsym no longer finds the name. The return
// type is not part of the name, so a mismatch there would go unnoticed by the lookup.
constexpr const char* kMakeName = "_ZN2Vu18s_MakeSparseRasterE12rstPixelTypeRK11WKSEnvelopeRKNS_7CellPosIiEE";
constexpr const char* kLoadName = "_ZN2Vu17s_LoadSparseCellsERNS_13ISparseRasterElliiPKvPKh";
constexpr const char* kUsageName = "_ZN2Vu22s_GetSparseRasterUsageERKNS_13ISparseRasterERNS_17SparseRasterUsageE";

// RunSparse sets this before anything else, because Fail uses it without a null test and Walk
// takes no context parameter.
Context* s_context = nullptr;  // the run's context, for the walk's failures

// The text passed in is completed with " failed", so it should be a phrase such as "loading a
// block".
int Fail(const std::string& what, HRESULT hr) { return s_context->Fail(what + " failed", hr); }

Subcommand SparseCommand() {
    Subcommand command;
    command.name = "sparse";
    command.synopsis = "sparse FILE [--block N]";
    command.summary = "loads a raster's valid cells into a sparse raster, walks it back and checks every cell";
    command.description =
        "Loads the valid cells of band 1 into a sparse raster through the library's exported functions, walks it\n"
        "back with the sparse cursor in blocks of N x N cells, checks every cell against the source and prints the\n"
        "tile count, the memory held against a dense copy and the walk time. Exit 1 when a cell differs.";
    // The upper limit keeps the cells of a block within a signed 32-bit count: 46340 x 46340 is
    // 2147395600, below 2147483647, while 46341 x 46341 is 2147488281 and would overflow.
    command.options = {IntegerOption("--block", "N", "cursor block side in cells (default 512; a block holds at most 2^31 - 1 cells)", 1, 46340)};
    command.minPositionals = command.maxPositionals = 1;
    command.keywords = {{"pixel types", "unsigned and signed 8, 16 and 32 bit, float32 and float64 (not 1, 2 or 4 bit)"}};
    command.example = "dalkhost sparse sparse_95.tif --block 256";
    return command;
}

// The plane-0 arrays of a pixel block.
struct Plane {
    LONG width = 0, height = 0;
    // Both pointers are borrowed from the pixel block and must not be freed or used once the block
    // is released. The callers keep the block's ComPtr in the same scope as the Plane.
    void* values = nullptr;
    const uint8_t* mask = nullptr;
};
// Fills the plane from plane 0 of the block without copying cells. On false the size may already
// be set while the pointers are still null, so callers must give up on the block.
bool PlaneOf(IPixelBlock* block, Plane& plane) {
    ComPtr<IPixelBlock3> arrays = ComPtr<IPixelBlock>(block).As<IPixelBlock3>();
    if (!arrays) return false;
    arrays->get_Width(&plane.width);
    arrays->get_Height(&plane.height);
    dalk::VariantHolder data, mask;
    arrays->get_PixelDataByRef(0, &data);
    arrays->get_NoDataMaskByRef(0, &mask);
    SAFEARRAY* dataArray = PlaneArrayOf(data);
    SAFEARRAY* maskArray = PlaneArrayOf(mask);
    // The mask is required as well as the values, because Bit reads it without a null test.
    if (!dataArray || !maskArray) return false;
    plane.values = dataArray->pvData;  // the block's own arrays: the by-reference VARIANTs only point at them
    plane.mask = static_cast<const uint8_t*>(maskArray->pvData);
    return true;
}
// The mask holds one bit per cell, highest bit first, and a set bit means the cell is valid. Cell
// 10 is in byte 10 >> 3 = 1 under the bit 0x80 >> 2 = 0x20.
bool Bit(const uint8_t* mask, int64_t cell) { return mask[cell >> 3] & (0x80u >> (cell & 7)); }

template <class Index>
int Walk(Vu::ISparseRaster& sparse, int32_t block, const WKSEnvelope& envelope, LONG width, LONG height,
         int32_t cellBytes, const std::vector<uint8_t>& denseValues, const std::vector<uint8_t>& denseValid) {
    // This cast is unchecked, so Index must be the index type the raster was really built with.
    // RunSparse chooses it with s_NeedsLongIndex.
    auto& raster = static_cast<Vu::ISparseRasterImpl<Index>&>(sparse);
    // The narrowing is harmless for uint16_t too, since the --block limit of 46340 is below 65535.
    const Vu::CellPos<Index> blockSize{static_cast<Index>(block), static_cast<Index>(block)};
    // The blocks are anchored at the upper left corner of the raster, and the check below reads
    // each block's point as a column and row of the source.
    const WKSPoint anchor{envelope.XMin, envelope.YMax};
    try {
        // First the walk alone, timed; then again, checking every cell against the source.
        const auto start = std::chrono::steady_clock::now();
        int64_t blocks = 0;
        // The timed loop creates the cursor and steps it but never asks for a block's pixels, so
        // the printed time leaves out GetPixelBlock and the comparison.
        for (auto cursor = raster.CreateCursor(blockSize, anchor, blockSize); cursor->IsValid(); cursor->Next()) ++blocks;
        const double milliseconds =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

        int64_t checked = 0, mismatches = 0;
        for (auto cursor = raster.CreateCursor(blockSize, anchor, blockSize); cursor->IsValid(); cursor->Next()) {
            ComPtr<IPixelBlock> pixels;
            ComPtr<IPnt> point;
            cursor->GetPixelBlock(&pixels);
            cursor->GetPoint(&point);
            double x = 0, y = 0;
            point->get_X(&x);
            point->get_Y(&y);
            Plane plane;
            if (!PlaneOf(pixels.Get(), plane)) return Fail("reading a sparse block", E_FAIL);
            for (int64_t row = 0; row < plane.height; ++row) {
                for (int64_t column = 0; column < plane.width; ++column) {
                    const int64_t sourceColumn = static_cast<int64_t>(x) + column, sourceRow = static_cast<int64_t>(y) + row;
                    const int64_t cell = row * plane.width + column;
                    // A block may reach past the raster: with a width of 1000 and blocks of 512,
                    // the second one covers columns 512 to 1023. Cells outside the source are
                    // expected to be invalid, and one that is marked valid counts as a mismatch.
                    const bool inside = sourceColumn >= 0 && sourceColumn < width && sourceRow >= 0 && sourceRow < height;
                    // The 0 given to an outside cell is never used as an index, because expected
                    // is then false and both the mask lookup and the memcmp are skipped.
                    const int64_t source = inside ? sourceRow * width + sourceColumn : 0;
                    const bool expected = inside && Bit(denseValid.data(), source);
                    bool same = Bit(plane.mask, cell) == expected;
                    // Values are compared only where both sides are valid, and byte by byte. A
                    // float therefore has to come back with the same bits, which also lets a NaN
                    // match itself.
                    if (same && expected)
                        same = std::memcmp(static_cast<const uint8_t*>(plane.values) + cell * cellBytes,
                                           denseValues.data() + source * cellBytes, static_cast<size_t>(cellBytes)) == 0;
                    mismatches += !same;
                    // Only cells inside the source are counted, though outside cells can still add
                    // to the mismatches.
                    checked += inside;
                }
            }
        }
        std::printf("walk: %lld blocks of %d x %d in %.1f ms\n", static_cast<long long>(blocks), block, block, milliseconds);
        std::printf("check: %lld cells, %lld mismatches\n", static_cast<long long>(checked),
                    static_cast<long long>(mismatches));
        return mismatches == 0 ? 0 : 1;
    } catch (LONG hr) {
        // The cursor reports failure by throwing a LONG that holds an HRESULT. It is turned into
        // an exit code here, while exceptions of other types pass through.
        return Fail("the sparse cursor", hr);
    }
}

// Reads the source once, filling the sparse raster and a dense copy from the same blocks. Walk
// then compares the two, so the file is not read again for the check.
int RunSparse(Context& ctx) {
    s_context = &ctx;
    const std::string file = ctx.Positional(0);
    const int32_t block = static_cast<int32_t>(ctx.Integer("--block", 512));
    dalkhost::Library& lib = ctx.lib;

    auto make = reinterpret_cast<MakeFn>(dlsym(lib.handle, kMakeName));
    auto load = reinterpret_cast<LoadFn>(dlsym(lib.handle, kLoadName));
    auto usage = reinterpret_cast<UsageFn>(dlsym(lib.handle, kUsageName));
    if (!make || !load || !usage) {
        return ctx.Fail("the library does not export the sparse raster functions");
    }

    ComPtr<IRasterDataset> dataset;
    HRESULT hr = OpenRasterDataset(file, &dataset);
    if (FAILED(hr)) return ctx.FailOpen(file, hr, Want::Raster);
    ComPtr<IRaster> raster = DefaultRaster(dataset.Get());
    if (!raster) return ctx.Fail("cannot read '" + file + "'", E_FAIL);
    ComPtr<IRasterProps> props = raster.As<IRasterProps>();
    LONG width = 0, height = 0;
    rstPixelType type = PT_UNKNOWN;
    props->get_Width(&width);
    props->get_Height(&height);
    props->get_PixelType(&type);
    ComPtr<IEnvelope> extent;
    props->get_Extent(&extent);
    WKSEnvelope envelope;
    extent->QueryCoords(&envelope.XMin, &envelope.YMin, &envelope.XMax, &envelope.YMax);

    // A null result means that the pixel type has no sparse form. It is tested before cellBytes
    // and the dense arrays are set up for that type.
    std::shared_ptr<Vu::ISparseRaster> sparse = make(type, envelope, {width, height});
    if (!sparse) {
        return ctx.Fail("'" + file + "' has pixel type " + std::to_string(int(type)) +
                        ", which has no sparse raster (types 3 to 10 have: 8, 16 and 32 bit integers and floats)");
    }
    const int32_t cellBytes = PixelTypeBytes(type);

    // Every block of the source through the host cursor: into the sparse raster, and into a
    // dense copy for the check.
    std::vector<uint8_t> denseValues(size_t(width) * size_t(height) * size_t(cellBytes));
    // The bit count is rounded up to whole bytes, so 10 cells take (10 + 7) / 8 = 2 bytes. The
    // vector starts zeroed, which makes every cell invalid until a source block marks it. Widening
    // to size_t before multiplying keeps large rasters from overflowing 32 bits.
    std::vector<uint8_t> denseValid((size_t(width) * size_t(height) + 7) / 8);
    ComPtr<IRasterCursorSetup> setup;
    if (FAILED(hr = YbCreateInstance(CLSID_RasterCursor, nullptr, 23, uuidof<IRasterCursorSetup>(), setup.AsVoid())))
        return Fail("creating the raster cursor", hr);
    if (FAILED(hr = setup->Init(raster.Get(), nullptr))) return Fail("starting the block walk", hr);
    ComPtr<IRasterCursor> cursor = setup.As<IRasterCursor>();
    int64_t loaded = 0;
    const auto loadStart = std::chrono::steady_clock::now();
    // The loop starts from the result of Init, after which the first block is already there to
    // read. Next is called only after a block has been used, so calling it earlier would skip the
    // first one.
    HRESULT more = hr;
    for (; more == S_OK; more = cursor->Next(nullptr)) {
        ComPtr<IPixelBlock> pixels;
        ComPtr<IPnt> topLeft;
        cursor->get_PixelBlock(&pixels);
        cursor->get_TopLeft(&topLeft);
        double x = 0, y = 0;
        topLeft->get_X(&x);
        topLeft->get_Y(&y);
        Plane plane;
        if (!PlaneOf(pixels.Get(), plane)) return Fail("reading a source block", E_FAIL);
        // The return value is the number of cells stored, with a negative value for failure. The
        // sum is what the report prints as valid cells.
        const int64_t stored = load(*sparse, static_cast<int64_t>(x), static_cast<int64_t>(y), plane.width, plane.height,
                                    plane.values, plane.mask);
        if (stored < 0) return Fail("loading a block", E_FAIL);
        loaded += stored;
        for (int64_t row = 0; row < plane.height; ++row) {
            for (int64_t column = 0; column < plane.width; ++column) {
                const int64_t sourceColumn = static_cast<int64_t>(x) + column, sourceRow = static_cast<int64_t>(y) + row;
                const int64_t cell = row * plane.width + column;
                // Cells past the right or bottom edge have to be dropped before the index is
                // computed. With a width of 1000, column 1000 of row 0 would give index 1000, the
                // first cell of row 1. Invalid cells are skipped as well and keep their zero bit.
                if (sourceColumn >= width || sourceRow >= height || !Bit(plane.mask, cell)) continue;
                const int64_t source = sourceRow * width + sourceColumn;
                // The bit order must be the one Bit reads, because Walk looks up this mask through
                // it.
                denseValid[size_t(source >> 3)] |= static_cast<uint8_t>(0x80u >> (source & 7));
                std::memcpy(denseValues.data() + source * cellBytes, static_cast<const uint8_t*>(plane.values) + cell * cellBytes,
                            size_t(cellBytes));
            }
        }
    }
    // The loop ends on any result but S_OK. A success code such as S_FALSE is the normal end, and
    // only a failure code is reported here.
    if (FAILED(more)) return ctx.Fail("cannot read '" + file + "'", more);
    // The time covers reading the source and filling the dense copy as well as the sparse load.
    const double loadMilliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - loadStart).count();

    Vu::SparseRasterUsage held;
    usage(*sparse, held);
    const double cells = double(width) * double(height);
    std::printf("file: %s\n", file.c_str());
    std::printf("size: %d x %d, pixel type %d\n", width, height, int(type));
    std::printf("valid cells: %lld of %s (%.1f %%), loaded in %.1f ms\n", static_cast<long long>(loaded),
                Integer(int64_t{width} * height).c_str(),
                cells > 0 ? 100.0 * double(loaded) / cells : 0.0, loadMilliseconds);
    std::printf("tiles: %lld\n", static_cast<long long>(held.tiles));
    // The dense figure is the value bytes plus one mask bit per cell. For 1024 x 1024 cells of 4
    // bytes that is 4 MiB + 0.125 MiB, printed as 4.1.
    std::printf("memory: %.1f MiB (dense values and mask: %.1f MiB)\n", double(held.bytes) / 1048576.0,
                (cells * cellBytes + cells / 8) / 1048576.0);

    // The raster's own size decides the index type, which has to agree with the implementation
    // behind the pointer, as Walk casts to it. Walk's result is the exit code: 0 when all cells
    // match, 1 otherwise.
    if (Vu::s_NeedsLongIndex(sparse->GetSize()))
        return Walk<int32_t>(*sparse, block, envelope, width, height, cellBytes, denseValues, denseValid);
    return Walk<uint16_t>(*sparse, block, envelope, width, height, cellBytes, denseValues, denseValid);
}

}  // namespace

DALKHOST_CLI_COMMAND(SparseCommand, RunSparse);
