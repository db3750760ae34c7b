// The line readers of the surface interpolation: streams (cut into runs inside the window,
// joined end to start, simplified and written), contours (runs of vertices in usable cells,
// written with their height) and cliffs (one run per part inside a window half a cell
// smaller). Records go to the engine's scratch units as line headers and vertex offsets.
#include "engine/symbol_host.h"
#include "callbacks/feature_helpers.h"
#include "callbacks/surface_readers.h"
#include "callbacks/vu_callback_manager.h"
#include "platform/host/table/feature_load.h"
#include "platform/legacy/quennet/quennet.h"
#include "platform/pramlet/pramlet.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

namespace dalk {
namespace {

constexpr LONG kStreamLimitMessage = 10282;
constexpr LONG kContourLimitMessage = 10277;

using symbol::Guarded;
using symbol::Query;

// ---- streams -------------------------------------------------------------------------------

struct StreamInfo {
    // `count` equals the size of both vectors and `last` is count - 1, or -1 when empty. A count
    // of 0 marks a run that was merged into another; it stays in the list and is passed over when
    // writing.
    int32_t count = 0;
    int32_t last = -1;
    std::vector<double> x, y;
    void Empty() {
        count = 0;
        last = -1;
        x.clear();
        y.clear();
    }
};

struct VertexKey {
    double x, y;
    // Ends match only when both coordinates are exactly equal; no tolerance is applied. Runs that
    // miss each other by a rounding error stay separate lines.
    bool operator==(const VertexKey& o) const { return x == o.x && y == o.y; }
};

// Only the whole parts are hashed, so all vertices within one unit square collide and the equality
// test tells them apart. For (2.9, 3.1) the parts are 2 and 3, giving 6 xor 2 = 4 before the
// constant is mixed in.
struct VertexHash {
    size_t operator()(const VertexKey& key) const {
        const auto whole = [](double v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); };
        // Infinities and NaN are hashed as 0, because converting them to an integer is undefined
        // behaviour.
        const double x = std::isfinite(key.x) ? std::trunc(key.x) : 0, y = std::isfinite(key.y) ? std::trunc(key.y) : 0;
        return static_cast<size_t>((whole(y) * 2) ^ whole(x) ^ 0x163F6C331ull);
    }
};

using VertexMap = std::unordered_map<VertexKey, StreamInfo*, VertexHash>;

// First and Last need a run with at least one vertex, since front() and back() of an empty vector
// are undefined. JoinStreams therefore takes its keys before it empties a run.
VertexKey First(const StreamInfo& line) { return {line.x.front(), line.y.front()}; }
VertexKey Last(const StreamInfo& line) { return {line.x.back(), line.y.back()}; }

// The vertices of `from`, from its second on, appended to `to`.
void Append(StreamInfo& to, const StreamInfo& from) {
    // The first vertex of `from` repeats the last of `to` and is left out: 3 and 4 vertices make
    // 6. The new arrays are built completely before they are moved in, so a failed allocation
    // leaves `to` as it was.
    std::vector<double> x, y;
    x.reserve(static_cast<size_t>(to.count + from.count - 1));
    y.reserve(x.capacity());
    x.assign(to.x.begin(), to.x.end());
    y.assign(to.y.begin(), to.y.end());
    x.insert(x.end(), from.x.begin() + 1, from.x.end());
    y.insert(y.end(), from.y.begin() + 1, from.y.end());
    to.x = std::move(x);
    to.y = std::move(y);
    to.count = static_cast<int32_t>(to.x.size());
    to.last = to.count - 1;
}

// Runs that continue one another become one line, in list order; a line whose end meets
// its own start is kept as a closed loop.
void JoinStreams(std::vector<std::unique_ptr<StreamInfo>>& lines) {
    // The maps hold the runs handled so far, by first and by last vertex. They point into `lines`,
    // whose elements are held by unique_ptr and keep their address. When two runs share a key,
    // emplace keeps the earlier entry.
    VertexMap starts, ends;
    for (auto& owned : lines) {
        StreamInfo& line = *owned;
        if (line.count < 2) continue;
        const VertexKey first = First(line), last = Last(line);
        // Both lookups come before this run is entered itself, so a run that starts and ends at
        // the same vertex does not find itself as its neighbour.
        auto p = ends.find(first);
        auto s = starts.find(last);
        StreamInfo* before = p == ends.end() ? nullptr : p->second;
        StreamInfo* after = s == starts.end() ? nullptr : s->second;
        if (!before && !after) {
            starts.emplace(first, &line);
            ends.emplace(last, &line);
        } else if (before && !after) {
            // The earlier run grows at its end, so its start entry stays valid and only its end
            // entry moves. With (0,0)-(1,0) stored, adding (1,0)-(2,0) moves the end key from
            // (1,0) to (2,0).
            Append(*before, line);
            line.Empty();
            ends.erase(first);
            ends.emplace(last, before);
        } else if (!before && after) {
            // This run takes over the vertices of the later one, and with them its end entry. The
            // entry is redirected only if it really points to `after`, since another run ending at
            // the same vertex may hold the key.
            Append(line, *after);
            const VertexKey afterLast = Last(*after);
            after->Empty();
            starts.erase(last);
            starts.emplace(first, &line);
            auto e = ends.find(afterLast);
            if (e != ends.end() && e->second == after) e->second = &line;
        } else if (before == after) {
            // This line closes a loop: the loop is whole, and nothing else joins it.
            Append(*before, line);
            // Both entries are erased so that the finished loop cannot be found again. `first` and
            // `last` are copies and survive the emptying of the run.
            line.Empty();
            ends.erase(first);
            starts.erase(last);
        } else {
            // The run bridges two others, and the one before it takes everything: 3, 2 and 4
            // vertices become 3 + 1 + 3 = 7. Both inner keys are removed, and the far end is
            // redirected to `before`.
            Append(*before, line);
            line.Empty();
            const VertexKey afterLast = Last(*after);
            Append(*before, *after);
            after->Empty();
            ends.erase(first);
            starts.erase(last);
            auto e = ends.find(afterLast);
            if (e != ends.end() && e->second == after) e->second = before;
        }
    }
}

// ---- contours -------------------------------------------------------------------------------

// A flagged polyline is adjusted by a tenth of a cell before its vertices are read.
HRESULT AdjustFlaggedContour(IGeometry* shape, double cellSize) {
    // ReadSurfaceContours hands this to NextLineVertices as a callback. A shape lacking either
    // interface is left unchanged and counts as success, so that reading goes on.
    ComPtr<IShapeAdjust> adjust = Query<IShapeAdjust>(shape);
    ComPtr<IShapeFlag> flag = Query<IShapeFlag>(shape);
    if (!adjust || !flag) return S_OK;
    VARIANT_BOOL set = VARIANT_FALSE;
    flag->get_Flag(&set);
    // With a cell size of 10 the second argument is 1.0.
    if (set != 0) adjust->Adjust(0.0, 0.1 * cellSize);
    return S_OK;
}

}  // namespace

