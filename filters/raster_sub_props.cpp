// The composite raster's derived properties: its spatial reference, cell size, extent and
// analysis extent taken from the sub-rasters, the explicit settings that override them,
// and the whole-list operations (format name, saving to an output, workspace factories).
#include "filters/raster_sub.h"

#include "platform/host/object.h"
#include "platform/pramlet/conversion_op.h"
#include "platform/pramlet/geoutil_frames.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "platform/com/safearray.h"
#include "platform/bexhold/bexhold.h"

#include <cmath>

#include <algorithm>
#include <cwctype>

namespace dalk {

using host::detail::Guard;
using host::detail::ReturnInterface;

namespace {

// Several getters create this placeholder before they look at any item, so a composite with no
// usable reference still returns an object, and a failure to create it ends the call early. The
// caller owns the reference placed in sr.
HRESULT NewUnknownSpatialReference(ISpatialReference** sr) {
    return YbCreateInstance(host::CLSID_UnknownCoordinateSystem, nullptr, 23, uuidof<ISpatialReference>(),
                            reinterpret_cast<void**>(sr));
}

// The envelope projected into `target` when both systems are valid and differ; a copy
// otherwise.
HRESULT ProjectInto(IEnvelope* extent, ISpatialReference* from, ISpatialReference* target, IEnvelope** out) {
    // The caller always gets an envelope of its own, never the one passed in, so it can retag or
    // combine the result without altering an item's stored extent. A null extent is a failure, not
    // an empty result.
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!extent) return E_FAIL;
    // Coordinates are transformed only when both systems are valid and differ. If either is
    // unusable there is nothing to transform between, so the numbers pass through unchanged and
    // the copy below carries the source system, not the target.
    if (GEOUTIL_IsValidSpatialReference(from) && GEOUTIL_IsValidSpatialReference(target) &&
        !GEOUTIL_IsSameSpatialReference(from, target))
        return bexhold::ProjectEnvelope(extent, from, target, out);
    double x0, y0, x1, y1;
    HRESULT hr = extent->QueryCoords(&x0, &y0, &x1, &y1);
    if (FAILED(hr)) return hr;
    ComPtr<IEnvelope> copy = host::CreateEnvelope(x0, y0, x1, y1, from);
    if (!copy) return E_OUTOFMEMORY;
    // The copy is built from four coordinates, which do not carry the empty state, so emptiness is
    // read from the source and set again on the copy.
    VARIANT_BOOL empty = VARIANT_FALSE;
    extent->get_IsEmpty(&empty);
    if (empty) copy->SetEmpty();
    *out = copy.Detach();
    return S_OK;
}

// Tests the same condition as ProjectInto, for callers that convert a cell size instead of an
// envelope. The order of the arguments does not matter.
bool NeedsProjection(ISpatialReference* a, ISpatialReference* b) {
    return GEOUTIL_IsValidSpatialReference(a) && GEOUTIL_IsValidSpatialReference(b) &&
           !GEOUTIL_IsSameSpatialReference(a, b);
}

// Used only to compare format names without regard to case; the name returned to the client keeps
// its original spelling.
std::wstring Upper(std::wstring text) {
    for (auto& c : text) c = static_cast<wchar_t>(std::towupper(c));
    return text;
}

}  // namespace

// Takes a snapshot that the derivations loop over. It is all or nothing: one item that cannot be
// fetched fails the whole call, so no property is derived from part of the list. Items flagged as
// skipped stay in the vector, which means an empty vector and a vector of skipped items are
// different cases for the callers.
HRESULT RasterSub::CollectItems(std::vector<ItemRef>& items) {
    items.clear();
    LONG count = 0;
    get_Count(&count);
    for (LONG i = 0; i < count; ++i) {
        ItemRef item;
        if (FAILED(GetItem(i, &item.band)) || !item.band) return E_FAIL;
        // For a plain raster band this view is empty, and its truth value is what later picks
        // between the operand route and the band's own interfaces.
        item.operand = OperandView::Of(item.band.Get());
        item.skipped = IsDatasetOperand(item.band.Get());
        items.push_back(std::move(item));
    }
    return S_OK;
}

