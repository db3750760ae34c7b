// Points, envelopes and spatial references (over OGRSpatialReference).
#include "platform/host/geometry_impl.h"

#include "platform/com/errorinfo.h"
#include "platform/host/clsids.h"
#include "platform/host/coordinate_system.h"
#include "platform/host/host.h"
#include "platform/host/inverse_projection.h"
#include "platform/host/object.h"

#include <ogr_spatialref.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dalk::host {
using detail::Guard;
using detail::Object;

namespace {

// Implements point, envelope and spatial reference objects behind COM-style interfaces, and the
// creator functions that build them. A spatial reference wraps a private OGRSpatialReference, or
// holds null for the unknown system. OgrOf and WrapOgr are the bridge between the host interface
// and the OGR object: projections unwrap both sides, run an OGR transformation and return a new
// envelope tied to the target system. Envelopes carry coordinates, an emptiness flag and a shared
// pointer to their spatial reference. Results are reported through HRESULTs and out parameters,
// and created objects are handed over with one reference owned by the caller.
class Pnt final : public Object<IPnt, IClone> {
public:
    HRESULT get_X(double* x) override { if (!x) return E_POINTER; *x = m_x; return S_OK; }
    HRESULT put_X(double x) override { m_x = x; return S_OK; }
    HRESULT get_Y(double* y) override { if (!y) return E_POINTER; *y = m_y; return S_OK; }
    HRESULT put_Y(double y) override { m_y = y; return S_OK; }
    HRESULT SetCoords(double x, double y) override { m_x = x; m_y = y; return S_OK; }

