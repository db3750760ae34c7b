/*
 * Readies a raster copy: finds the driver by its exported name, derives the output's layout from
 * the input raster and picks the block size to work in. The layout has to come before the block
 * size, which reads its width, height and pixel type. Nothing is kept between the calls.
 */
#include "examples/parallel_copy.h"

#include "platform/bexhold/bexhold.h"
#include "platform/pramlet/pramlet.h"

#include <dlfcn.h>

#include <algorithm>

namespace dalkhost::cli {

// The cast checks nothing, so ParallelCopyRasterFn must match the exported signature. Callers must
// expect null, both for an unloaded library and for a missing symbol.
ParallelCopyRasterFn FindParallelCopy(const Library& lib) {
    return lib.handle ? reinterpret_cast<ParallelCopyRasterFn>(dlsym(lib.handle, "dalkParallelCopyRaster")) : nullptr;
}

// *layout is assigned only at the end, so a failure leaves it untouched.
HRESULT LayoutOnGridOf(const Context& ctx, IRaster* input, dalk::host::RasterSpec* layout) {
    ComPtr<IRasterProps> props = ComPtr<IRaster>(input).As<IRasterProps>();
    if (!props) return E_NOINTERFACE;
    dalk::host::RasterSpec grid;
    if (HRESULT hr = props->get_Width(&grid.width); FAILED(hr)) return hr;
    if (HRESULT hr = props->get_Height(&grid.height); FAILED(hr)) return hr;
    props->get_PixelType(&grid.pixelType);
    grid.bandCount = GEOUTIL_GetBandCount(input);
    ComPtr<IEnvelope> extent;
    ComPtr<IPnt> cell;
    props->get_Extent(&extent);
    props->get_MeanCellSize(&cell);
    double xMin = 0, yMin = 0, xMax = 0, yMax = 0, cellX = 1;
    if (extent) extent->QueryCoords(&xMin, &yMin, &xMax, &yMax);
    if (cell) cell->get_X(&cellX);
    grid.left = xMin;
    grid.top = yMax;
    grid.cellSize = cellX;
    props->get_SpatialReference(&grid.spatialReference);
    if (!ctx.Has("-of") && !ctx.Has("-co") && grid.width > 256) grid.blockWidth = grid.blockHeight = 256;
    *layout = std::move(grid);
    return S_OK;
}

ComPtr<IPnt> CopyBlockSize(IRasterDataset* source, IRasterDataset* written, const dalk::host::RasterSpec& layout,
                           LONG blockRows) {
    LONG rows = 512, columns = layout.width;
    if (ComPtr<IRawBlocks> raw = ComPtr<IRasterDataset>(written).As<IRawBlocks>())
        GEOUTIL_GetDefaultPBSize(raw.Get(), layout.pixelType, 0.75, 2, &rows, &columns, false);
    LONG nativeRows = 0;
    if (ComPtr<IRasterStorage> storage = ComPtr<IRasterDataset>(source).As<IRasterStorage>())
        storage->get_BlockHeight(&nativeRows);
    // Native blocks of one row are passed over and the default block stands.
    if (blockRows == 0 && nativeRows > 1) blockRows = nativeRows;
    if (blockRows > 0) {
        // Capped at the raster: 256 rows asked of a layout 100 rows high give one block of 100.
        rows = std::min(blockRows, layout.height);
        columns = layout.width;
    }
    return dalk::host::CreatePnt(columns, rows);
}

}  // namespace dalkhost::cli