// Operands are asked through their view, plain bands through IGeoDataset. The extent comes back in
// the item's own system, so it has to be paired with ItemSpatialReference before it is compared
// with another item's.
HRESULT RasterSub::ItemExtent(const ItemRef& item, IEnvelope** extent) {
    if (item.operand) return item.operand.GetExtent(extent);
    ComPtr<IGeoDataset> geo;
    if (FAILED(QueryTo(item.band.Get(), &geo)) || !geo) return E_FAIL;
    return geo->get_Extent(extent);
}

HRESULT RasterSub::ItemSpatialReference(const ItemRef& item, ISpatialReference** sr) {
    if (item.operand) return item.operand.GetSpatialReference(sr);
    ComPtr<IGeoDataset> geo;
    if (FAILED(QueryTo(item.band.Get(), &geo)) || !geo) return E_FAIL;
    return geo->get_SpatialReference(sr);
}

// The union or intersection of the extents of the items that are not skipped, each in
// `target`; *any is false when every item was skipped.
HRESULT RasterSub::ProjectedItemUnion(ISpatialReference* target, bool unite, bool ignoreProjectionFailure,
                                      IEnvelope** out, bool* any) {
    *out = nullptr;
    *any = false;
    // Folds the items one at a time into a running envelope. With extents 0..100 and 50..150 on
    // one axis, unite gives 0..150 and otherwise 50..100. When no item takes part the call still
    // succeeds, with a null envelope and *any false, so callers must test *any or the envelope
    // before using it.
    std::vector<ItemRef> items;
    HRESULT hr = CollectItems(items);
    if (FAILED(hr)) return hr;
    ComPtr<IEnvelope> running;
    for (const ItemRef& item : items) {
        if (item.skipped) continue;
        ComPtr<IEnvelope> extent;
        ComPtr<ISpatialReference> sr;
        if (FAILED(hr = ItemExtent(item, &extent))) return hr;
        if (FAILED(hr = ItemSpatialReference(item, &sr))) return hr;
        ComPtr<IEnvelope> projected;
        hr = ProjectInto(extent.Get(), sr.Get(), target, &projected);
        // A tolerant caller gets the item's raw coordinates in place of the projected ones;
        // passing no systems asks ProjectInto for a plain copy. A strict caller gets the
        // projection error, and nothing is returned in out.
        if (FAILED(hr)) {
            if (!ignoreProjectionFailure) return hr;
            if (FAILED(hr = ProjectInto(extent.Get(), nullptr, nullptr, &projected))) return hr;
        }
        // The first participating item seeds the result. Starting from an empty envelope instead
        // would make every intersection empty.
        if (!running) {
            running = projected;
        } else {
            ComPtr<IEnvelope> combined;
            hr = unite ? GEOUTIL_UnionExtents(running.Get(), projected.Get(), &combined, -1)
                       : GEOUTIL_IntersectExtents(running.Get(), projected.Get(), &combined, 0);
            if (FAILED(hr)) return hr;
            running = combined;
        }
        *any = true;
    }
    // Unprojected copies may still carry their source system or none, so the finished envelope is
    // tagged with the common target whichever path its parts took.
    if (running) running->putref_SpatialReference(target);
    *out = running.Detach();
    return S_OK;
}

// ---- the spatial reference -----------------------------------------------------------
HRESULT RasterSub::get_SpatialReference(ISpatialReference** sr) {
    // Composite order of choice: the raster's own reference if valid, then the first item with a
    // valid one, then the last reference seen even though it is not valid, and finally the unknown
    // placeholder. A failing item ends the search with its error instead of being passed over.
    if (!sr) return E_POINTER;
    *sr = nullptr;
    return Guard([&]() -> HRESULT {
        if (!m_isComposite) {
            if (m_marks.spatialReference) return ReturnInterface(m_sr.Get(), sr);
            return BasicRaster::GetDefaultSpatialReference(sr);
        }
        ComPtr<ISpatialReference> fallback;
        HRESULT hr = NewUnknownSpatialReference(&fallback);
        if (FAILED(hr)) return hr;
        if (GEOUTIL_IsValidSpatialReference(m_sr.Get())) return QueryTo(m_sr.Get(), sr);
        std::vector<ItemRef> items;
        if (FAILED(hr = CollectItems(items))) return hr;
        ComPtr<ISpatialReference> last;
        for (const ItemRef& item : items) {
            if (item.skipped) continue;
            ComPtr<ISpatialReference> candidate;
            // Only a pending operand is asked through its view. Anything else, evaluated operands
            // included, answers through IGeoDataset, unlike ItemSpatialReference, which uses the
            // view for every operand.
            if (item.operand.IsPending()) {
                hr = item.operand.GetSpatialReference(&candidate);
            } else {
                ComPtr<IGeoDataset> geo;
                hr = QueryTo(item.band.Get(), &geo);
                if (SUCCEEDED(hr) && geo) hr = geo->get_SpatialReference(&candidate);
            }
            if (FAILED(hr)) return hr;
            if (GEOUTIL_IsValidSpatialReference(candidate.Get())) return QueryTo(candidate.Get(), sr);
            // Reached only when the candidate was not valid. It is remembered so that an item's
            // own answer is preferred to the generic placeholder when no valid reference turns up.
            last = candidate;
        }
        return QueryTo(last ? last.Get() : fallback.Get(), sr);
    });
}