// ---- streams -------------------------------------------------------------------------------

HRESULT VUCallbackManager::ReadSurfaceStreams(BSTR name, LONG* engineArg, LONG* unit, double* xmin, double* xmax,
                                              double* ymin, double* ymax, double* cellSize, double* xs, double* ys,
                                              LONG* capacity, LONG* longest, LONG* mostNodes, LONG* linesWritten,
                                              LONG* verticesWritten, LONG* verticesRead, LONG* verticesKept,
                                              LONG* verticesSimplified) {
    // Streams are collected completely before any is written, because a run may continue one from
    // a feature read much later. All runs are therefore held in memory at once.
    return Guarded([&]() -> HRESULT {
        surface::Source source;
        if (FAILED(surface::OpenSource(this, m_progressor.Get(), name, 0, nullptr, source))) return E_FAIL;
        const LONG engineCopy = *engineArg;
        surface::RecordStream stream(*unit);
        *verticesRead = *verticesKept = *verticesSimplified = 0;
        // The other totals, `longest`, `mostNodes`, `linesWritten` and `verticesWritten`, are not
        // reset and go on from the caller's values.
        surface::AnnounceFeatures(m_progressor.Get(), source.featureClass.Get(), L"Reading streams...");
        ComPtr<IPoint> work = surface::NewWorkPoint();
        if (!work) return E_FAIL;
        const surface::Window window{*xmin, *xmax, *ymin, *ymax};

        // Phase 1: runs inside the window, each ending where its line leaves it.
        std::vector<std::unique_ptr<StreamInfo>> lines;
        LONG lastPartEnd = 0;
        ComPtr<IFeature> feature;
        surface::LineParts parts;
        for (;;) {
            HRESULT hr = surface::NextLineVertices(this, source, m_progressor.Get(), false, work.Get(), xs, ys,
                                                   *capacity, feature, parts);
            if (hr == S_FALSE) break;
            if (FAILED(hr)) return hr;
            if (source.shapeType == 3) *verticesRead += parts.VertexCount();
            for (LONG part = 0; part < parts.PartCount(); ++part) {
                // Part starts count from 0 while the coordinate arrays count from 1. With starts
                // 0, 4 and 9 the second part runs from index 5 to 9.
                const LONG s = parts.starts[part] + 1, e = parts.starts[part + 1];
                lastPartEnd = e;
                LONG at = s;
                while (at <= e) {
                    while (at <= e && !surface::Inside(window, xs[at], ys[at])) ++at;
                    if (at > e) break;
                    // The run is packed to the front of the same arrays. That works because k
                    // never passes `at`, so only vertices already read are overwritten.
                    LONG k = 0;
                    for (; at <= e && surface::Inside(window, xs[at], ys[at]); ++at) {
                        ++k;
                        xs[k] = xs[at] - *xmin;
                        ys[k] = ys[at] - *ymin;
                    }
                    if (at <= e) {
                        // The outside vertex is replaced by the point where the line leaves the
                        // window. The last stored vertex is already shifted, so xmin and ymin are
                        // added back for the clipping, which works in unshifted coordinates.
                        double x = xs[at], y = ys[at];
                        surface::ClipLeaving(window, xs[k] + *xmin, ys[k] + *ymin, x, y);
                        ++k;
                        xs[k] = x - *xmin;
                        ys[k] = y - *ymin;
                        // The outside vertex is used up here. For vertices in, in, out, in, in the
                        // first run gets three vertices and the second two, since no point is
                        // added where a line enters.
                        ++at;
                    }
                    *verticesKept += k;
                    // A single vertex is left only when the last vertex of a part is the only one
                    // inside. It is no line, though it has been counted in `verticesKept`.
                    if (k > 1) {
                        auto run = std::make_unique<StreamInfo>();
                        run->count = k;
                        run->last = k - 1;
                        // The run needs its own copy, because the next run and the next feature
                        // reuse the front of these arrays.
                        run->x.assign(xs + 1, xs + 1 + k);
                        run->y.assign(ys + 1, ys + 1 + k);
                        lines.push_back(std::move(run));
                    }
                }
            }
        }

        // Phase 2: joining.
        JoinStreams(lines);

        // Phase 3: simplified and written in list order.
        for (auto& owned : lines) {
            StreamInfo& line = *owned;
            // Such a run was merged into another by JoinStreams, and its vertices are written
            // there.
            if (line.count == 0) continue;
            int32_t n = line.count;
            // Simplifying has to wait until the runs are joined, since joining relies on exactly
            // equal end vertices. From here on n is the valid length; the vectors and `line.count`
            // keep their old size.
            simlin_(&n, line.x.data(), line.y.data(), capacity, cellSize);
            *longest = std::max(*longest, n);
            const int32_t nodes = numnod_(&n, line.x.data(), line.y.data(), cellSize);
            *mostNodes = std::max(*mostNodes, nodes);
            if (n <= 1) continue;
            *verticesSimplified += n;
            if (n > *longest) {
                erdstrm_(&engineCopy, &lastPartEnd, longest);
                return E_FAIL;
            }
            // The totals are raised before the write, so after a failure they include the line
            // that did not go out completely.
            ++*linesWritten;
            *verticesWritten += n;
            const auto result = stream.Vertices(stream.LineHeader(n), line.x.data(), line.y.data(), n);
            if (result == surface::RecordStream::kLimitReached) return surface::Report(kStreamLimitMessage);
            if (result != surface::RecordStream::kWritten) return E_FAIL;
        }
        return S_OK;
    });
}

