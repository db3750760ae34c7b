// Raster fixtures for tests (see host_rasters.h).
#include "tests/support/host_rasters.h"

#include "platform/com/safearray.h"
#include "platform/com/variant.h"

#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <unistd.h>

namespace dalk::test {

namespace {

// Copies one slice of values per band into the GDAL dataset behind the host's. Values and validity
// share the index b * cells + i: in a 3 x 2 raster the second band starts at 6. The lengths are
// not checked here, so the caller must have done it, as Make does.
bool WriteBands(IRasterDataset* dataset, rstPixelType type, LONG width, LONG height, LONG bands,
                const std::vector<double>& values, const std::vector<uint8_t>& valid, double noData) {
    auto* gdal = static_cast<GDALDataset*>(host::GdalDatasetOf(dataset));
    if (!gdal) return false;
    const size_t cells = size_t(width) * size_t(height);
    for (LONG b = 0; b < bands; ++b) {
        std::vector<double> band(values.begin() + ptrdiff_t(b * cells), values.begin() + ptrdiff_t((b + 1) * cells));
        // An invalid cell is stored as noData whatever value the caller listed for it.
        for (size_t i = 0; i < cells; ++i)
            if (!valid.empty() && !valid[b * cells + i]) band[i] = noData;
        CPLErr err;
        if (type == PT_CHAR) {
            // GDAL knows no signed bytes: store the two's-complement bits.
            std::vector<uint8_t> raw(cells);
            // The cast goes through int8_t because converting a negative double straight to an
            // unsigned type is undefined. A value of -1 is stored as 255.
            for (size_t i = 0; i < cells; ++i) raw[i] = static_cast<uint8_t>(static_cast<int8_t>(band[i]));
            err = gdal->GetRasterBand(b + 1)->RasterIO(GF_Write, 0, 0, width, height, raw.data(), width, height,
                                                       GDT_Byte, 0, 0, nullptr);
        } else {
            // GDAL converts from double to the band's own type, so 64-bit integers beyond 2^53 may
            // already have been rounded in the input.
            err = gdal->GetRasterBand(b + 1)->RasterIO(GF_Write, 0, 0, width, height, band.data(), width, height,
                                                       GDT_Float64, 0, 0, nullptr);
        }
        if (err != CE_None) return false;
    }
    // Writes GDAL's cached blocks out now instead of leaving them until the dataset closes.
    gdal->FlushCache(false);
    return true;
}

// Shared body of MakeMemRaster and MakeGeoTiff; path is used only for the GeoTIFF. EXPECT records
// a failure without returning, so the size and creation checks are repeated as plain conditions
// that return empty pointers.
TestRaster Make(bool inMemory, const std::string& path, rstPixelType type, LONG width, LONG height,
                const std::vector<double>& values, const std::vector<uint8_t>& valid, const RasterOptions& options) {
    TestRaster out;
    const size_t cells = size_t(width) * size_t(height) * size_t(options.bandCount);
    EXPECT_EQ(values.size(), cells) << "one value per cell of every band";
    EXPECT_TRUE(valid.empty() || valid.size() == cells);
    if (values.size() != cells || (!valid.empty() && valid.size() != cells)) return out;
    host::RasterSpec layout;
    layout.width = width;
    layout.height = height;
    layout.bandCount = options.bandCount;
    layout.pixelType = type;
    layout.left = options.left;
    // With top left at 0 the lower edge falls on y = 0: 2 rows of size 10 put the top at 20.
    layout.top = options.top != 0.0 ? options.top : height * options.cellSize;
    layout.cellSize = options.cellSize;
    layout.blockWidth = options.blockWidth;
    layout.blockHeight = options.blockHeight;
    layout.spatialReference = options.spatialReference;
    bool anyInvalid = false;
    for (uint8_t v : valid) anyInvalid = anyInvalid || !v;
    layout.noData = options.noData;
    // A type's default is used only if some cell is invalid and the caller chose no value, so a
    // fully valid raster declares no NoData unless asked to.
    if (!layout.noData && anyInvalid) layout.noData = DefaultNoData(type);
    HRESULT hr = inMemory ? host::CreateMemRasterDataset(layout, &out.dataset)
                          : host::CreateGeoTiffDataset(path, layout, &out.dataset);
    EXPECT_EQ(hr, S_OK) << "creating the test raster";
    if (FAILED(hr)) return out;
    // The fallback of 0.0 reaches no cell: whenever a cell is invalid, layout.noData has been set
    // above.
    EXPECT_TRUE(WriteBands(out.dataset.Get(), type, width, height, options.bandCount, values, valid,
                           layout.noData.value_or(0.0)));
    out.raster = host::DefaultRaster(out.dataset.Get());
    return out;
}

}  // namespace

// Unsigned types give up their largest value and signed ones their lowest. In a raster with
// invalid cells, a valid cell must not hold this number, because a comparison by value such as
// GdalBand's would call it NoData: 255 in a PT_UCHAR raster, for example.
double DefaultNoData(rstPixelType type) {
    switch (type) {
    case PT_U1: return 1;
    case PT_U2: return 3;
    case PT_U4: return 15;
    case PT_UCHAR: return 255;
    case PT_CHAR: return -128;
    case PT_USHORT: return 65535;
    case PT_SHORT: return -32768;
    case PT_ULONG: return 4294967295.0;
    case PT_LONG: return -2147483648.0;
    case PT_FLOAT: return -double(FLT_MAX);
    case PT_LONGLONG: return -9223372036854775808.0;
    // This is 2^64 - 2048, the largest double below 2^64; the type's true maximum has no exact
    // double.
    case PT_ULONGLONG: return 18446744073709549568.0;
    default: return -DBL_MAX;
    }
}

TestRaster MakeMemRaster(rstPixelType type, LONG width, LONG height, const std::vector<double>& values,
                         const std::vector<uint8_t>& valid, const RasterOptions& options) {
    return Make(true, {}, type, width, height, values, valid, options);
}

TestRaster MakeGeoTiff(const std::string& path, rstPixelType type, LONG width, LONG height,
                       const std::vector<double>& values, const std::vector<uint8_t>& valid,
                       const RasterOptions& options) {
    return Make(false, path, type, width, height, values, valid, options);
}

// Fetches the plane's cell data and its mask as two arrays and pairs them by cell index. Any
// failed call before the loop gives an empty result, so a test should check the size before it
// compares cells.
Cells BlockCells(IPixelBlock* block, LONG plane) {
    Cells out;
    ComPtr<IPixelBlock3> b3;
    if (!block || FAILED(block->QueryInterface(uuidof<IPixelBlock3>(), b3.AsVoid()))) return out;
    LONG w = 0, h = 0;
    rstPixelType type = PT_UNKNOWN;
    b3->get_Width(&w);
    b3->get_Height(&h);
    if (FAILED(b3->get_PixelType(plane, &type))) return out;
    VariantHolder data, mask;
    if (FAILED(b3->get_PixelData(plane, &data)) || FAILED(b3->get_NoDataMask(plane, &mask))) return out;
    const auto* cells = static_cast<const uint8_t*>(host::PlaneArrayOf(data)->pvData);
    const auto* bits = static_cast<const uint8_t*>(host::PlaneArrayOf(mask)->pvData);
    const size_t n = size_t(w) * size_t(h);
    const int nb = host::PixelTypeBytes(type);
    for (size_t i = 0; i < n; ++i) {
        double v = 0;
        const uint8_t* c = cells + i * size_t(nb);
        switch (type) {
        // Cells of 1, 2 and 4 bits are read as one whole byte each, not unpacked from shared
        // bytes.
        case PT_U1: case PT_U2: case PT_U4: case PT_UCHAR: v = *c; break;
        case PT_CHAR: v = static_cast<int8_t>(*c); break;
        // The wider types are copied out with memcpy, which needs no alignment of the source
        // bytes.
        case PT_USHORT: { uint16_t x; std::memcpy(&x, c, 2); v = x; break; }
        case PT_SHORT: { int16_t x; std::memcpy(&x, c, 2); v = x; break; }
        case PT_ULONG: { uint32_t x; std::memcpy(&x, c, 4); v = x; break; }
        case PT_LONG: { int32_t x; std::memcpy(&x, c, 4); v = x; break; }
        // Only the first component of a complex cell is decoded.
        case PT_FLOAT: case PT_COMPLEX: { float x; std::memcpy(&x, c, 4); v = x; break; }
        case PT_DOUBLE: case PT_DCOMPLEX: { double x; std::memcpy(&x, c, 8); v = x; break; }
        // A double holds integers exactly up to 2^53, so larger 64-bit values come back rounded.
        case PT_LONGLONG: { int64_t x; std::memcpy(&x, c, 8); v = double(x); break; }
        case PT_ULONGLONG: { uint64_t x; std::memcpy(&x, c, 8); v = double(x); break; }
        default: break;
        }
        out.values.push_back(v);
        // For cell 10 this reads byte 1 and shifts by 5, which picks the third bit from the top.
        out.valid.push_back((bits[i / 8] >> (7 - i % 8)) & 1);
    }
    return out;
}

// Bands count from 1 here, as in GDAL, while BlockCells counts planes from 0. The result is empty
// when there is no GDAL dataset or the read fails.
Cells GdalBand(IUnknown* datasetOrRaster, int band) {
    Cells out;
    auto* gdal = static_cast<GDALDataset*>(host::GdalDatasetOf(datasetOrRaster));
    if (!gdal) return out;
    GDALRasterBand* b = gdal->GetRasterBand(band);
    int w = b->GetXSize(), h = b->GetYSize();
    // A signed 8-bit band can appear as GDT_Byte with this metadata item as the only sign of it.
    // Such a band is read raw and reinterpreted, so a stored 200 becomes -56; reading it as
    // doubles would give 200.
    const char* pixelType = b->GetMetadataItem("PIXELTYPE", "IMAGE_STRUCTURE");
    bool signedByte = b->GetRasterDataType() == GDT_Byte && pixelType && std::string(pixelType) == "SIGNEDBYTE";
    out.values.resize(size_t(w) * size_t(h));
    if (signedByte) {
        std::vector<uint8_t> raw(out.values.size());
        if (b->RasterIO(GF_Read, 0, 0, w, h, raw.data(), w, h, GDT_Byte, 0, 0, nullptr) != CE_None) return {};
        for (size_t i = 0; i < raw.size(); ++i) out.values[i] = static_cast<int8_t>(raw[i]);
    } else if (b->RasterIO(GF_Read, 0, 0, w, h, out.values.data(), w, h, GDT_Float64, 0, 0, nullptr) != CE_None) {
        return {};
    }
    int has = 0;
    double nd = b->GetNoDataValue(&has);
    // NaN is tested on its own because it equals nothing, not even a NoData value of NaN. The has
    // flag matters since GetNoDataValue returns a number even when the band declares none.
    for (double v : out.values) out.valid.push_back(!std::isnan(v) && !(has && v == nd));
    return out;
}

std::string TempFolder() {
    static std::atomic<int> counter{0};
    // The root is made once, on the first call, and carries the process id so that test processes
    // running side by side stay apart. The counter then gives each call its own subfolder.
    static const std::filesystem::path root = [] {
        auto p = std::filesystem::temp_directory_path() / ("dalk_test_" + std::to_string(getpid()));
        std::filesystem::create_directories(p);
        // The handler rebuilds the path instead of using root. It is registered before root's
        // initialisation completes, so at exit it runs after root has been destroyed.
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(std::filesystem::temp_directory_path() / ("dalk_test_" + std::to_string(getpid())), ec);
        });
        return p;
    }();
    auto folder = root / std::to_string(++counter);
    std::filesystem::create_directories(folder);
    return folder.string();
}

size_t ScratchFiles(const std::string& kind, long pid) {
    size_t found = 0;
    // The underscore after the pid keeps process 12 from counting the files of process 123.
    const std::string prefix = "dalk_" + kind + "_" + std::to_string(pid) + "_";
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path()))
        found += entry.path().filename().string().rfind(prefix, 0) == 0;
    return found;
}

std::vector<std::string> FolderEntries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order, so sorting is what lets tests compare the list
    // directly.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace dalk::test