// ---- the default spatial reference ----------------------------------------------------------
HRESULT RasterSub::GetDefaultSpatialReference(ISpatialReference** sr) {
    // Differs from get_SpatialReference in two ways: the raster's own setting is ignored, and an
    // item is accepted as soon as its reference is not an unknown coordinate system. Update relies
    // on the first point to derive the reference from the items alone.
    if (!m_isComposite) return BasicRaster::GetDefaultSpatialReference(sr);
    if (!sr) return E_POINTER;
    *sr = nullptr;
    return Guard([&]() -> HRESULT {
        ComPtr<ISpatialReference> fallback;
        HRESULT hr = NewUnknownSpatialReference(&fallback);
        if (FAILED(hr)) return hr;
        std::vector<ItemRef> items;
        if (FAILED(hr = CollectItems(items))) return hr;
        for (const ItemRef& item : items) {
            if (item.skipped) continue;
            ComPtr<ISpatialReference> candidate;
            if (FAILED(hr = ItemSpatialReference(item, &candidate))) return hr;
            ComPtr<IUnknownCoordinateSystem> unknown;
            // A failed query for IUnknownCoordinateSystem is the wanted outcome here: it shows
            // that the candidate is a real system. A null candidate moves the search on to the
            // next item.
            if (candidate && (FAILED(QueryTo(candidate.Get(), &unknown)) || !unknown)) return QueryTo(candidate.Get(), sr);
        }
        return QueryTo(fallback.Get(), sr);
    });
}

