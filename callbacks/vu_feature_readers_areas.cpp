// The polygon and lake readers of the surface interpolation: every ring of a feature
// symbol, cut to a window a little larger than the interpolation window, simplified,
// checked, kept when closed and larger than a quarter cell, oriented and written; lakes
// also write each kept ring as a lake line to a second unit.
#include "engine/symbol_host.h"
#include "callbacks/feature_helpers.h"
#include "callbacks/surface_readers.h"
#include "callbacks/vu_callback_manager.h"
#include "platform/host/table/feature_load.h"
#include "platform/legacy/quennet/quennet.h"

#include <algorithm>
#include <cmath>

namespace dalk {

// Half the absolute shoelace sum of a closed ring (first and last vertex within the
// tolerance in x and in y), else -1.
double ClosedRingArea(int32_t n, const double* x, const double* y, double tolerance) {
    // An open ring gives -1, which is below any minimum area, so the reader's area test also drops
    // open rings. A ring of fewer than two vertices counts as open.
    if (n < 2 || std::fabs(x[0] - x[n - 1]) > tolerance || std::fabs(y[0] - y[n - 1]) > tolerance) return -1;
    double sum = 0;
    // Each edge adds its width times the sum of its end heights. The ring (0,0), (4,0), (4,3),
    // (0,3), (0,0) sums to -24, which gives an area of 12. The sign follows the ring's direction,
    // so the absolute value is taken.
    for (int32_t i = 1; i < n; ++i) sum += (x[i] - x[i - 1]) * (y[i] + y[i - 1]);
    return 0.5 * std::fabs(sum);
}

namespace {

// Ring vertices are loaded from index 101 of the engine arrays. The free entries in front let
// window_ take its input there and leave its result from index 1.
constexpr LONG kRingOffset = 100;
constexpr LONG kLakeLimitMessage = 10278;
constexpr LONG kToleranceCode = 3;

using symbol::Guarded;
using symbol::Query;

// The lake reader's second unit and copy arrays.
struct LakeLines {
    // The arrays belong to the caller and are indexed from 1 like the main ones, so element 0 is
    // not used.
    LONG unit = 0;
    double* xs = nullptr;
    double* ys = nullptr;
    LONG capacity = 0;
};

}  // namespace

// Shared by both readers; `lake` is null for polygons.
static HRESULT ReadRings(VUCallbackManager* manager, IVUProgressor* progressor, IVUSymbolTable* symbols,
                         FeatureReaderState& reader, BSTR name, const wchar_t* text, const LONG* engineArg,
                         LONG ringUnit, const LakeLines* lake, double xmin, double xmax, double ymin, double ymax,
                         double cellSize, float margin, double* xs, double* ys, LONG* capacity, LONG* longest,
                         LONG* mostNodes, LONG* ringsWritten, LONG* openRings, LONG* verticesRead,
                         LONG* verticesWritten) {
    surface::Source source;
    if (FAILED(surface::OpenSource(manager, progressor, name, surface::kOpenValueField | surface::kOpenProgress, text,
                                   source)))
        return E_FAIL;
    const double c = cellSize;
    // The window grows by half a cell on the low sides, and by half a cell plus `margin` cells on
    // the high sides. With xmin 0, xmax 100, a cell of 10 and a margin of 2 it runs from -5 to
    // 125.
    const double wxmin = xmin - c / 2, wxmax = xmax + c / 2 + margin * c;
    const double wymin = ymin - c / 2, wymax = ymax + c / 2 + margin * c;
    const float minimumArea = static_cast<float>(c * c * 0.25);

    double tolerance = 0;
    LONG kind = 0;
    if (symbols) symbols->GetWorkspaceKind(name, &kind);
    if (ComPtr<IFeatureClassTolerances> tolerances = Query<IFeatureClassTolerances>(source.featureClass.Get());
        tolerances && kind == 2) {
        VARIANT_BOOL set = VARIANT_FALSE;
        tolerances->get_IsToleranceSet(kToleranceCode, &set);
        if (set == VARIANT_TRUE) tolerances->get_Tolerance(kToleranceCode, &tolerance);
    }
    // Zero means that the class gave no tolerance of its own. The fallback is about a
    // ten-thousandth of the longer side of the extent, so 5000 by 3000 gives about 0.5. Without an
    // extent it stays 0, and a ring must then close exactly.
    if (tolerance == 0) {
        double exMinX = 0, exMinY = 0, exMaxX = 0, exMaxY = 0;
        ComPtr<IEnvelope> extent;
        if (ComPtr<IGeoDataset> dataset = Query<IGeoDataset>(source.featureClass.Get()))
            dataset->get_Extent(&extent);
        if (extent) extent->QueryCoords(&exMinX, &exMinY, &exMaxX, &exMaxY);
        tolerance = std::max(exMaxY - exMinY, exMaxX - exMinX) * 9.999999747378752e-05;
    }

    *verticesRead = 0;
    *verticesWritten = 0;
    // Only the two vertex totals start from zero here. `longest`, `mostNodes`, `ringsWritten` and
    // `openRings` go on from the values the caller passes in.
    surface::RecordStream rings(ringUnit);
    surface::RecordStream lakeLines(lake ? lake->unit : 0);
    ComPtr<IPoint> work = surface::NewWorkPoint();
    if (!work) return E_FAIL;
    int32_t status = 0;
    const int32_t offset = kRingOffset;
    double scratch = 0;
    // Cells are numbered from 1: with xmin 0 and a cell of 10, x = 25 gives 3.5 and so cell 3. It
    // expects coordinates that are not yet shifted by xmin and ymin.
    auto cellOf = [&](LONG at) {
        return std::pair<int32_t, int32_t>(static_cast<int32_t>((xs[at] - xmin) / c + 1.0),
                                           static_cast<int32_t>((ys[at] - ymin) / c + 1.0));
    };
    auto limitResult = [&]() { return lake ? surface::Report(kLakeLimitMessage) : E_FAIL; };

    ComPtr<IFeature> feature;
    surface::LineParts parts;
    for (;;) {
        ComPtr<IGeometry> shape;
        HRESULT hr = surface::NextShape(source.cursor.Get(), progressor, reader, false, feature, shape);
        if (hr == S_FALSE) break;
        if (FAILED(hr)) return hr;
        if (IsUnusableShape(manager, shape.Get())) continue;
        // A shape that is no geometry collection ends the whole reader, while a collection that is
        // no polygon is only passed over.
        if (!Query<IGeometryCollection>(shape.Get())) return E_FAIL;
        ComPtr<IPointCollection> points = Query<IPointCollection>(shape.Get());
        if (!Query<IPolygon>(shape.Get()) || !points) continue;
        LONG n = 0;
        points->get_PointCount(&n);
        if (FAILED(hr = surface::PartStarts(shape.Get(), n, parts))) return hr;
        *verticesRead += n;
        // The sum is made in 64 bits so that a huge vertex count cannot wrap. With a capacity of
        // 1000, 900 vertices pass and 901 fail, before anything is stored.
        if (n < 0 || static_cast<int64_t>(n) + kRingOffset > *capacity) return E_FAIL;
        for (LONG vertex = 0; vertex < n; ++vertex) {
            if (FAILED(points->QueryPoint(vertex, work.Get()))) return E_FAIL;
            work->QueryCoords(&xs[vertex + 1 + kRingOffset], &ys[vertex + 1 + kRingOffset]);
        }

        for (LONG part = 0; part < parts.PartCount(); ++part) {
            const LONG first = kRingOffset + 1 + parts.starts[part];
            const LONG r = parts.starts[part + 1] - parts.starts[part];
            // An empty part has no ring to test or cut; the rings after it are read on.
            if (r <= 0) continue;
            // window_ is given the same offset for each ring, so a later ring is first moved down
            // to index 101. The target lies below the source, which lets a forward copy handle an
            // overlap.
            if (first != kRingOffset + 1) {
                std::copy(xs + first, xs + first + r, xs + kRingOffset + 1);
                std::copy(ys + first, ys + first + r, ys + kRingOffset + 1);
            }
            const LONG last = kRingOffset + r;
            int32_t count = kRingOffset, mode = 2;
            // A ring whose ends share a cell counts as closed here: five vertices give count 105
            // and mode 0. Otherwise window_ gets count 100 and mode 2, and the ring is counted as
            // open. The finer test against the tolerance comes later, in ClosedRingArea.
            if (cellOf(kRingOffset + 1) == cellOf(last)) {
                count = last;
                mode = 0;
            } else {
                ++*openRings;
            }
            if (!lake) status = 0;
            window_(&count, xs + 1, ys + 1, capacity, &wxmin, &wxmax, &wymin, &wymax, &offset, &mode, &status);
            if (status < 0) wdierr_(engineArg, &status);
            int32_t k = count;
            if (k <= 0) continue;
            // The shift to the window's origin has to follow window_, whose bounds are in
            // unshifted coordinates.
            for (int32_t i = 1; i <= k; ++i) {
                xs[i] -= xmin;
                ys[i] -= ymin;
            }
            int32_t m = 0;
            if (lake) {
                // The copy is taken before simclf_ and chkpol_ work on the ring in place, because
                // the lake line is simplified on its own by simcon_. The size is tested first, so
                // the copy arrays are not overrun.
                if (k > lake->capacity) {
                    const int32_t position = kRingOffset + 1;
                    erdlak1_(engineArg, &position, &lake->capacity);
                    return E_FAIL;
                }
                std::copy(xs + 1, xs + 1 + k, lake->xs + 1);
                std::copy(ys + 1, ys + 1 + k, lake->ys + 1);
                m = k;
            }
            simclf_(&k, xs + 1, ys + 1, capacity, &c, &scratch);
            chkpol_(&k, xs + 1, ys + 1, capacity);
            const double area = ClosedRingArea(k, xs + 1, ys + 1, tolerance);
            // This drops open rings (area -1), rings of a quarter cell or less, and rings of up to
            // three vertices, which enclose nothing once the closing vertex is counted.
            if (static_cast<double>(minimumArea) >= area || k <= 3) continue;
            *longest = std::max(*longest, k);
            *mostNodes = std::max(*mostNodes, numnod_(&k, xs + 1, ys + 1, &c));
            int32_t side = 0;
            // The side decides the order of writing, so that all rings come out with the same
            // orientation: a positive side writes 1 to k, a negative one k to 1. A ring without a
            // side is dropped before it is counted.
            polsid_(&side, &k, xs + 1, ys + 1);
            if (side == 0) continue;
            ++*ringsWritten;
            surface::RecordStream::Result result = rings.LineHeader(k);
            for (int32_t i = 0; i < k && result == surface::RecordStream::kWritten; ++i) {
                const int32_t at = side > 0 ? 1 + i : k - i;
                result = rings.Vertex(xs[at], ys[at]);
            }
            if (result == surface::RecordStream::kLimitReached) return limitResult();
            if (result != surface::RecordStream::kWritten) return E_FAIL;
            *verticesWritten += k;
            if (lake) {
                simcon_(&m, lake->xs + 1, lake->ys + 1, &lake->capacity, &c);
                *longest = std::max(*longest, m + 1);
                *mostNodes = std::max(*mostNodes, numnod_(&m, lake->xs + 1, lake->ys + 1, &c));
                // The lake line carries the number of the ring just written, which ties the two
                // units together. `ringsWritten` must therefore be raised before this point.
                result = lakeLines.Vertices(lakeLines.NumberedHeader(m, *ringsWritten), lake->xs + 1, lake->ys + 1, m);
                if (result == surface::RecordStream::kLimitReached) return limitResult();
                if (result != surface::RecordStream::kWritten) return E_FAIL;
            }
        }
    }
    return S_OK;
}

// Scalars are read through their pointers once, at the call. The null lake argument turns off the
// copy and the second unit in ReadRings.
HRESULT VUCallbackManager::ReadSurfacePolygons(BSTR name, LONG* engineArg, LONG* ringUnit, double* xmin, double* xmax,
                                               double* ymin, double* ymax, double* cellSize, float* margin, double* xs,
                                               double* ys, LONG* capacity, LONG* longest, LONG* mostNodes,
                                               LONG* ringsWritten, LONG* openRings, LONG* verticesRead,
                                               LONG* verticesWritten) {
    return Guarded([&]() -> HRESULT {
        return ReadRings(this, m_progressor.Get(), m_symbolTable.Get(), m_reader, name, L"Reading polygons...",
                         engineArg, *ringUnit, nullptr, *xmin, *xmax, *ymin, *ymax, *cellSize, *margin, xs, ys,
                         capacity, longest, mostNodes, ringsWritten, openRings, verticesRead, verticesWritten);
    });
}

HRESULT VUCallbackManager::ReadSurfaceLakes(BSTR name, LONG* engineArg, LONG* ringUnit, LONG* lakeUnit, double* xmin,
                                            double* xmax, double* ymin, double* ymax, double* cellSize, float* margin,
                                            double* xs, double* ys, LONG* capacity, double* copyXs, double* copyYs,
                                            LONG* copyCapacity, LONG* longest, LONG* mostNodes, LONG* ringsWritten,
                                            LONG* openRings, LONG* verticesRead, LONG* verticesWritten) {
    return Guarded([&]() -> HRESULT {
        // The copy arrays are borrowed for the length of the call. Passing this struct also makes
        // a full unit report the lake message instead of returning a bare E_FAIL.
        const LakeLines lake{*lakeUnit, copyXs, copyYs, *copyCapacity};
        return ReadRings(this, m_progressor.Get(), m_symbolTable.Get(), m_reader, name, L"Reading lakes...", engineArg,
                         *ringUnit, &lake, *xmin, *xmax, *ymin, *ymax, *cellSize, *margin, xs, ys, capacity, longest,
                         mostNodes, ringsWritten, openRings, verticesRead, verticesWritten);
    });
}

}  // namespace dalk
