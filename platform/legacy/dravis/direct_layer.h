// Grids the engine reads and writes itself, through GDAL: files (GeoTIFF, the native
// extensionless grid, anything GDAL opens) and the host's in-memory rasters
// ("in_memory\name"). Used by the statement runner's input and output nodes
// (velkor/eval) and by the grid I/O routines of dravis.cpp. Symbol names ("__<id>") are the
// library's data and are not served here.
//
// An output is written under a temporary name beside its final one and renamed only when
// it is complete (Commit); dropping an uncommitted writer removes what it wrote.
#pragma once

#include <gdal.h>

#include <cfloat>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dalk::dravis {

struct LayerName {
    enum class Kind { File, InMemory, Symbol };
    Kind kind = Kind::File;
    std::string key;    // file path (a relative name is taken against the workspace), or the in-memory name
    std::string text;   // as written in the statement
};

// Sorts a statement name: "in_memory\x" or "in_memory/x" (any case), "__<digits>", else a path.
LayerName ParseLayerName(const std::string& name);

struct LayerInfo {
    int32_t columns = 0;
    int32_t rows = 0;
    double geoTransform[6] = {0, 1, 0, 0, 0, -1};
    std::string wkt;
    bool isInteger = false;
    bool hasNoData = false;
    double noData = 0;
    GDALDataType dataType = GDT_Unknown;

    double XMin() const { return geoTransform[0]; }
    double YMax() const { return geoTransform[3]; }
    double CellX() const { return geoTransform[1]; }
    double CellY() const { return -geoTransform[5]; }
    double XMax() const { return geoTransform[0] + geoTransform[1] * columns; }
    double YMin() const { return geoTransform[3] + geoTransform[5] * rows; }
};

// True when a dataset of the name exists (a file GDAL opens, or a registered in-memory name).
bool LayerExists(const LayerName& name);

class DirectLayer {
public:
    // Opens band 1 for reading (or for update); null with GDAL's reason when it cannot.
    static std::unique_ptr<DirectLayer> Open(const LayerName& name, bool update, std::string& reason);
    ~DirectLayer();
    DirectLayer(const DirectLayer&) = delete;
    DirectLayer& operator=(const DirectLayer&) = delete;

    const LayerInfo& Info() const { return m_info; }
    const LayerName& Name() const { return m_name; }

    // Reads columns [x, x + w) of rows [y, y + h) of band 1 as doubles, row by row (w apart).
    bool ReadWindow(int32_t x, int32_t y, int32_t w, int32_t h, double* buffer, std::string& reason);
    // The same in the stored cell type (Info().dataType), block by block around GDAL's
    // block cache, so that a pass over a large grid reuses one buffer instead of filling
    // the cache with fresh memory. Blocks already in the cache are used.
    bool ReadWindowNative(int32_t x, int32_t y, int32_t w, int32_t h, void* buffer, std::string& reason);
    // Native block height of band 1 (rows that one pass of block reads covers).
    int32_t BlockRows() const { return m_blockRows; }
    // Runs fn on the GDAL dataset (under the in-memory registry's lock for in-memory data).
    bool WithDataset(const std::function<bool(GDALDatasetH)>& fn);

private:
    DirectLayer() = default;
    LayerName m_name;
    LayerInfo m_info;
    GDALDatasetH m_file = nullptr;   // files only
    int32_t m_blockRows = 1;
};

// The grid an output covers.
struct OutputGeometry {
    int32_t columns = 0;
    int32_t rows = 0;
    double geoTransform[6] = {0, 1, 0, 0, 0, -1};
    std::string wkt;
};

struct OutputStatistics {
    int64_t count = 0;
    double minimum = 0, maximum = 0, mean = 0, stddev = 0;
};

// Statistics of a part of an output (count, mean, sum of squared differences from it,
// extremes); parts merge exactly as one pass would count them.
struct EncodedStatistics {
    int64_t count = 0;
    double mean = 0, squares = 0;
    double minimum = DBL_MAX, maximum = -DBL_MAX;
    void Merge(const EncodedStatistics& other);
};

class GridWriter {
public:
    // An int32 grid (NoData -2147483647) or a float32 grid (NoData -FLT_MAX). An
    // extensionless file name is a native grid (tiled 256 x 256, DEFLATE).
    static std::unique_ptr<GridWriter> Create(const LayerName& name, const OutputGeometry& geometry, bool isInteger,
                                              std::string& reason);
    ~GridWriter();   // removes an uncommitted output
    GridWriter(const GridWriter&) = delete;
    GridWriter& operator=(const GridWriter&) = delete;

    // Writes rows [row0, row0 + rows): values and validity, columns apart. Cells that are
    // invalid or do not fit the cell kind are stored as NoData.
    bool WriteRows(int32_t row0, int32_t rows, const double* values, const uint8_t* valid, std::string& reason);
    // The two halves of WriteRows: Encode turns cells into stored 4-byte cells and their
    // statistics (any thread); WriteEncoded writes them (the writer's thread).
    static void Encode(bool isInteger, size_t cells, const double* values, const uint8_t* valid, uint32_t* out,
                       EncodedStatistics& stats);
    // The statistics of cells already stored (NoData cells passed over), for WriteEncoded.
    static void Measure(bool isInteger, size_t cells, const uint32_t* stored, EncodedStatistics& stats);
    bool WriteEncoded(int32_t row0, int32_t rows, const uint32_t* cells, const EncodedStatistics& stats,
                      std::string& reason);
    bool IsInteger() const { return m_isInteger; }
    int32_t BlockRows() const { return m_blockRows; }
    // Stores the statistics, closes and puts the output in place of any older one.
    bool Commit(std::string& reason);
    const OutputStatistics& Statistics() const { return m_stats; }

private:
    GridWriter() = default;
    void Discard();
    // Writes the rows [m_bufferRow, m_nextRow) held at held (m_columns apart).
    bool FlushBlockRow(const uint32_t* held, std::string& reason);

    LayerName m_name;
    bool m_isInteger = false;
    int32_t m_columns = 0;
    GDALDatasetH m_dataset = nullptr;
    std::string m_tempPath;   // files only
    bool m_committed = false;
    OutputStatistics m_stats;
    EncodedStatistics m_statistics;
    std::vector<uint32_t> m_encoded;
    // Rows arriving in order are kept for one row of blocks and written block by block,
    // around GDAL's block cache; rows out of order are written through RasterIO.
    int32_t m_rows = 0;
    int32_t m_blockColumns = 0, m_blockRows = 0;
    int32_t m_nextRow = 0;            // the next row in order
    int32_t m_bufferRow = 0;          // first row held in m_rowBuffer
    bool m_inOrder = true;
    std::vector<uint32_t> m_rowBuffer;   // 4-byte cells, m_blockRows rows
    std::vector<uint32_t> m_blockBuffer;
};

// Deletes a native grid or raster file and its companions (.aux.xml, .vat.dbf); an
// in-memory name is dropped. 0, or -1 when nothing could be deleted.
int32_t DeleteLayer(const LayerName& name);

// GDAL's last error message, or the fallback when GDAL gave none.
std::string GdalReason(const char* fallback);

}  // namespace dalk::dravis