// ---- the coarsest cell size -------------------------------------------------------------
HRESULT RasterSub::GetDefaultPixelSize(double* width, double* height) {
    // Width and height are maximised separately after conversion to the raster's reference, so
    // cells of 10 by 40 and 30 by 20 give 30 by 40, a size no single item has. An empty list
    // fails.
    if (!m_isComposite) return BasicRaster::GetDefaultPixelSize(width, height);
    // Either output missing is refused rather than written through.
    if (!width || !height) return E_POINTER;
    *width = *height = 0;
    return Guard([&]() -> HRESULT {
        std::vector<ItemRef> items;
        HRESULT hr = CollectItems(items);
        if (FAILED(hr)) return hr;
        if (items.empty()) return E_FAIL;
        ComPtr<ISpatialReference> target;
        // This goes through the getter and not m_sr, so it works before Update has stored a
        // reference; the getter derives one from the items when none is set.
        if (FAILED(hr = get_SpatialReference(&target))) return hr;
        double maxWidth = 0, maxHeight = 0;
        for (const ItemRef& item : items) {
            if (item.skipped) continue;
            LONG method = 1;  // other items: at the centre of their extent
            double w = 0, h = 0;
            ComPtr<IEnvelope> extent;
            ComPtr<ISpatialReference> sr;
            // An operand reports a single cell size, so its cells are taken as square, and it also
            // names the projection method to use. A plain band reports X and Y separately and
            // keeps method 1.
            if (item.operand) {
                if (FAILED(hr = item.operand.GetCellSizeProjection(&method)) ||
                    FAILED(hr = item.operand.GetCellSize(&w)))
                    return hr;
                h = w;
            } else {
                ComPtr<IRasterProps> props;
                ComPtr<IPnt> cell;
                if (FAILED(hr = QueryTo(item.band.Get(), &props)) || FAILED(hr = props->get_MeanCellSize(&cell)) || !cell)
                    return FAILED(hr) ? hr : E_FAIL;
                cell->get_X(&w);
                cell->get_Y(&h);
            }
            // The extent is needed because the size of a projected cell depends on where it lies;
            // it is passed to the conversion in the item's own system, together with that system.
            if (FAILED(hr = ItemExtent(item, &extent)) || FAILED(hr = ItemSpatialReference(item, &sr))) return hr;
            if (NeedsProjection(target.Get(), sr.Get())) {
                double pw = 0;
                hr = GEOUTIL_ProjectCellSize(method, extent.Get(), sr.Get(), w, target.Get(), &pw, nullptr);
                if (FAILED(hr)) return hr;
                // S_FALSE counts as success for FAILED, so it needs its own test. Such an item is
                // left out of the maximum, since its unconverted size would be in different units
                // from the others.
                if (hr == S_FALSE) continue;
                double ph = pw;
                // Square cells reuse the converted width, which saves a second projection. Only
                // cells with differing sides have their height converted on its own.
                if (h != w) {
                    hr = GEOUTIL_ProjectCellSize(method, extent.Get(), sr.Get(), h, target.Get(), &ph, nullptr);
                    if (FAILED(hr)) return hr;
                    if (hr == S_FALSE) continue;
                }
                w = pw, h = ph;
            }
            maxWidth = std::max(maxWidth, w);
            maxHeight = std::max(maxHeight, h);
        }
        *width = maxWidth;
        *height = maxHeight;
        return S_OK;
    });
}

// ---- default extents --------------------------------------------------------------------
HRESULT RasterSub::GetDefaultExtent(LONG unionFlag, IEnvelope** extent) {
    // Shared by the union and intersection defaults and by get_AnalysisExtent. It derives the
    // result afresh and stores nothing. An empty list and a list with only skipped items both
    // fail, so success always comes with an envelope.
    if (!extent) return E_POINTER;
    *extent = nullptr;
    return Guard([&]() -> HRESULT {
        LONG count = 0;
        get_Count(&count);
        if (count == 0) return E_FAIL;
        ComPtr<ISpatialReference> target;
        HRESULT hr = get_SpatialReference(&target);
        if (FAILED(hr)) return hr;
        bool any = false;
        ComPtr<IEnvelope> result;
        // Projection failures are tolerated here, while Update and UpdateAnalysisProps pass false
        // and report them.
        if (FAILED(hr = ProjectedItemUnion(target.Get(), unionFlag == -1, true, &result, &any))) return hr;
        if (!any) return E_FAIL;
        *extent = result.Detach();
        return S_OK;
    });
}
HRESULT RasterSub::GetDefaultUnionExtent(IEnvelope** extent) {
    if (!m_isComposite) return BasicRaster::GetDefaultUnionExtent(extent);
    return GetDefaultExtent(-1, extent);
}
HRESULT RasterSub::GetDefaultIntersectExtent(IEnvelope** extent) {
    if (!m_isComposite) return BasicRaster::GetDefaultIntersectExtent(extent);
    return GetDefaultExtent(0, extent);
}

// ---- analysis properties ------------------------------------------------------------------------
HRESULT RasterSub::get_PixelWidth(double* width) {
    if (!m_isComposite) return BasicRaster::get_PixelWidth(width);
    if (!width) return E_POINTER;
    // Zero means no stored size: UpdateAnalysisProps writes 0 when the analysis extent is not
    // valid. The getter then derives the size on demand and leaves the field untouched.
    if (m_pixelWidth > 0.0) {
        *width = m_pixelWidth;
        return S_OK;
    }
    // GetDefaultPixelSize refuses a missing output, so the unwanted dimension goes to a local
    // variable.
    double h = 0;
    return GetDefaultPixelSize(width, &h);
}
HRESULT RasterSub::get_PixelHeight(double* height) {
    if (!m_isComposite) return BasicRaster::get_PixelHeight(height);
    if (!height) return E_POINTER;
    if (m_pixelHeight > 0.0) {
        *height = m_pixelHeight;
        return S_OK;
    }
    double w = 0;
    return GetDefaultPixelSize(&w, height);
}
// A stored extent that is null or not valid is treated as unset, and the intersection of the items
// is derived instead, without being stored.
HRESULT RasterSub::get_AnalysisExtent(IEnvelope** extent) {
    if (!m_isComposite) return BasicRaster::get_AnalysisExtent(extent);
    if (!extent) return E_POINTER;
    *extent = nullptr;
    if (GEOUTIL_IsValidExtent(m_analysisExtent.Get(), false)) return QueryTo(m_analysisExtent.Get(), extent);
    return GetDefaultExtent(0, extent);
}

