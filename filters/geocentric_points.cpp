// Geocentric points of a pixel block.
#include "filters/geocentric_points.h"

#include "platform/bexhold/bexhold.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"
#include "platform/host/coordinate_system.h"
#include "platform/pramlet/pramlet.h"
#include "server/type_traits.h"

#include <cmath>
#include <algorithm>
#include <thread>

namespace {

// A variant cleared on every return.
struct ScopedVariant {
    VARIANT v;
    // An empty variant makes the destructor harmless when a read fails before v is filled.
    ScopedVariant() { VariantInit(&v); }
    ~ScopedVariant() { VariantClear(&v); }
    // A copy would hold the same array pointer, and the two destructors would release it twice.
    ScopedVariant(const ScopedVariant&) = delete;
    ScopedVariant& operator=(const ScopedVariant&) = delete;
};

// Bytes per array element, not bits per pixel: cells of the 1, 2 and 4 bit types take a whole byte
// each. 0 marks a type that cannot be converted, which the caller turns into E_INVALIDARG.
size_t ElementSize(rstPixelType type) {
    switch (type) {
        case PT_U1: case PT_U2: case PT_U4: case PT_UCHAR: case PT_CHAR: return 1;
        case PT_USHORT: case PT_SHORT: return 2;
        case PT_ULONG: case PT_LONG: case PT_FLOAT: return 4;
        case PT_DOUBLE: return 8;
        default: return 0;
    }
}

// The mask packs eight cells to a byte and runs on across row ends without padding. In a block 10
// wide, row 1 column 0 is index 10, found in byte 1 with s_Bit[2].
bool IsValidCell(const uint8_t* mask, int64_t index) { return (mask[index >> 3] & Vu::s_Bit[index & 7]) != 0; }

// The calling thread's working points, kept from call to call: fresh memory is slow to
// touch, and a visibility function converts block after block on one thread. A buffer
// grown past this many points is freed after its call rather than held.
constexpr size_t kKeptWorkingPoints = size_t(1) << 22;  // 64 MiB

// Lends out the thread's buffer, emptied but with its capacity kept. Only one may be alive on a
// thread at a time, since a second would clear the points of the first.
struct WorkingPoints {
    std::vector<WKSPoint>& points;
    WorkingPoints() : points(Buffer()) { points.clear(); }
    ~WorkingPoints() {
        // clear() keeps the capacity, so swapping with an empty vector is what gives the memory
        // back. The destructor also runs when an exception passes through.
        if (points.capacity() > kKeptWorkingPoints) std::vector<WKSPoint>().swap(points);
    }
    WorkingPoints(const WorkingPoints&) = delete;
    WorkingPoints& operator=(const WorkingPoints&) = delete;

private:
    static std::vector<WKSPoint>& Buffer() {
        thread_local std::vector<WKSPoint> buffer;
        return buffer;
    }
};

// The geocentric points of the valid cells, in row-major order, from the working points
// taken in the same order; cells whose centre could not be inverse-projected are skipped.
template <class T>
void ConvertCells(const void* data, const uint8_t* mask, LONG width, LONG height, const WKSPoint* points,
                  const VuGP::Sphere& sphere, double heightFactor, std::vector<std::vector<PointXYZ>>& output) {
    const T* cells = static_cast<const T*>(data);
    const WKSPoint* next = points;
    int64_t cell = 0;
    for (LONG row = 0; row < height; ++row) {
        PointXYZ* out = output[size_t(row)].data();
        for (LONG column = 0; column < width; ++column, ++cell) {
            if (!IsValidCell(mask, cell)) continue;
            // next advances for each valid cell, before the NaN test. With valid cells 0, 2 and 3
            // and a NaN in the second point, cell 2 is skipped and cell 3 still takes the third
            // point. Advancing only for usable points would shift all later cells.
            const WKSPoint& p = *next++;
            if (std::isnan(p.X) || std::isnan(p.Y)) continue;
            const WKSPointZ g = sphere.ToGeocentric(p.X, p.Y, static_cast<double>(cells[cell]) * heightFactor);
            PointXYZ& point = out[column];
            point.x = g.X;
            point.y = g.Y;
            point.z = g.Z;
            point.valid = 1;
        }
    }
}

// Inverse-projects the points, split by count over threads when there are many.
HRESULT InverseProject(IProjectedCoordinateSystem* projection, std::vector<WKSPoint>& points, int32_t threadCount) {
    const int64_t count = static_cast<int64_t>(points.size());
    // Exactly 4096 points still run serially. Zero and negative thread counts end here too, which
    // keeps the division below away from zero.
    if (count <= kGeocentricSerialLimit || threadCount < 2)
        return projection->Inverse(static_cast<LONG>(count), points.data());
    // The last thread takes the remainder: 10000 points over 3 threads give starts 0, 3333 and
    // 6666 with lengths 3333, 3333 and 3334.
    const int64_t share = count / threadCount;
    // Sized before any thread starts, so each worker writes its own element without a lock and
    // nothing is reallocated under it.
    std::vector<HRESULT> results(size_t(threadCount), S_OK);
    std::vector<std::thread> threads;
    threads.reserve(size_t(threadCount));
    try {
        for (int32_t t = 0; t < threadCount; ++t) {
            const int64_t start = t * share;
            const int64_t length = (t == threadCount - 1) ? count - start : share;
            // Workers use references to points and results and a raw projection pointer, so all of
            // them must be joined before this function returns. They write to disjoint ranges of
            // the calling thread's buffer, but call Inverse on one shared projection at the same
            // time.
            threads.emplace_back([projection, &points, &results, t, start, length] {
                results[size_t(t)] = projection->Inverse(static_cast<LONG>(length), points.data() + start);
            });
        }
    } catch (...) {
        // Destroying a joinable std::thread terminates the process, and started workers still use
        // the local vectors, so they are joined before the exception goes on.
        for (std::thread& thread : threads) thread.join();
        throw;
    }
    for (std::thread& thread : threads) thread.join();
    HRESULT combined = S_OK;
    // A failure wins over everything, the first in thread order. Otherwise a success code other
    // than S_OK is kept: S_OK, S_FALSE, S_OK combine to S_FALSE.
    for (HRESULT hr : results) {
        if (FAILED(hr)) return hr;
        if (hr != S_OK) combined = hr;
    }
    return combined;
}

}  // namespace

