// Reading a window of a GDAL band around GDAL's block cache, for passes over large rasters
// that would otherwise fill the cache with fresh memory: the host's reopened handles and
// the legacy engine's own grid reads (platform/legacy/dravis) use it.
#pragma once

#include <gdal_priv.h>

#include <cstdint>
#include <functional>

namespace dalk::host {

// Called as each piece (row, rows, column, columns; relative to the window) lands. Sizes
// are int32_t, the host's LONG, so that this header needs no Windows types (GDAL's TRUE and
// FALSE macros clash with them).
using BlockPieceRead = std::function<void(int32_t row, int32_t rows, int32_t column, int32_t columns)>;

// A window read block by block: blocks already in GDAL's cache are copied from there, the
// others are read with ReadBlock into a per-thread buffer and not cached. The cells are
// what RasterIO gives for a stored-type window. False when the band does not qualify (the
// caller then uses RasterIO); err holds the read result otherwise.
bool ReadUncached(GDALRasterBand* band, GDALDataType type, int64_t cellBytes, int32_t x, int32_t y, int32_t w, int32_t h,
                  uint8_t* buffer, int64_t lineBytes, const BlockPieceRead* pieceRead, CPLErr& err);

}  // namespace dalk::host