HRESULT RasterSub::MakePermanent() {
    return Guard([&]() -> HRESULT {
        // The composite has to be materialised first, because the loop below walks the band list
        // and not the sub-rasters. Passing null for the raster asks for the side effect alone.
        if (m_isComposite && FAILED(Materialize(0, nullptr))) return E_FAIL;
        for (const auto& band : m_bandList) {
            // Plain bands give an empty view and are passed over; only operands carry the
            // permanent flag.
            if (const OperandView operand = OperandView::Of(band.Get())) operand.PutIsPermanent(VARIANT_TRUE);
        }
        return S_OK;
    });
}

// ---- setters --------------------------------------------------------------------------------------
HRESULT RasterSub::put_SpatialReference(ISpatialReference* sr) {
    // Composite mode refuses null, so the setter cannot be used there to clear the reference;
    // simple mode leaves that decision to BasicRaster.
    if (m_isComposite && !sr) return E_FAIL;
    return BasicRaster::put_SpatialReference(sr);
}

// NoData per item, from a scalar or a one-dimensional array.
HRESULT RasterSub::put_NoDataValue(VARIANT value) {
    if (!m_isComposite) return BasicRaster::put_NoDataValue(value);
    return Guard([&]() -> HRESULT {
        // The old values are dropped before the new one is examined, so an invalid argument leaves
        // the raster with no NoData setting, not with its earlier one. VT_EMPTY uses this on
        // purpose to clear the setting.
        m_bandNoData.clear();
        m_noData = dalk::VariantHolder();
        m_noDataSet = false;
        Invalidate();
        if (value.vt == VT_EMPTY) return S_OK;
        // The list is sized from the sub-rasters present now, one entry for each and in the same
        // order.
        const int32_t count = m_subRasters.Count();
        if (value.vt & VT_ARRAY) {
            SAFEARRAY* array = host::PlaneArrayOf(value);
            LONG lower = 0, upper = -1;
            // Only a one-dimensional array with at least one element is accepted. The upper <
            // lower test catches the empty array, which would otherwise make the index below -1.
            if (!array || SafeArrayGetDim(array) != 1 || FAILED(SafeArrayGetLBound(array, 1, &lower)) ||
                FAILED(SafeArrayGetUBound(array, 1, &upper)) || upper < lower)
                return E_INVALIDARG;
            const LONG elements = upper - lower + 1;
            for (int32_t i = 0; i < count; ++i) {
                dalk::VariantHolder element;
                // A short array is stretched by repeating its last element: values 0 and -1 over
                // three sub-rasters give 0, -1, -1. Surplus elements are ignored.
                HRESULT hr = GetSafeArrayElement(value, std::min<LONG>(i, elements - 1), &element);
                if (FAILED(hr)) return hr;
                m_bandNoData.push_back(element);
            }
        } else {
            for (int32_t i = 0; i < count; ++i) m_bandNoData.emplace_back(value);
        }
        m_noData.vt = VT_NULL;  // the per-band list holds the values
        m_noDataSet = true;
        return S_OK;
    });
}