// The first pass lists the map coordinates of the valid cells, the list is inverse-projected in
// place, and the second pass walks the cells again and uses up the list in the same order. Each
// step that can return a failure comes before the second pass, which is what keeps output
// untouched on an error.
HRESULT pixelBlock2GeocentricPoints(IPnt* origin, IPixelBlock* block, IRasterProps* rasterProps,
                                    const VuGP::Sphere& sphere, double heightFactor,
                                    std::vector<std::vector<PointXYZ>>& output, int32_t threadCount) {
    if (!origin || !block || !rasterProps) return E_POINTER;
    double originColumn = 0.0, originRow = 0.0;
    LONG width = 0, height = 0;
    HRESULT hr;
    if (FAILED(hr = origin->get_X(&originColumn)) || FAILED(hr = origin->get_Y(&originRow)) ||
        FAILED(hr = block->get_Width(&width)) || FAILED(hr = block->get_Height(&height)))
        return hr;
    if (width < 0 || height < 0) return E_INVALIDARG;
    // Rows are separate vectors, so each length is checked as well. ConvertCells writes through
    // raw pointers and does no bounds check. Larger output is accepted.
    if (output.size() < size_t(height)) return E_INVALIDARG;
    for (LONG row = 0; row < height; ++row)
        if (output[size_t(row)].size() < size_t(width)) return E_INVALIDARG;

    ComPtr<IEnvelope> extent;
    ComPtr<IPnt> cellSize;
    double xMin = 0, yMin = 0, xMax = 0, yMax = 0, cellWidth = 0, cellHeight = 0;
    if (FAILED(hr = rasterProps->get_Extent(&extent))) return hr;
    if (!extent) return E_FAIL;
    if (FAILED(hr = extent->QueryCoords(&xMin, &yMin, &xMax, &yMax))) return hr;
    if (FAILED(hr = rasterProps->get_MeanCellSize(&cellSize))) return hr;
    if (!cellSize) return E_FAIL;
    if (FAILED(hr = cellSize->get_X(&cellWidth)) || FAILED(hr = cellSize->get_Y(&cellHeight))) return hr;
    ComPtr<ISpatialReference> sr;
    ComPtr<IProjectedCoordinateSystem> projection;
    // projection stays null when there is no spatial reference or it is not a projected one. The
    // cell centres are then taken as geographic coordinates as they stand.
    if (SUCCEEDED(rasterProps->get_SpatialReference(&sr)) && sr) QueryTo(sr.Get(), &projection);

    // Cells and mask of plane 0; one mask serves both passes so points and cells line up.
    ComPtr<IPixelBlock3> block3;
    if (FAILED(hr = QueryTo(block, &block3)) || !block3) return FAILED(hr) ? hr : E_NOINTERFACE;
    rstPixelType type = PT_UNKNOWN;
    if (FAILED(hr = block->get_PixelType(0, &type))) return hr;
    const size_t elementSize = ElementSize(type);
    if (elementSize == 0) return E_INVALIDARG;
    ScopedVariant pixels, mask;
    if (FAILED(hr = block3->get_PixelData(0, &pixels.v)) || FAILED(hr = block3->get_NoDataMask(0, &mask.v))) return hr;
    // Widened before multiplying: 50000 by 50000 cells is 2.5 billion, more than a LONG can hold.
    const int64_t cells = int64_t(width) * height;
    SAFEARRAY* pixelArray = dalk::host::PlaneArrayOf(pixels.v);
    SAFEARRAY* maskArray = dalk::host::PlaneArrayOf(mask.v);
    // ConvertCells casts the raw data to the type named by the block, so the element size and the
    // cell count must agree with it before any pointer is taken.
    if (!pixelArray || !maskArray || GEOUTIL_CheckPBVariants(&pixels.v, &mask.v) < cells ||
        SafeArrayGetElemsize(pixelArray) != elementSize || SafeArrayGetElemsize(maskArray) != 1)
        return E_FAIL;
    void* cellData = nullptr;
    void* maskData = nullptr;
    if (FAILED(hr = SafeArrayAccessData(pixelArray, &cellData))) return hr;
    // Declared after the two ScopedVariants and therefore destroyed before them, so the arrays are
    // unlocked by the time VariantClear releases them.
    struct Unaccess {
        SAFEARRAY* a;
        ~Unaccess() { SafeArrayUnaccessData(a); }
    } unaccessCells{pixelArray};
    if (FAILED(hr = SafeArrayAccessData(maskArray, &maskData))) return hr;
    Unaccess unaccessMask{maskArray};
    const auto* maskBytes = static_cast<const uint8_t*>(maskData);

    const BitMask bits(width, height, const_cast<uint8_t*>(maskBytes));
    WorkingPoints working;
    std::vector<WKSPoint>& points = working.points;
    points.reserve(static_cast<size_t>(bits.CountValidBits()));
    int64_t cell = 0;
    for (LONG row = 0; row < height; ++row) {
        // Rows count downwards from the top edge, and 0.5 moves to the cell centre. With yMax
        // 1000, cellHeight 10, originRow 2 and row 0, y is 1000 - 2.5 * 10 = 975.
        const double y = yMax - (row + originRow + 0.5) * cellHeight;
        for (LONG column = 0; column < width; ++column, ++cell)
            if (IsValidCell(maskBytes, cell)) points.push_back({(column + originColumn + 0.5) * cellWidth + xMin, y});
    }

    HRESULT result = S_OK;
    if (projection) {
        // An S_FALSE passes this step, is kept in result and is returned after the remaining cells
        // have been converted.
        result = InverseProject(projection.Get(), points, threadCount);
        if (FAILED(result)) return result;
    }

    // The argument's value is unused; its type alone selects the ConvertCells instance.
    const auto convert = [&](auto cellType) {
        ConvertCells<decltype(cellType)>(cellData, maskBytes, width, height, points.data(), sphere, heightFactor,
                                         output);
    };
    switch (type) {
        case PT_CHAR: convert(int8_t{}); break;
        case PT_USHORT: convert(uint16_t{}); break;
        case PT_SHORT: convert(int16_t{}); break;
        case PT_ULONG: convert(uint32_t{}); break;
        case PT_LONG: convert(int32_t{}); break;
        case PT_FLOAT: convert(float{}); break;
        case PT_DOUBLE: convert(double{}); break;
        default: convert(uint8_t{}); break;  // 0 to 3
    }
    return result;
}