    HRESULT Clone(IClone** copy) override {
        if (!copy) return E_POINTER;
        auto* p = new (std::nothrow) Pnt();
        if (!p) return E_OUTOFMEMORY;
        p->m_x = m_x;
        p->m_y = m_y;
        *copy = p;
        return S_OK;
    }
    // Reads through IPnt, so the source need not be this class. A null source or one without IPnt
    // gives E_INVALIDARG and leaves the coordinates as they were.
    HRESULT Assign(IClone* source) override {
        ComPtr<IPnt> other;
        if (!source || FAILED(source->QueryInterface(uuidof<IPnt>(), other.AsVoid()))) return E_INVALIDARG;
        other->get_X(&m_x);
        other->get_Y(&m_y);
        return S_OK;
    }
    // Comparison is exact, with no tolerance, so a NaN coordinate makes a point unequal even to
    // itself. A null or non-point argument is not an error: the answer is VARIANT_FALSE with S_OK.
    HRESULT IsEqual(IClone* other, VARIANT_BOOL* equal) override {
        if (!equal) return E_POINTER;
        ComPtr<IPnt> p;
        double x = 0, y = 0;
        bool same = other && SUCCEEDED(other->QueryInterface(uuidof<IPnt>(), p.AsVoid())) &&
                    SUCCEEDED(p->get_X(&x)) && SUCCEEDED(p->get_Y(&y)) && x == m_x && y == m_y;
        *equal = same ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }

private:
    double m_x = 0.0;
    double m_y = 0.0;
};

// Emptiness is a flag of its own, not derived from the coordinates: a new envelope is empty with
// all zeros, while PutCoords(0, 0, 0, 0) gives a non-empty one with the same numbers. SetEmpty
// sets the flag; the edge setters and PutCoords clear it.
class Envelope final : public Object<IEnvelope, IClone> {
public:
    HRESULT get_SpatialReference(ISpatialReference** sr) override { return detail::ReturnInterface(m_sr.Get(), sr); }
    HRESULT get_IsEmpty(VARIANT_BOOL* empty) override {
        if (!empty) return E_POINTER;
        *empty = m_empty ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT putref_SpatialReference(ISpatialReference* sr) override { m_sr = ComPtr<ISpatialReference>(sr); return S_OK; }
    // The spatial reference survives; only the coordinates and the flag are reset.
    HRESULT SetEmpty() override { m_empty = true; m_xMin = m_yMin = m_xMax = m_yMax = 0.0; return S_OK; }
    HRESULT get_Width(double* v) override { return Get(m_xMax - m_xMin, v); }
    // The minimum edge stays fixed and the maximum moves: with XMin 10, a width of 5 puts XMax at
    // 15. A negative width is refused because it would turn the edges round.
    HRESULT put_Width(double v) override { if (v < 0) return E_INVALIDARG; m_xMax = m_xMin + v; return S_OK; }
    HRESULT get_Height(double* v) override { return Get(m_yMax - m_yMin, v); }
    HRESULT put_Height(double v) override { if (v < 0) return E_INVALIDARG; m_yMax = m_yMin + v; return S_OK; }
    HRESULT get_XMin(double* v) override { return Get(m_xMin, v); }
    // The single-edge setters store the value as given and do not reorder the pair. On a new
    // envelope put_XMin(5) makes the width -5 until XMax is set as well; PutCoords is the way to
    // set edges in any order.
    HRESULT put_XMin(double v) override { m_xMin = v; m_empty = false; return S_OK; }
    HRESULT get_YMin(double* v) override { return Get(m_yMin, v); }
    HRESULT put_YMin(double v) override { m_yMin = v; m_empty = false; return S_OK; }
    HRESULT get_XMax(double* v) override { return Get(m_xMax, v); }
    HRESULT put_XMax(double v) override { m_xMax = v; m_empty = false; return S_OK; }
    HRESULT get_YMax(double* v) override { return Get(m_yMax, v); }
    HRESULT put_YMax(double v) override { m_yMax = v; m_empty = false; return S_OK; }
    // Corners may come in either order: PutCoords(10, 0, 2, 5) stores XMin 2 and XMax 10. If one
    // value of a pair is NaN, fmin and fmax both return the other, so the pair collapses to that
    // number.
    HRESULT PutCoords(double xMin, double yMin, double xMax, double yMax) override {
        // Coordinates are stored ordered, as the host's envelopes normalise them.
        m_xMin = std::fmin(xMin, xMax);
        m_xMax = std::fmax(xMin, xMax);
        m_yMin = std::fmin(yMin, yMax);
        m_yMax = std::fmax(yMin, yMax);
        m_empty = false;
        return S_OK;
    }
    // Succeeds for an empty envelope too, so a caller that must tell empty from a point at the
    // origin has to ask get_IsEmpty.
    HRESULT QueryCoords(double* xMin, double* yMin, double* xMax, double* yMax) override {
        if (!xMin || !yMin || !xMax || !yMax) return E_POINTER;
        *xMin = m_xMin; *yMin = m_yMin; *xMax = m_xMax; *yMax = m_yMax;
        return S_OK;
    }

    // The copy refers to the same spatial reference object; the coordinates and the flag are its
    // own.
    HRESULT Clone(IClone** copy) override {
        if (!copy) return E_POINTER;
        auto* e = new (std::nothrow) Envelope();
        if (!e) return E_OUTOFMEMORY;
        e->m_xMin = m_xMin; e->m_yMin = m_yMin; e->m_xMax = m_xMax; e->m_yMax = m_yMax;
        e->m_empty = m_empty;
        e->m_sr = m_sr;
        *copy = e;
        return S_OK;
    }
    HRESULT Assign(IClone* source) override {
        ComPtr<IEnvelope> other;
        if (!source || FAILED(source->QueryInterface(uuidof<IEnvelope>(), other.AsVoid()))) return E_INVALIDARG;
        VARIANT_BOOL empty = VARIANT_FALSE;
        other->get_IsEmpty(&empty);
        other->QueryCoords(&m_xMin, &m_yMin, &m_xMax, &m_yMax);
        // The flag is copied from the source, since zero coordinates alone would not show that it
        // was empty.
        m_empty = empty != VARIANT_FALSE;
        // Fetched into a fresh pointer, so when the source has no spatial reference the old one
        // here is dropped, not kept.
        ComPtr<ISpatialReference> sr;
        other->get_SpatialReference(&sr);
        m_sr = sr;
        return S_OK;
    }
    // Only the four coordinates are compared, exactly; the spatial reference and the empty flag
    // take no part.
    HRESULT IsEqual(IClone* other, VARIANT_BOOL* equal) override {
        if (!equal) return E_POINTER;
        ComPtr<IEnvelope> e;
        double a = 0, b = 0, c = 0, d = 0;
        bool same = other && SUCCEEDED(other->QueryInterface(uuidof<IEnvelope>(), e.AsVoid())) &&
                    SUCCEEDED(e->QueryCoords(&a, &b, &c, &d)) && a == m_xMin && b == m_yMin && c == m_xMax &&
                    d == m_yMax;
        *equal = same ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }

private:
    static HRESULT Get(double value, double* out) { if (!out) return E_POINTER; *out = value; return S_OK; }
    double m_xMin = 0, m_yMin = 0, m_xMax = 0, m_yMax = 0;
    bool m_empty = true;
    ComPtr<ISpatialReference> m_sr;
};

// One class serves projected, geographic and unknown systems. It inherits every facet interface,
// and FindInterface decides which of them an instance admits to. The wrapped system is set in the
// constructor and not replaced later, which is what lets m_inverse be built once and kept.
class SpatialReference final : public Object<ISpatialReference, IUnknownCoordinateSystem, IClone,
                                              IProjectedCoordinateSystem, IGeographicCoordinateSystem,
                                              ISpatialReferenceZUnit> {
public:
    // Null = the unknown coordinate system.
    explicit SpatialReference(std::unique_ptr<OGRSpatialReference> srs = nullptr) : m_srs(std::move(srs)) {
        // Fixes the order to x = longitude or easting, y = latitude or northing. Without it OGR
        // follows the authority's axis order, and EPSG:4326 would expect latitude first, swapping
        // the X and Y of envelopes.
        if (m_srs) m_srs->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    }
    // Borrowed pointer: it lives no longer than this object.
    const OGRSpatialReference* Ogr() const { return m_srs.get(); }

    HRESULT get_Name(BSTR* name) override {
        return Guard([&] {
            const char* text = m_srs ? m_srs->GetName() : "Unknown";
            return detail::ReturnBstr(detail::FromUtf8(text ? text : ""), name);
        });
    }
    HRESULT ExportToWkt(BSTR* wkt) override {
        return Guard([&] {
            std::string text;
            if (m_srs) {
                char* raw = nullptr;
                const char* options[] = {"FORMAT=WKT2_2018", nullptr};
                // The text is allocated by GDAL and must go back through CPLFree, on the failure
                // path as well.
                if (m_srs->exportToWkt(&raw, options) != OGRERR_NONE) { CPLFree(raw); return E_FAIL; }
                text = raw ? raw : "";
                CPLFree(raw);
            }
            return detail::ReturnBstr(detail::FromUtf8(text), wkt);
        });
    }
    HRESULT IsSame(ISpatialReference* other, VARIANT_BOOL* same) override {
        if (!same) return E_POINTER;
        *same = SameAs(other) ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT get_IsProjected(VARIANT_BOOL* projected) override {
        if (!projected) return E_POINTER;
        *projected = (m_srs && m_srs->IsProjected()) ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    // An envelope already in this system is copied without a transformation. Otherwise the bounds
    // are transformed and the result is tagged with this object as its spatial reference.
    HRESULT ProjectExtent(IEnvelope* extent, IEnvelope** projected) override {
        if (!extent || !projected) return E_POINTER;
        *projected = nullptr;
        return Guard([&]() -> HRESULT {
            ComPtr<ISpatialReference> fromSr;
            extent->get_SpatialReference(&fromSr);
            double x0, y0, x1, y1;
            HRESULT hr = extent->QueryCoords(&x0, &y0, &x1, &y1);
            if (FAILED(hr)) return hr;
            // Must come before the null checks below: two unknown systems count as the same, so
            // their extent is copied instead of failing.
            if (SameAs(fromSr.Get())) {
                auto out = CreateEnvelope(x0, y0, x1, y1, this);
                *projected = out.Detach();
                return *projected ? S_OK : E_OUTOFMEMORY;
            }
            const OGRSpatialReference* from = OgrOf(fromSr.Get());
            if (!from || !m_srs) return E_FAIL;
            std::unique_ptr<OGRCoordinateTransformation> ct(OGRCreateCoordinateTransformation(from, m_srs.get()));
            if (!ct) return E_FAIL;
            double ox0, oy0, ox1, oy1;
            // Straight edges can become curves whose extreme lies between the corners, so 21 extra
            // points are tried along each edge. Transforming the corners alone could give an
            // envelope that is too small.
            if (!ct->TransformBounds(x0, y0, x1, y1, &ox0, &oy0, &ox1, &oy1, 21)) return E_FAIL;
            auto out = CreateEnvelope(ox0, oy0, ox1, oy1, this);
            *projected = out.Detach();
            return *projected ? S_OK : E_OUTOFMEMORY;
        });
    }
    // cellX and cellY are both input and output: they arrive as the size in fromSr and are
    // overwritten only on success. Equal systems leave them untouched with S_OK; S_FALSE also
    // leaves them untouched.
    HRESULT ProjectCellSize(ISpatialReference* fromSr, IEnvelope* area, double* cellX, double* cellY) override {
        if (!area || !cellX || !cellY) return E_POINTER;
        return Guard([&]() -> HRESULT {
            if (SameAs(fromSr)) return S_OK;
            const OGRSpatialReference* from = OgrOf(fromSr);
            if (!from || !m_srs) return S_FALSE;
            double x0, y0, x1, y1;
            if (FAILED(area->QueryCoords(&x0, &y0, &x1, &y1))) return E_FAIL;
            std::unique_ptr<OGRCoordinateTransformation> ct(OGRCreateCoordinateTransformation(from, m_srs.get()));
            if (!ct) return S_FALSE;
            // The cell at the centre of the area and its right and upper neighbours.
            double cx = 0.5 * (x0 + x1), cy = 0.5 * (y0 + y1);
            // For an area of 0 to 100 both ways and a cell of 10, the points are (50, 50), (60,
            // 50) and (50, 60).
            double xs[3] = {cx, cx + *cellX, cx};
            double ys[3] = {cy, cy, cy + *cellY};
            int ok[3] = {0, 0, 0};
            // All three points must succeed, since each size is a distance from the first. The
            // distance is taken with hypot because the projected neighbour may lie at an angle: an
            // offset of (3, 4) is a cell size of 5.
            if (!ct->Transform(3, xs, ys, nullptr, ok) || !ok[0] || !ok[1] || !ok[2]) return S_FALSE;
            *cellX = std::hypot(xs[1] - xs[0], ys[1] - ys[0]);
            *cellY = std::hypot(xs[2] - xs[0], ys[2] - ys[0]);
            return S_OK;
        });
    }
    HRESULT get_IsUnknown(VARIANT_BOOL* unknown) override {
        if (!unknown) return E_POINTER;
        *unknown = m_srs ? VARIANT_FALSE : VARIANT_TRUE;
        return S_OK;
    }
    // The OGR system is duplicated, but the inverse pool is not: the copy makes its own on its
    // first Inverse.
    HRESULT Clone(IClone** copy) override {
        if (!copy) return E_POINTER;
        std::unique_ptr<OGRSpatialReference> srs(m_srs ? m_srs->Clone() : nullptr);
        auto* s = new (std::nothrow) SpatialReference(std::move(srs));
        *copy = s;
        return s ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT Assign(IClone*) override { return E_NOTIMPL; }
    // A null argument reaches SameAs as null, which matches only the unknown system.
    HRESULT IsEqual(IClone* other, VARIANT_BOOL* equal) override {
        ComPtr<ISpatialReference> sr;
        if (other) other->QueryInterface(uuidof<ISpatialReference>(), sr.AsVoid());
        return IsSame(sr.Get(), equal);
    }

    // ---- coordinate-system facets ----
    HRESULT get_GeographicCoordinateSystem(IGeographicCoordinateSystem** gcs) override {
        if (!gcs) return E_POINTER;
        *gcs = nullptr;
        if (!m_srs) return E_FAIL;
        return Guard([&]() -> HRESULT {
            // CloneGeogCS returns an object the caller owns. WrapOgr takes its own copy, so this
            // one is freed on leaving.
            std::unique_ptr<OGRSpatialReference> geog(m_srs->CloneGeogCS());
            if (!geog) return E_FAIL;
            auto wrapped = WrapOgr(geog.get());
            // QueryInterface gives the caller its own reference; the one held by wrapped is
            // released on return.
            return wrapped ? wrapped->QueryInterface(uuidof<IGeographicCoordinateSystem>(), reinterpret_cast<void**>(gcs))
                           : E_OUTOFMEMORY;
        });
    }
    HRESULT get_CoordinateUnit(IUnit** unit) override {
        if (!unit) return E_POINTER;
        *unit = nullptr;
        if (!m_srs) return E_FAIL;
        return Guard([&]() -> HRESULT {
            const char* name = nullptr;
            // The factor is metres per unit for a projected system (0.3048 for the international
            // foot) and radians per unit otherwise (about 0.01745 for the degree). The name points
            // into m_srs and must not be freed.
            double factor = m_srs->IsProjected() ? m_srs->GetLinearUnits(&name) : m_srs->GetAngularUnits(&name);
            *unit = CreateUnit(detail::FromUtf8(name ? name : "").c_str(), factor).Detach();
            return *unit ? S_OK : E_OUTOFMEMORY;
        });
    }
    HRESULT get_Datum(IDatum** datum) override {
        if (!datum) return E_POINTER;
        *datum = nullptr;
        if (!m_srs) return E_FAIL;
        return Guard([&]() -> HRESULT {
            OGRErr err = OGRERR_NONE;
            const double a = m_srs->GetSemiMajor(&err);
            if (err != OGRERR_NONE) return E_FAIL;
            const double b = m_srs->GetSemiMinor(&err);
            if (err != OGRERR_NONE) return E_FAIL;
            const double inverse = m_srs->GetInvFlattening(&err);
            // A sphere has an inverse flattening of 0, which stands for no flattening, so it must
            // not be divided by. An inverse of 298.257223563 gives about 0.0033528. A failed
            // lookup also gives 0 and, unlike a missing axis, does not fail the call.
            const double f = (err == OGRERR_NONE && inverse != 0.0) ? 1.0 / inverse : 0.0;
            const char* datumName = m_srs->GetAttrValue("DATUM");
            const char* spheroidName = m_srs->GetAttrValue("SPHEROID");
            *datum = CreateDatum(detail::FromUtf8(datumName ? datumName : "").c_str(),
                                 detail::FromUtf8(spheroidName ? spheroidName : "").c_str(), a, b, f)
                         .Detach();
            return *datum ? S_OK : E_OUTOFMEMORY;
        });
    }
    // Converts the points in place through a pool made on first use. A geographic or unknown
    // system is refused, while a count of zero may come with a null array.
    HRESULT Inverse(LONG count, WKSPoint* points) override {
        if (count < 0) return E_INVALIDARG;
        if (count > 0 && !points) return E_POINTER;
        if (!m_srs || !m_srs->IsProjected()) return E_FAIL;
        InverseProjectionPool* pool = nullptr;
        HRESULT hr = Guard([&]() -> HRESULT {
            // The lock covers only the making and fetching of the pool. The pointer may be used
            // after it is released because m_inverse is not reset while the object lives, so the
            // caller must hold a reference during the call.
            std::lock_guard<std::mutex> lock(m_inverseLock);
            if (!m_inverse) {
                char* raw = nullptr;
                const char* options[] = {"FORMAT=WKT2_2018", nullptr};
                const OGRErr err = m_srs->exportToWkt(&raw, options);
                std::string wkt = (err == OGRERR_NONE && raw) ? raw : "";
                CPLFree(raw);
                // On failure m_inverse stays null, so a later call tries again.
                if (wkt.empty()) {
                    const char* last = CPLGetLastErrorMsg();
                    const std::string text = std::string("No inverse projection: ") +
                                             (last && *last ? last : "the system has no definition");
                    dalk::com::SetErrorInfoText(CLSID_UnknownCoordinateSystem, L"SpatialReference",
                                                detail::FromUtf8(text).c_str());
                    return E_FAIL;
                }
                m_inverse = std::make_unique<InverseProjectionPool>(std::move(wkt));
            }
            pool = m_inverse.get();
            return S_OK;
        });
        if (FAILED(hr)) return hr;
        // The pool gives each call a transformation of its own: callers split one array
        // over threads.
        return pool->Inverse(count, points);
    }
    HRESULT get_ZCoordinateUnit(IUnit** unit) override {
        if (!unit) return E_POINTER;
        *unit = nullptr;
        // Having no vertical part is an ordinary answer, S_FALSE with a null unit, and the unknown
        // system gets it too, where the other unit and datum getters return E_FAIL.
        if (!m_srs || !(m_srs->IsCompound() || m_srs->IsVertical())) return S_FALSE;
        return Guard([&]() -> HRESULT {
            const char* name = nullptr;
            const double factor = m_srs->GetTargetLinearUnits("VERT_CS", &name);
            *unit = CreateUnit(detail::FromUtf8(name ? name : "").c_str(), factor).Detach();
            return *unit ? S_OK : E_OUTOFMEMORY;
        });
    }

protected:
    // The base lookup would find every inherited interface, so facets that do not fit are hidden
    // here; callers test the kind of system by QueryInterface. A projected system refuses
    // IGeographicCoordinateSystem and offers its base through get_GeographicCoordinateSystem
    // instead. The answers stay constant for an object because m_srs does.
    void* FindInterface(REFIID riid) override {
        if (riid == uuidof<IUnknownCoordinateSystem>() && m_srs) return nullptr;
        if (riid == uuidof<IProjectedCoordinateSystem>() && !(m_srs && m_srs->IsProjected())) return nullptr;
        if (riid == uuidof<IGeographicCoordinateSystem>() && !(m_srs && m_srs->IsGeographic())) return nullptr;
        return Object::FindInterface(riid);
    }

private:
    // Null, the unknown system and an object of another class all count as unknown here. Unknown
    // matches unknown and nothing else; two known systems are left to OGR.
    bool SameAs(ISpatialReference* other) const {
        if (!other) return !m_srs;
        const OGRSpatialReference* theirs = OgrOf(other);
        bool otherUnknown = !theirs;
        if (!m_srs || otherUnknown) return !m_srs && otherUnknown;
        // The axis mapping says how callers order coordinates, not which system it is, so a
        // difference there must not make two systems unequal.
        const char* options[] = {"IGNORE_DATA_AXIS_TO_SRS_AXIS_MAPPING=YES", nullptr};
        return m_srs->IsSame(theirs, options) != 0;
    }
    // Null means the unknown system, so each use needs a check first.
    std::unique_ptr<OGRSpatialReference> m_srs;
    // Guards the creation of m_inverse, as several threads may call Inverse on one object.
    std::mutex m_inverseLock;
    std::unique_ptr<InverseProjectionPool> m_inverse;  // made on the first Inverse
};

}  // namespace

// The result is borrowed from sr and valid only while sr is alive. A null sr gives null, since
// dynamic_cast passes it through.
const OGRSpatialReference* OgrOf(ISpatialReference* sr) {
    auto* impl = dynamic_cast<SpatialReference*>(sr);
    return impl ? impl->Ogr() : nullptr;
}

// Copies srs, so callers may pass a local that is about to go out of scope. Attach takes over the
// reference the new object starts with; a failed allocation gives a null pointer, which is
// different from an unknown system.
ComPtr<ISpatialReference> WrapOgr(const OGRSpatialReference* srs) {
    std::unique_ptr<OGRSpatialReference> copy(srs && !srs->IsEmpty() ? srs->Clone() : nullptr);
    return ComPtr<ISpatialReference>::Attach(new (std::nothrow) SpatialReference(std::move(copy)));
}

HRESULT CreatePntObject(REFIID riid, void** ppv) { return detail::CreateAs<Pnt>(riid, ppv); }
HRESULT CreateEnvelopeObject(REFIID riid, void** ppv) { return detail::CreateAs<Envelope>(riid, ppv); }
HRESULT CreateUnknownSrObject(REFIID riid, void** ppv) { return detail::CreateAs<SpatialReference>(riid, ppv); }

ComPtr<IPnt> CreatePnt(double x, double y) {
    ComPtr<IPnt> p;
    if (SUCCEEDED(CreatePntObject(uuidof<IPnt>(), p.AsVoid()))) p->SetCoords(x, y);
    return p;
}

// Going through PutCoords orders the corners and marks the envelope non-empty, even when it has no
// area. The result is null if the object cannot be created, so callers check it.
ComPtr<IEnvelope> CreateEnvelope(double xMin, double yMin, double xMax, double yMax, ISpatialReference* sr) {
    ComPtr<IEnvelope> e;
    if (SUCCEEDED(CreateEnvelopeObject(uuidof<IEnvelope>(), e.AsVoid()))) {
        e->PutCoords(xMin, yMin, xMax, yMax);
        if (sr) e->putref_SpatialReference(sr);
    }
    return e;
}

// Null means the code could not be imported; it is not replaced by an unknown system.
ComPtr<ISpatialReference> CreateSpatialReference(int epsg) {
    OGRSpatialReference srs;
    if (srs.importFromEPSG(epsg) != OGRERR_NONE) return nullptr;
    return WrapOgr(&srs);
}

// Takes whatever SetFromUserInput understands, such as WKT, a PROJ string or "EPSG:4326". Null
// means the text could not be read as a system.
ComPtr<ISpatialReference> CreateSpatialReferenceFromText(const std::string& definition) {
    OGRSpatialReference srs;
    if (srs.SetFromUserInput(definition.c_str()) != OGRERR_NONE) return nullptr;
    return WrapOgr(&srs);
}

ComPtr<ISpatialReference> CreateUnknownSpatialReference() { return WrapOgr(nullptr); }

}  // namespace dalk::host