// ---- Update -------------------------------------------------------------------------------
HRESULT RasterSub::Update() {
    // The steps depend on each other in this order: the reference first, since both extents are
    // expressed in it, then the extent, then the analysis properties, which compute the size from
    // that extent. A property marked as explicitly set is kept and at most reprojected.
    if (!m_isComposite) return BasicRaster::Update();
    if (!UpdateSwitch()) return S_OK;
    return Guard([&]() -> HRESULT {
        HRESULT hr;
        if (!m_marks.spatialReference) {
            ComPtr<ISpatialReference> sr;
            // A failure to derive the reference does not stop the update; the unknown placeholder
            // stands in. With it, ProjectInto can fall back to copying coordinates unchanged.
            if (FAILED(GetDefaultSpatialReference(&sr)) || !sr) NewUnknownSpatialReference(&sr);
            PutSpatialReference(sr.Get());
        }
        ComPtr<ISpatialReference> own = m_sr;
        // An explicit extent is moved into the current reference, which may have changed since it
        // was set. One that is not valid fails the update instead of being replaced by the union
        // of the items.
        if (m_marks.extent) {
            ComPtr<IEnvelope> stored = GetExtent();
            if (!GEOUTIL_IsValidExtent(stored.Get(), false)) return E_FAIL;
            ComPtr<ISpatialReference> from;
            stored->get_SpatialReference(&from);
            ComPtr<IEnvelope> projected;
            if (FAILED(hr = ProjectInto(stored.Get(), from.Get(), own.Get(), &projected))) return hr;
            PutExtent(projected.Get());
        } else if (m_subRasters.Count() > 0) {
            ComPtr<IEnvelope> unionExtent;
            bool any = false;
            if (FAILED(hr = ProjectedItemUnion(own.Get(), true, false, &unionExtent, &any))) return hr;
            // If every item was skipped or the union is not valid, the previously stored extent
            // stays as it is.
            if (any && GEOUTIL_IsValidExtent(unionExtent.Get(), false)) PutExtent(unionExtent.Get());
        }
        return UpdateAnalysisProps();
    });
}

// ---- the analysis extent and cell size -------------------------------------------------------
HRESULT RasterSub::UpdateAnalysisProps() {
    // Also callable without Update, in which case it works with the reference and extent stored at
    // that moment. Both methods return S_OK without touching anything when UpdateSwitch answers
    // false.
    if (!m_isComposite) return BasicRaster::UpdateAnalysisProps();
    if (!UpdateSwitch()) return S_OK;
    return Guard([&]() -> HRESULT {
        HRESULT hr;
        ComPtr<ISpatialReference> own = m_sr;
        ComPtr<IEnvelope> analysis;
        // Unless set explicitly, the analysis extent is the area common to the items, while Update
        // stores their union as the extent. If the mark is set but no envelope is stored, analysis
        // stays null and the next test takes the early exit.
        if (!m_marks.analysisExtent) {
            bool any = false;
            if (FAILED(hr = ProjectedItemUnion(own.Get(), false, false, &analysis, &any))) return hr;
        } else if (m_analysisExtent) {
            ComPtr<ISpatialReference> from;
            m_analysisExtent->get_SpatialReference(&from);
            if (FAILED(hr = ProjectInto(m_analysisExtent.Get(), from.Get(), own.Get(), &analysis))) return hr;
        }
        // Disjoint items are one way to get here, as their intersection has no area. Derived cell
        // sizes are reset to 0, explicit ones survive, and the width and height in cells are left
        // alone.
        if (!GEOUTIL_IsValidExtent(analysis.Get(), false)) {
            if (!m_marks.cellSize) {
                PutPixelWidth(0);
                PutPixelHeight(0);
            }
            PutAnalysisExtent(analysis.Get());
            return S_OK;
        }
        std::vector<ItemRef> items;
        if (FAILED(hr = CollectItems(items))) return hr;
        LONG method = 1;
        if (!items.empty()) {
            if (items[0].operand) items[0].operand.GetCellSizeProjection(&method);
        }
        if (!m_marks.cellSize) {
            double maxWidth = 0, maxHeight = 0;
            for (const ItemRef& item : items) {
                if (item.skipped) continue;
                double w = 0, h = 0;
                if (item.operand) {
                    if (FAILED(hr = item.operand.GetCellSize(&w))) return hr;
                    if (item.operand.IsGrid()) item.operand.GetCellSizeProjection(&method);
                    h = w;
                } else {
                    ComPtr<IRasterProps> props;
                    ComPtr<IPnt> cell;
                    if (FAILED(hr = QueryTo(item.band.Get(), &props)) || FAILED(hr = props->get_MeanCellSize(&cell)) ||
                        !cell)
                        return FAILED(hr) ? hr : E_FAIL;
                    cell->get_X(&w);
                    cell->get_Y(&h);
                }
                ComPtr<IEnvelope> extent;
                ComPtr<ISpatialReference> sr;
                ItemExtent(item, &extent);
                if (FAILED(hr = ItemSpatialReference(item, &sr))) return hr;
                // Conversion is best effort here, unlike in GetDefaultPixelSize: if it does not
                // return S_OK, the item still counts, with its unconverted size.
                if (NeedsProjection(sr.Get(), own.Get())) {
                    ComPtr<IEnvelope> area = extent;
                    // When the item could not supply an extent, the analysis area, taken back into
                    // the item's system, serves as the place at which the cell is measured.
                    if (!area) ProjectInto(analysis.Get(), own.Get(), sr.Get(), &area);
                    if (area) {
                        double pw = 0, ph = 0;
                        hr = GEOUTIL_ProjectCellSize(method, area.Get(), sr.Get(), w, own.Get(), &pw, nullptr);
                        if (hr == S_OK) {
                            w = pw;
                            if (GEOUTIL_ProjectCellSize(method, area.Get(), sr.Get(), h, own.Get(), &ph, nullptr) == S_OK) h = ph;
                        }
                    }
                }
                maxWidth = std::max(maxWidth, w);
                maxHeight = std::max(maxHeight, h);
            }
            PutPixelWidth(maxWidth);
            PutPixelHeight(maxHeight);
        }
        // An explicit cell size is kept as given: it is read in the raster's own system.
        PutAnalysisExtent(analysis.Get());
        // The size follows the extent at that cell size unless a client set it.
        if (!m_marks.size && m_hasExtent && m_pixelWidth > 0 && m_pixelHeight > 0) {
            // A partly covered cell counts as a whole one: a span of 100 at cell size 30 gives
            // 3.33 and so 4 columns. Subtracting 1e-9 keeps rounding noise from adding one, so
            // 3.0000000001 stays 3. The result is at least 1 even for a span of zero.
            m_width = std::max<LONG>(1, static_cast<LONG>(std::ceil((m_xMax - m_xMin) / m_pixelWidth - 1e-9)));
            m_height = std::max<LONG>(1, static_cast<LONG>(std::ceil((m_yMax - m_yMin) / m_pixelHeight - 1e-9)));
        }
        return S_OK;
    });
}