// ---- contours ------------------------------------------------------------------------------

HRESULT VUCallbackManager::ReadSurfaceContours(BSTR name, LONG* engineArg, LONG* inUnit, LONG* outUnit, int8_t* grid8,
                                               int16_t* grid16, LONG* columns, LONG*, double* xmin, double* xmax,
                                               double* ymin, double* ymax, double* cellSize, float* zLow, float* zHigh,
                                               double* xs, double* ys, void* crossArg4, LONG* capacity, LONG* longest,
                                               LONG* mostNodes, LONG* runsWritten, LONG* runNumber, void* crossArg6,
                                               void* crossArg8, void* crossArg7, LONG* verticesWritten,
                                               double* heightSum, LONG* verticesRead, LONG* verticesInRuns,
                                               LONG* verticesSimplified, LONG* verticesWritten2) {
    // Contours are written as they are read, with no joining. The feature's height chooses the
    // unit: runs in range carry the height in their header, the others a running number.
    return Guarded([&]() -> HRESULT {
        surface::Source source;
        if (FAILED(surface::OpenSource(this, m_progressor.Get(), name, surface::kOpenValueField | surface::kOpenProgress,
                                       L"Reading contours...", source)))
            return E_FAIL;
        *verticesRead = *verticesInRuns = *verticesSimplified = 0;
        const LONG engineCopy = *engineArg;
        surface::RecordStream inRange(*inUnit), outOfRange(*outUnit);
        surface::CountGrid grid(grid8, grid16, *columns);
        ComPtr<IPoint> work = surface::NewWorkPoint();
        if (!work) return E_FAIL;
        const surface::Window window{*xmin, *xmax, *ymin, *ymax};
        // A vertex is usable when it lies in the window and its grid cell holds no negative value.
        // Without a grid no vertex qualifies, and so no run is written.
        auto qualifies = [&](LONG at) {
            if (!grid.Present() || !surface::Inside(window, xs[at], ys[at])) return false;
            const double dx = surface::PositiveOrZero(xs[at] - *xmin), dy = surface::PositiveOrZero(ys[at] - *ymin);
            return grid.Get(grid.CellOf(dx, dy, *cellSize)) >= 0;
        };

        ComPtr<IFeature> feature;
        surface::LineParts parts;
        for (;;) {
            HRESULT hr = surface::NextLineVertices(this, source, m_progressor.Get(), true, work.Get(), xs, ys,
                                                   *capacity, feature, parts, &AdjustFlaggedContour, *cellSize);
            if (hr == S_FALSE) break;
            if (FAILED(hr)) return hr;

            // A height that is no number (a shape field named as the value) ends the reader.
            float height = 0;
            if (FAILED(hr = surface::FloatAttribute(feature.Get(), source.valueIndex, &height))) return hr;
            *verticesRead += parts.VertexCount();
            // Both limits belong to the range: with 0 and 100, a height of 100 is in and 100.5 is
            // out. A NaN height fails both comparisons and counts as out of range.
            const bool heightInRange = *zLow <= height && height <= *zHigh;
            if (!heightInRange) {
                // erdcon1_ is called once per feature, not per run. An object id that
                // NarrowObjectId refuses ends the reader with its error.
                LONGLONG objectId = 0;
                hr = feature->get_OID(&objectId);
                if (FAILED(hr)) return hr;
                LONG id = 0;
                if (FAILED(hr = NarrowObjectId(objectId, &id))) return hr;
                const double wide = height;
                erdcon1_(&engineCopy, &id, &wide);
            }

            for (LONG part = 0; part < parts.PartCount(); ++part) {
                const LONG s = parts.starts[part] + 1, e = parts.starts[part + 1];
                LONG at = s;
                while (at <= e) {
                    while (at <= e && !qualifies(at)) ++at;
                    if (at > e) break;
                    int32_t k = 0;
                    // Unlike a stream, the run ends at its last usable vertex and gets no clipped
                    // end point. A part with three usable vertices, one unusable and two usable
                    // gives runs of 3 and 2.
                    for (; at <= e && qualifies(at); ++at) {
                        ++k;
                        xs[k] = xs[at] - *xmin;
                        ys[k] = ys[at] - *ymin;
                    }
                    *verticesInRuns += k;
                    // simcon_ may shorten the run through k, so `verticesInRuns` is raised before
                    // it and `verticesSimplified` after it.
                    simcon_(&k, xs + 1, ys + 1, capacity, cellSize);
                    *longest = std::max(*longest, k + 1);
                    const int32_t nodes = numnod_(&k, xs + 1, ys + 1, cellSize);
                    *mostNodes = std::max(*mostNodes, nodes);
                    *verticesSimplified += k;
                    if (k <= 0) continue;
                    if (k > *longest) {
                        erdcon2_(&engineCopy, &e, longest);
                        return E_FAIL;
                    }
                    // The method receives crossArg8 before crossArg7, but cntcrt_ takes them in
                    // number order. All are void pointers, so the compiler would not notice a
                    // swap. The call is made for runs in and out of range alike.
                    cntcrt_(&k, xs + 1, ys + 1, crossArg4, capacity, crossArg6, crossArg7, crossArg8);
                    if (heightInRange) {
                        ++*runsWritten;
                        // After a successful write the height is added to `heightSum` weighted by
                        // vertices: 12 vertices at 100.5 add 1206. Dividing by the vertex total
                        // then gives a mean height per vertex.
                        const auto result = inRange.Vertices(inRange.ContourHeader(k, height), xs + 1, ys + 1, k);
                        if (result == surface::RecordStream::kLimitReached) return surface::Report(kContourLimitMessage);
                        if (result != surface::RecordStream::kWritten) return E_FAIL;
                        *verticesWritten += k;
                        *heightSum += static_cast<double>(static_cast<float>(k) * height);
                        *verticesWritten2 += k;
                    } else if (k > 4) {
                        // Runs out of range need at least five vertices: four are dropped without
                        // using up a number. The numbering goes on from the caller's value.
                        ++*runNumber;
                        const int32_t number = *runNumber;
                        const auto result = outOfRange.Vertices(outOfRange.NumberedHeader(k, number), xs + 1, ys + 1, k);
                        if (result != surface::RecordStream::kWritten) return E_FAIL;
                    }
                }
            }
        }
        return S_OK;
    });
}