extern "C" HRESULT dalkGeocentricPoints(IPnt* origin, IPixelBlock* block, IRasterProps* rasterProps,
                                        ISpatialReference* sr, double heightFactor, PointXYZ* out, LONG width,
                                        LONG height, int32_t threadCount) {
    // Negative sizes have to be refused before the casts to size_t below, where they would turn
    // into huge lengths.
    if (!out || width < 0 || height < 0) return E_POINTER;
    try {
        VuGP::Sphere sphere;
        HRESULT hr = sphere.Init(sr, 1.0);
        if (FAILED(hr)) return hr;
        std::vector<std::vector<PointXYZ>> rows(static_cast<size_t>(height),
                                                std::vector<PointXYZ>(static_cast<size_t>(width)));
        // The rows start as a copy of the caller's points, so cells that are not converted come
        // back unchanged when all rows are copied out again. With width 100, row 2 covers points
        // 200 to 299.
        for (LONG r = 0; r < height; ++r)
            std::copy(out + size_t(r) * size_t(width), out + size_t(r + 1) * size_t(width), rows[size_t(r)].begin());
        hr = pixelBlock2GeocentricPoints(origin, block, rasterProps, sphere, heightFactor, rows, threadCount);
        // Returning before the copy back leaves out untouched on a failure; S_FALSE goes on and
        // copies.
        if (FAILED(hr)) return hr;
        for (LONG r = 0; r < height; ++r) std::copy(rows[size_t(r)].begin(), rows[size_t(r)].end(), out + size_t(r) * size_t(width));
        return hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}