// ---- the format name ----------------------------------------------------------------------
HRESULT RasterSub::GetFormatName(BSTR* name) {
    if (!name) return E_POINTER;
    *name = nullptr;
    return Guard([&]() -> HRESULT {
        // This start value is the answer when there are no items at all. Otherwise the first
        // item's name replaces it and later items are compared with that, ignoring case, so TIFF
        // followed by tiff still reports TIFF.
        std::wstring result = L"GRID";
        auto formatOf = [](IUnknown* item, bool gridIsGrid) {
            std::wstring f;
            ComPtr<IGrid> grid;
            // In composite mode anything that answers to IGrid counts as GRID without asking for
            // its format name; bands in simple mode are always looked up.
            if (gridIsGrid && SUCCEEDED(QueryTo(item, &grid)) && grid) return std::wstring(L"GRID");
            GEOUTIL_GetFormatName(item, f);
            return f;
        };
        LONG count = 0;
        get_Count(&count);
        if (m_isComposite || count > 0) {
            for (LONG i = 0; i < count; ++i) {
                ComPtr<IRasterBand> item;
                HRESULT hr = m_isComposite ? GetItem(i, &item) : RasterBandCollection::Item(i, &item);
                if (FAILED(hr) || !item) {
                    // A band that cannot be fetched in simple mode gives S_FALSE with a null name,
                    // so callers must look at more than SUCCEEDED before reading it.
                    if (!m_isComposite) return S_FALSE;
                    return E_FAIL;
                }
                const std::wstring f = formatOf(item.Get(), m_isComposite != 0);
                if (i == 0) {
                    result = f;
                } else if (Upper(f) != Upper(result)) {
                    result = L"MIXED";
                    break;
                }
            }
        }
        // An empty name means no format was found for the items, and it is reported the same way
        // as differing formats.
        if (result.empty()) result = L"MIXED";
        return host::detail::ReturnBstr(result, name);
    });
}