// ---- cliffs --------------------------------------------------------------------------------

HRESULT VUCallbackManager::ReadSurfaceCliffs(BSTR name, LONG* engineArg, LONG* unit, double* xmin, double* xmax,
                                             double* ymin, double* ymax, double* cellSize, double* xs, double* ys,
                                             LONG* capacity, LONG* vertexBound, LONG* mostNodes, LONG* linesWritten,
                                             LONG* verticesWritten, LONG* verticesRead, LONG* verticesKept,
                                             LONG* verticesSimplified) {
    // Cliffs go out in one pass, at most one line per part, and are not joined across parts or
    // features.
    return Guarded([&]() -> HRESULT {
        surface::Source source;
        if (FAILED(surface::OpenSource(this, m_progressor.Get(), name, surface::kOpenProgress, L"Reading cliffs...",
                                       source)))
            return E_FAIL;
        *verticesRead = *verticesKept = *verticesSimplified = 0;
        const LONG engineCopy = *engineArg;
        surface::RecordStream stream(*unit);
        const double half = *cellSize / 2;
        // With xmin 0, xmax 100 and a cell of 10, this window runs from 5 to 95.
        const surface::Window shrunk{*xmin + half, *xmax - half, *ymin + half, *ymax - half};
        ComPtr<IPoint> work = surface::NewWorkPoint();
        if (!work) return E_FAIL;
        double scratch = 0;

        ComPtr<IFeature> feature;
        surface::LineParts parts;
        for (;;) {
            HRESULT hr = surface::NextLineVertices(this, source, m_progressor.Get(), false, work.Get(), xs, ys,
                                                   *capacity, feature, parts);
            if (hr == S_FALSE) break;
            if (FAILED(hr)) return hr;
            if (source.shapeType == 3) *verticesRead += parts.VertexCount();
            for (LONG part = 0; part < parts.PartCount(); ++part) {
                const LONG s = parts.starts[part] + 1, e = parts.starts[part + 1];
                LONG at = s;
                while (at <= e && !surface::Inside(shrunk, xs[at], ys[at])) ++at;
                if (at > e) continue;
                // One run per part: the rest of the part after the run is not read.
                int32_t k = 0;
                // The vertices stay unshifted here, so ClipLeaving can compare them directly with
                // the window; the shift follows once the run is complete.
                for (; at <= e && surface::Inside(shrunk, xs[at], ys[at]); ++at) {
                    ++k;
                    xs[k] = xs[at];
                    ys[k] = ys[at];
                }
                // `at` is still within the part only if the run left the window; a run that
                // reaches the end of the part needs no clipped point.
                if (at <= e) {
                    double x = xs[at], y = ys[at];
                    surface::ClipLeaving(shrunk, xs[k], ys[k], x, y);
                    ++k;
                    xs[k] = x;
                    ys[k] = y;
                }
                if (k < 2) continue;
                *verticesKept += k;
                for (int32_t i = 1; i <= k; ++i) {
                    xs[i] -= *xmin;
                    ys[i] -= *ymin;
                }
                simclf_(&k, xs + 1, ys + 1, capacity, cellSize, &scratch);
                *vertexBound = std::max(*vertexBound, k);
                const int32_t nodes = numnod_(&k, xs + 1, ys + 1, cellSize);
                *mostNodes = std::max(*mostNodes, nodes);
                // The length is tested again because simclf_ may have changed k. A run left with a
                // single vertex has already been counted in `verticesKept`.
                if (k < 2) continue;
                *verticesSimplified += k;
                if (*verticesSimplified > *vertexBound) {
                    erdcliff_(&engineCopy, &e, vertexBound);
                    return E_FAIL;
                }
                ++*linesWritten;
                *verticesWritten += k;
                const auto result = stream.Vertices(stream.LineHeader(k), xs + 1, ys + 1, k);
                // A full unit is not told apart from other failures here: both return E_FAIL
                // without a message of their own.
                if (result != surface::RecordStream::kWritten) return E_FAIL;
            }
        }
        return S_OK;
    });
}

}  // namespace dalk