// ---- saving to an output --------------------------------------------------------------------
HRESULT RasterSub::SaveToOutput(IUnknown* conversionOp, IUnknown** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    ComPtr<IConversionOpPrivate> op;
    if (!conversionOp || FAILED(QueryTo(conversionOp, &op)) || !op) return E_FAIL;
    return Guard([&]() -> HRESULT {
        HRESULT hr;
        // The two modes return different things: simple mode hands back the new raster made by the
        // conversion, while composite mode converts its sub-rasters in place and hands back this
        // same object.
        if (!m_isComposite) {
            ComPtr<IRaster> converted;
            if (FAILED(hr = op->ConvertFormat(static_cast<IGeoDataset*>(this), &converted))) return hr;
            *out = converted.Detach();
            return hr;
        }
        ::BString grid(L"GRID");
        if (FAILED(hr = op->put_OutputFormat(grid.Get()))) return hr;
        ComPtr<ISpatialReference> target;
        ComPtr<IRasterAnalysisEnvironmentProps> environment;
        if (SUCCEEDED(QueryTo(conversionOp, &environment)) && environment) environment->get_OutSpatialReference(&target);
        // The output reference set on the conversion operation wins. Only if it is missing or not
        // valid does the composite's own reference decide which sub-rasters need converting.
        if (!GEOUTIL_IsValidSpatialReference(target.Get())) {
            target.Reset();
            if (FAILED(hr = get_SpatialReference(&target))) return hr;
        }
        for (int32_t i = 0; i < m_subRasters.Count(); ++i) {
            IUnknown* sub = m_subRasters.Data()[i];
            // Operands are left in the list as they are; only host bands and rasters are
            // candidates for conversion, and of those only the ones that GEOUTIL_NeedCallSaveAs
            // picks.
            if (OperandView::Of(sub)) continue;
            bool need = false;
            if (FAILED(hr = GEOUTIL_NeedCallSaveAs(sub, L"GRID", target.Get(), &need))) return hr;
            if (!need) continue;
            ComPtr<IRaster> whole;
            if (FAILED(hr = GEOUTIL_GetRaster(sub, &whole, 0))) return hr;
            ComPtr<IGeoDataset> input;
            if (FAILED(hr = whole.As(input))) return hr;
            ComPtr<IRaster> written;
            if (FAILED(hr = op->ConvertFormat(input.Get(), &written))) return hr;
            ComPtr<IRasterBandCollection> bands;
            ComPtr<IRasterBand> first;
            if (FAILED(hr = written.As(bands)) || FAILED(hr = bands->Item(0, &first))) return hr;
            // The list owns one reference for each entry. Detach hands the new band's reference to
            // the slot, and the old entry is released only after it has been replaced, so the slot
            // never points to a released object.
            IUnknown* replacement = first.Detach();
            m_subRasters.Data()[i] = replacement;
            sub->Release();
        }
        *out = Self();
        // The caller receives a counted reference to this object and must release it, just as with
        // a newly converted raster.
        Self()->AddRef();
        return S_OK;
    });
}

// ---- one workspace factory ----------------------------------------------------------------------
HRESULT RasterSub::get_SameWorkspaceFactory(VARIANT_BOOL* same) {
    if (!same) return E_POINTER;
    *same = VARIANT_FALSE;
    return Guard([&]() -> HRESULT {
        // An empty list answers FALSE, while a single sub-raster answers TRUE because there is
        // nothing to compare it with. The first mismatch ends the loop with *same still FALSE and
        // S_OK, so a difference is an answer and not an error.
        const int32_t count = m_subRasters.Count();
        if (count == 0) return S_OK;
        ComPtr<IWorkspace> reference;
        GEOUTIL_GetWorkspace(m_subRasters.Data()[0], &reference);
        // TRUE when every sub-raster lies in a workspace of the first one's factory.
        for (int32_t i = 1; i < count; ++i) {
            ComPtr<IWorkspace> other;
            GEOUTIL_GetWorkspace(m_subRasters.Data()[i], &other);
            if (!GEOUTIL_HasSameWorkspaceFactory(reference.Get(), other.Get())) return S_OK;
        }
        *same = VARIANT_TRUE;
        return S_OK;
    });
}

}  // namespace dalk
