// Shapes over OGR geometries: points, multipoints, polylines (always kept as a
// multi-line string, one line per path) and polygons (a polygon or multipolygon; its
// parts are its rings in order). Shapes are values: every hand-out is a copy.
#include "platform/host/table/table_impl.h"

#include "platform/com/variant.h"
#include "platform/host/geometry_impl.h"
#include "platform/host/host.h"

#include <cpl_error.h>
#include <ogr_geometry.h>
#include <ogr_spatialref.h>

#include <cmath>
#include <limits>

namespace dalk::host::table {

using detail::Guard;
using detail::Object;

LONG GeometryTypeOfOgr(int wkbType) {
    switch (wkbFlatten(static_cast<OGRwkbGeometryType>(wkbType))) {
    case wkbPoint: return dalkGeometryPoint;
    case wkbMultiPoint: return dalkGeometryMultipoint;
    case wkbLineString:
    case wkbMultiLineString: return dalkGeometryPolyline;
    case wkbPolygon:
    case wkbMultiPolygon: return dalkGeometryPolygon;
    default: return dalkGeometryNull;
    }
}

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::unique_ptr<OGRGeometry> EmptyOf(LONG type) {
    switch (type) {
    case dalkGeometryPoint: return std::make_unique<OGRPoint>();
    case dalkGeometryMultipoint: return std::make_unique<OGRMultiPoint>();
    case dalkGeometryPolyline: return std::make_unique<OGRMultiLineString>();
    case dalkGeometryPolygon: return std::make_unique<OGRPolygon>();
    default: return nullptr;
    }
}

// Brings a copy of an OGR geometry to the form this file keeps for `type`.
std::unique_ptr<OGRGeometry> Normalised(const OGRGeometry* source, LONG type) {
    if (!source) return EmptyOf(type);
    std::unique_ptr<OGRGeometry> copy(source->clone());
    if (type == dalkGeometryPolyline && wkbFlatten(copy->getGeometryType()) == wkbLineString)
        copy.reset(OGRGeometryFactory::forceToMultiLineString(copy.release()));
    return copy;
}

// The rings or paths of a shape, in order.
std::vector<OGRSimpleCurve*> Parts(OGRGeometry* geometry) {
    std::vector<OGRSimpleCurve*> parts;
    auto addPolygon = [&](OGRPolygon* polygon) {
        for (auto* ring : *polygon) parts.push_back(ring);
    };
    switch (wkbFlatten(geometry->getGeometryType())) {
    case wkbMultiLineString:
        for (auto* line : *geometry->toMultiLineString()) parts.push_back(line);
        break;
    case wkbLineString: parts.push_back(geometry->toLineString()); break;
    case wkbPolygon: addPolygon(geometry->toPolygon()); break;
    case wkbMultiPolygon:
        for (auto* polygon : *geometry->toMultiPolygon()) addPolygon(polygon);
        break;
    default: break;
    }
    return parts;
}

class Shape final : public Object<IPoint, IMultipoint, IPolyline, IPolygon, IPointCollection, IGeometryCollection,
                                  IArea, IZAware, IMAware, IShapeValidity, IClone> {
public:
    Shape(LONG type, std::unique_ptr<OGRGeometry> geometry, ComPtr<ISpatialReference> sr)
        : m_type(type), m_geometry(std::move(geometry)), m_sr(std::move(sr)) {}
    Shape() : Shape(dalkGeometryPoint, std::make_unique<OGRPoint>(), nullptr) {}

    const OGRGeometry* Geometry() const { return m_geometry.get(); }

    // IGeometry (one override serves every shape interface)
    HRESULT get_GeometryType(LONG* type) override { if (!type) return E_POINTER; *type = m_type; return S_OK; }
    HRESULT get_SpatialReference(ISpatialReference** sr) override { return detail::ReturnInterface(m_sr.Get(), sr); }
    HRESULT putref_SpatialReference(ISpatialReference* sr) override { m_sr = ComPtr<ISpatialReference>(sr); return S_OK; }
    HRESULT get_Dimension(LONG* dimension) override {
        if (!dimension) return E_POINTER;
        *dimension = m_type == dalkGeometryPolygon ? 2 : m_type == dalkGeometryPolyline ? 1 : 0;
        return S_OK;
    }
    HRESULT get_IsEmpty(VARIANT_BOOL* empty) override {
        if (!empty) return E_POINTER;
        *empty = m_geometry->IsEmpty() ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT SetEmpty() override {
        return Guard([&] {
            bool z = m_geometry->Is3D(), m = m_geometry->IsMeasured();
            m_geometry = EmptyOf(m_type);
            m_geometry->set3D(z);
            m_geometry->setMeasured(m);
            return S_OK;
        });
    }
    HRESULT QueryEnvelope(IEnvelope* envelope) override {
        if (!envelope) return E_POINTER;
        if (m_geometry->IsEmpty()) return envelope->SetEmpty();
        OGREnvelope e;
        m_geometry->getEnvelope(&e);
        envelope->putref_SpatialReference(m_sr.Get());
        return envelope->PutCoords(e.MinX, e.MinY, e.MaxX, e.MaxY);
    }
    HRESULT get_Envelope(IEnvelope** envelope) override {
        if (!envelope) return E_POINTER;
        return Guard([&] {
            ComPtr<IEnvelope> e = CreateEnvelope(0, 0, 0, 0, m_sr.Get());
            if (!e) return E_OUTOFMEMORY;
            HRESULT hr = QueryEnvelope(e.Get());
            if (FAILED(hr)) return hr;
            *envelope = e.Detach();
            return S_OK;
        });
    }
    HRESULT Project(ISpatialReference* target) override {
        if (!target) return E_POINTER;
        return Guard([&]() -> HRESULT {
            const OGRSpatialReference* from = OgrOf(m_sr.Get());
            const OGRSpatialReference* to = OgrOf(target);
            if (!from || !to) return E_FAIL;
            OGRSpatialReference source(*from), destination(*to);
            source.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
            destination.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
            std::unique_ptr<OGRCoordinateTransformation> transform(
                OGRCreateCoordinateTransformation(&source, &destination));
            if (!transform) return E_FAIL;
            std::unique_ptr<OGRGeometry> copy(m_geometry->clone());
            if (copy->transform(transform.get()) != OGRERR_NONE) return E_FAIL;
            m_geometry = std::move(copy);
            m_sr = ComPtr<ISpatialReference>(target);
            return S_OK;
        });
    }

    // IPoint
    HRESULT QueryCoords(double* x, double* y) override {
        if (!x || !y) return E_POINTER;
        OGRPoint* p = AsPoint();
        if (!p) return E_NOINTERFACE;
        if (p->IsEmpty()) { *x = *y = kNaN; return S_FALSE; }
        *x = p->getX();
        *y = p->getY();
        return S_OK;
    }
    HRESULT PutCoords(double x, double y) override {
        OGRPoint* p = AsPoint();
        if (!p) return E_NOINTERFACE;
        p->setX(x);
        p->setY(y);
        return S_OK;
    }
    HRESULT get_X(double* x) override { double y; return QueryCoords(x, &y); }
    HRESULT get_Y(double* y) override { double x; return QueryCoords(&x, y); }
    HRESULT put_X(double x) override { OGRPoint* p = AsPoint(); if (!p) return E_NOINTERFACE; p->setX(x); return S_OK; }
    HRESULT put_Y(double y) override { OGRPoint* p = AsPoint(); if (!p) return E_NOINTERFACE; p->setY(y); return S_OK; }
    HRESULT get_Z(double* z) override {
        if (!z) return E_POINTER;
        OGRPoint* p = AsPoint();
        if (!p) return E_NOINTERFACE;
        *z = p->Is3D() && !p->IsEmpty() ? p->getZ() : kNaN;
        return S_OK;
    }
    HRESULT put_Z(double z) override { OGRPoint* p = AsPoint(); if (!p) return E_NOINTERFACE; p->setZ(z); return S_OK; }
    HRESULT get_M(double* m) override {
        if (!m) return E_POINTER;
        OGRPoint* p = AsPoint();
        if (!p) return E_NOINTERFACE;
        *m = p->IsMeasured() && !p->IsEmpty() ? p->getM() : kNaN;
        return S_OK;
    }
    HRESULT put_M(double m) override { OGRPoint* p = AsPoint(); if (!p) return E_NOINTERFACE; p->setM(m); return S_OK; }

    // IPolyline, IPolygon
    HRESULT get_Length(double* length) override {
        if (!length) return E_POINTER;
        *length = 0.0;
        for (OGRSimpleCurve* part : Parts(m_geometry.get())) *length += part->get_Length();
        return S_OK;
    }
    HRESULT SimplifyNetwork() override {
        return Guard([&] {
            for (OGRSimpleCurve* part : Parts(m_geometry.get())) {
                std::vector<OGRPoint> kept;
                for (int i = 0; i < part->getNumPoints(); ++i) {
                    OGRPoint p;
                    part->getPoint(i, &p);
                    if (!kept.empty() && kept.back().getX() == p.getX() && kept.back().getY() == p.getY()) continue;
                    kept.push_back(p);
                }
                if (static_cast<int>(kept.size()) == part->getNumPoints()) continue;
                part->empty();
                for (OGRPoint& p : kept) part->addPoint(&p);
            }
            return S_OK;
        });
    }
    HRESULT get_ExteriorRingCount(LONG* count) override {
        if (!count) return E_POINTER;
        auto flat = wkbFlatten(m_geometry->getGeometryType());
        if (flat == wkbMultiPolygon) *count = m_geometry->toMultiPolygon()->getNumGeometries();
        else *count = m_geometry->IsEmpty() ? 0 : 1;
        return S_OK;
    }

    // IPointCollection
    HRESULT get_PointCount(LONG* count) override {
        if (!count) return E_POINTER;
        *count = static_cast<LONG>(AllPoints().size());
        return S_OK;
    }
    HRESULT get_Point(LONG index, IPoint** point) override {
        if (!point) return E_POINTER;
        *point = nullptr;
        return Guard([&]() -> HRESULT {
            OGRPoint p;
            if (!PointAt(index, p)) return E_INVALIDARG;
            ComPtr<IGeometry> shape = WrapGeometry(&p, dalkGeometryPoint, m_sr.Get());
            return QueryTo(shape.Get(), point);
        });
    }
    HRESULT QueryPoint(LONG index, IPoint* point) override {
        if (!point) return E_POINTER;
        OGRPoint p;
        if (!PointAt(index, p)) return E_INVALIDARG;
        HRESULT hr = point->PutCoords(p.getX(), p.getY());
        if (SUCCEEDED(hr) && p.Is3D()) point->put_Z(p.getZ());
        if (SUCCEEDED(hr) && p.IsMeasured()) point->put_M(p.getM());
        return hr;
    }
    HRESULT AddPoint(IPoint* point, VARIANT* before, VARIANT* after) override {
        if (!point) return E_POINTER;
        if (!IsOmitted(before) || !IsOmitted(after)) return E_NOTIMPL;
        double x = 0, y = 0, z = kNaN, m = kNaN;
        if (point->QueryCoords(&x, &y) != S_OK) return E_INVALIDARG;
        point->get_Z(&z);
        point->get_M(&m);
        return Guard([&] { return Append(x, y, z, m); });
    }
    HRESULT UpdatePoint(LONG index, IPoint* point) override {
        if (!point) return E_POINTER;
        double x = 0, y = 0;
        if (point->QueryCoords(&x, &y) != S_OK) return E_INVALIDARG;
        auto all = AllPoints();
        if (index < 0 || static_cast<size_t>(index) >= all.size()) return E_INVALIDARG;
        auto [curve, vertex] = all[static_cast<size_t>(index)];
        if (curve) curve->setPoint(vertex, x, y);
        else m_geometry->toMultiPoint()->getGeometryRef(vertex)->setX(x), m_geometry->toMultiPoint()->getGeometryRef(vertex)->setY(y);
        return S_OK;
    }
    HRESULT AddWKSPoints(LONG count, const WKSPoint* points) override {
        if (count < 0) return E_INVALIDARG;
        if (count > 0 && !points) return E_POINTER;
        return Guard([&] {
            for (LONG i = 0; i < count; ++i) {
                HRESULT hr = Append(points[i].X, points[i].Y, kNaN, kNaN);
                if (FAILED(hr)) return hr;
            }
            return S_OK;
        });
    }
    HRESULT QueryWKSPoints(LONG index, LONG count, WKSPoint* points) override {
        if (count > 0 && !points) return E_POINTER;
        if (count <= 0) return S_OK;
        // The vertex list once for the whole run (a lookup per vertex would be quadratic).
        return Guard([&]() -> HRESULT {
            const auto all = AllPoints();
            if (index < 0 || static_cast<size_t>(index) + static_cast<size_t>(count) > all.size()) return E_INVALIDARG;
            for (LONG i = 0; i < count; ++i) {
                OGRPoint p;
                PointOf(all[static_cast<size_t>(index + i)], p);
                points[i] = {p.getX(), p.getY()};
            }
            return S_OK;
        });
    }

    // IGeometryCollection
    HRESULT get_GeometryCount(LONG* count) override {
        if (!count) return E_POINTER;
        if (m_type == dalkGeometryMultipoint) *count = m_geometry->toMultiPoint()->getNumGeometries();
        else if (m_type == dalkGeometryPoint) *count = m_geometry->IsEmpty() ? 0 : 1;
        else *count = static_cast<LONG>(Parts(m_geometry.get()).size());
        return S_OK;
    }
    HRESULT get_Geometry(LONG index, IGeometry** part) override {
        if (!part) return E_POINTER;
        *part = nullptr;
        return Guard([&]() -> HRESULT {
            if (m_type == dalkGeometryMultipoint) {
                auto* multi = m_geometry->toMultiPoint();
                if (index < 0 || index >= multi->getNumGeometries()) return E_INVALIDARG;
                *part = WrapGeometry(multi->getGeometryRef(index), dalkGeometryPoint, m_sr.Get()).Detach();
                return S_OK;
            }
            auto parts = Parts(m_geometry.get());
            if (index < 0 || static_cast<size_t>(index) >= parts.size()) return E_INVALIDARG;
            OGRSimpleCurve* curve = parts[static_cast<size_t>(index)];
            if (m_type == dalkGeometryPolygon) {
                OGRPolygon polygon;
                polygon.addRing(curve);
                *part = WrapGeometry(&polygon, dalkGeometryPolygon, m_sr.Get()).Detach();
            } else {
                OGRLineString line(*curve->toLineString());
                *part = WrapGeometry(&line, dalkGeometryPolyline, m_sr.Get()).Detach();
            }
            return S_OK;
        });
    }
    HRESULT AddGeometry(IGeometry* part, VARIANT* before, VARIANT* after) override {
        if (!part) return E_POINTER;
        if (!IsOmitted(before) || !IsOmitted(after)) return E_NOTIMPL;
        const OGRGeometry* source = OgrGeometryOf(part);
        if (!source) return E_INVALIDARG;
        return Guard([&]() -> HRESULT {
            LONG partType = GeometryTypeOfOgr(source->getGeometryType());
            if (m_type == dalkGeometryMultipoint && partType == dalkGeometryPoint) {
                m_geometry->toMultiPoint()->addGeometry(source);
                return S_OK;
            }
            if (partType != m_type) return E_INVALIDARG;
            if (m_type == dalkGeometryPolyline) {
                for (OGRSimpleCurve* curve : Parts(const_cast<OGRGeometry*>(source)))
                    m_geometry->toMultiLineString()->addGeometry(curve);
                return S_OK;
            }
            if (m_type == dalkGeometryPolygon) {
                auto multi = std::make_unique<OGRMultiPolygon>();
                auto addAll = [&](const OGRGeometry* g) {
                    if (g->IsEmpty()) return;
                    if (wkbFlatten(g->getGeometryType()) == wkbPolygon) multi->addGeometry(g);
                    else for (const auto* p : *g->toMultiPolygon()) multi->addGeometry(p);
                };
                addAll(m_geometry.get());
                addAll(source);
                if (multi->getNumGeometries() == 1) m_geometry.reset(multi->getGeometryRef(0)->clone());
                else m_geometry = std::move(multi);
                return S_OK;
            }
            return E_INVALIDARG;
        });
    }

    // IArea
    HRESULT get_Area(double* area) override {
        if (!area) return E_POINTER;
        auto flat = wkbFlatten(m_geometry->getGeometryType());
        *area = flat == wkbPolygon ? m_geometry->toPolygon()->get_Area()
              : flat == wkbMultiPolygon ? m_geometry->toMultiPolygon()->get_Area()
              : 0.0;
        return S_OK;
    }

    // IZAware, IMAware
    HRESULT get_ZAware(VARIANT_BOOL* aware) override { return Bool(aware, m_geometry->Is3D()); }
    HRESULT put_ZAware(VARIANT_BOOL aware) override { m_geometry->set3D(aware != VARIANT_FALSE); return S_OK; }
    HRESULT get_ZSimple(VARIANT_BOOL* simple) override { return Bool(simple, !HasNaN(true)); }
    HRESULT get_MAware(VARIANT_BOOL* aware) override { return Bool(aware, m_geometry->IsMeasured()); }
    HRESULT put_MAware(VARIANT_BOOL aware) override { m_geometry->setMeasured(aware != VARIANT_FALSE); return S_OK; }
    HRESULT get_MSimple(VARIANT_BOOL* simple) override { return Bool(simple, !HasNaN(false)); }

    // IShapeValidity
    HRESULT get_IsValid(VARIANT_BOOL* valid) override {
        if (!valid) return E_POINTER;
        return Guard([&] {
            bool ok = !m_geometry->IsEmpty();
            if (ok && OGRGeometryFactory::haveGEOS()) {
                CPLPushErrorHandler(CPLQuietErrorHandler);  // GEOS reports why; the answer is enough
                ok = m_geometry->IsValid() != FALSE;
                CPLPopErrorHandler();
            } else if (ok) {
                for (OGRSimpleCurve* part : Parts(m_geometry.get())) {
                    int needed = m_type == dalkGeometryPolygon ? 4 : 2;
                    if (part->getNumPoints() < needed) ok = false;
                    if (m_type == dalkGeometryPolygon && !part->get_IsClosed()) ok = false;
                }
            }
            *valid = ok ? VARIANT_TRUE : VARIANT_FALSE;
            return S_OK;
        });
    }

    // IClone
    HRESULT Clone(IClone** copy) override {
        if (!copy) return E_POINTER;
        return Guard([&] {
            *copy = new Shape(m_type, std::unique_ptr<OGRGeometry>(m_geometry->clone()), m_sr);
            return S_OK;
        });
    }
    HRESULT Assign(IClone* source) override {
        auto* other = dynamic_cast<Shape*>(source);
        if (!other || other->m_type != m_type) return E_INVALIDARG;
        return Guard([&] {
            m_geometry.reset(other->m_geometry->clone());
            m_sr = other->m_sr;
            return S_OK;
        });
    }
    HRESULT IsEqual(IClone* other, VARIANT_BOOL* equal) override {
        if (!equal) return E_POINTER;
        auto* shape = dynamic_cast<Shape*>(other);
        return Guard([&] {
            bool same = shape && shape->m_type == m_type && shape->m_geometry->Equals(m_geometry.get());
            // Shapes that cover the same points are equal, whatever their vertex order.
            if (shape && !same && shape->m_type == m_type && OGRGeometryFactory::haveGEOS()) {
                CPLPushErrorHandler(CPLQuietErrorHandler);
                std::unique_ptr<OGRGeometry> difference(m_geometry->SymDifference(shape->m_geometry.get()));
                CPLPopErrorHandler();
                same = difference && difference->IsEmpty();
            }
            *equal = same ? VARIANT_TRUE : VARIANT_FALSE;
            return S_OK;
        });
    }

protected:
    void* FindInterface(REFIID riid) override {
        const bool point = m_type == dalkGeometryPoint;
        const bool multipoint = m_type == dalkGeometryMultipoint;
        const bool line = m_type == dalkGeometryPolyline;
        const bool polygon = m_type == dalkGeometryPolygon;
        if (riid == uuidof<IUnknown>() || riid == uuidof<IGeometry>()) {
            if (point) return As<IGeometry, IPoint>();
            if (multipoint) return As<IGeometry, IMultipoint>();
            if (line) return As<IGeometry, IPolyline>();
            return As<IGeometry, IPolygon>();
        }
        if ((riid == uuidof<IPoint>() && !point) || (riid == uuidof<IMultipoint>() && !multipoint) ||
            (riid == uuidof<IPolyline>() && !line) || (riid == uuidof<IPolygon>() && !polygon) ||
            (riid == uuidof<IPointCollection>() && point) || (riid == uuidof<IGeometryCollection>() && point) ||
            (riid == uuidof<IArea>() && !polygon))
            return nullptr;
        return Object::FindInterface(riid);
    }

private:
    static bool IsOmitted(const VARIANT* v) { return !v || v->vt == VT_EMPTY || dalk::IsMissingArgument(*v); }
    static HRESULT Bool(VARIANT_BOOL* out, bool v) { if (!out) return E_POINTER; *out = v ? VARIANT_TRUE : VARIANT_FALSE; return S_OK; }

    OGRPoint* AsPoint() { return m_type == dalkGeometryPoint ? m_geometry->toPoint() : nullptr; }

    // (curve, vertex) for each vertex; a null curve means a multipoint member.
    std::vector<std::pair<OGRSimpleCurve*, int>> AllPoints() {
        std::vector<std::pair<OGRSimpleCurve*, int>> all;
        if (m_type == dalkGeometryMultipoint) {
            for (int i = 0; i < m_geometry->toMultiPoint()->getNumGeometries(); ++i) all.emplace_back(nullptr, i);
        } else if (m_type == dalkGeometryPoint) {
            if (!m_geometry->IsEmpty()) all.emplace_back(nullptr, -1);
        } else {
            for (OGRSimpleCurve* part : Parts(m_geometry.get()))
                for (int i = 0; i < part->getNumPoints(); ++i) all.emplace_back(part, i);
        }
        return all;
    }
    void PointOf(const std::pair<OGRSimpleCurve*, int>& at, OGRPoint& point) {
        auto [curve, vertex] = at;
        if (curve) curve->getPoint(vertex, &point);
        else if (vertex < 0) point = *m_geometry->toPoint();
        else point = *m_geometry->toMultiPoint()->getGeometryRef(vertex);
    }
    bool PointAt(LONG index, OGRPoint& point) {
        auto all = AllPoints();
        if (index < 0 || static_cast<size_t>(index) >= all.size()) return false;
        PointOf(all[static_cast<size_t>(index)], point);
        return true;
    }
    HRESULT Append(double x, double y, double z, double m) {
        OGRPoint p(x, y);
        if (m_geometry->Is3D()) p.setZ(std::isnan(z) ? 0.0 : z);
        if (m_geometry->IsMeasured()) p.setM(std::isnan(m) ? 0.0 : m);
        switch (m_type) {
        case dalkGeometryPoint: *m_geometry->toPoint() = p; return S_OK;
        case dalkGeometryMultipoint: m_geometry->toMultiPoint()->addGeometry(&p); return S_OK;
        case dalkGeometryPolyline: {
            auto* multi = m_geometry->toMultiLineString();
            if (multi->getNumGeometries() == 0) multi->addGeometryDirectly(new OGRLineString());
            multi->getGeometryRef(multi->getNumGeometries() - 1)->addPoint(&p);
            return S_OK;
        }
        case dalkGeometryPolygon: {
            auto parts = Parts(m_geometry.get());
            if (parts.empty()) {
                if (wkbFlatten(m_geometry->getGeometryType()) != wkbPolygon) return E_FAIL;
                m_geometry->toPolygon()->addRingDirectly(new OGRLinearRing());
                parts = Parts(m_geometry.get());
            }
            parts.back()->addPoint(&p);
            return S_OK;
        }
        default: return E_FAIL;
        }
    }
    bool HasNaN(bool z) {
        for (auto [curve, vertex] : AllPoints()) {
            OGRPoint p;
            if (curve) curve->getPoint(vertex, &p);
            else if (vertex < 0) p = *m_geometry->toPoint();
            else p = *m_geometry->toMultiPoint()->getGeometryRef(vertex);
            if (z ? (p.Is3D() && std::isnan(p.getZ())) : (p.IsMeasured() && std::isnan(p.getM()))) return true;
        }
        return false;
    }

    LONG m_type;
    std::unique_ptr<OGRGeometry> m_geometry;
    ComPtr<ISpatialReference> m_sr;
};

}  // namespace

ComPtr<IGeometry> WrapGeometry(const OGRGeometry* geometry, LONG type, ISpatialReference* sr) {
    // A store may hold a geometry of another kind than its layer says: the shape follows
    // the geometry, and kinds the host has no shape for (collections, curves) give none.
    if (geometry) type = GeometryTypeOfOgr(geometry->getGeometryType());
    std::unique_ptr<OGRGeometry> copy = Normalised(geometry, type);
    if (!copy) return nullptr;
    auto* shape = new Shape(type, std::move(copy), ComPtr<ISpatialReference>(sr));
    ComPtr<IGeometry> out;
    shape->QueryInterface(uuidof<IGeometry>(), out.AsVoid());
    shape->Release();
    return out;
}

const OGRGeometry* OgrGeometryOf(IGeometry* shape) {
    auto* ours = dynamic_cast<Shape*>(shape);
    return ours ? ours->Geometry() : nullptr;
}

HRESULT CreateShapeObject(LONG type, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    return Guard([&] {
        ComPtr<IGeometry> shape = WrapGeometry(nullptr, type, nullptr);
        if (!shape) return E_INVALIDARG;
        return shape->QueryInterface(riid, ppv);
    });
}

HRESULT CreateShapeFromWkt(const std::string& wkt, ISpatialReference* sr, IGeometry** shape) {
    if (!shape) return E_POINTER;
    *shape = nullptr;
    return Guard([&]() -> HRESULT {
        OGRGeometry* parsed = nullptr;
        if (OGRGeometryFactory::createFromWkt(wkt.c_str(), nullptr, &parsed) != OGRERR_NONE || !parsed)
            return E_INVALIDARG;
        std::unique_ptr<OGRGeometry> owner(parsed);
        LONG type = GeometryTypeOfOgr(owner->getGeometryType());
        if (type == dalkGeometryNull) return E_INVALIDARG;
        *shape = WrapGeometry(owner.get(), type, sr).Detach();
        return *shape ? S_OK : E_FAIL;
    });
}

std::string ShapeToWkt(IGeometry* shape) {
    const OGRGeometry* geometry = OgrGeometryOf(shape);
    if (!geometry) return {};
    OGRWktOptions options;
    options.variant = wkbVariantIso;
    return geometry->exportToWkt(options, nullptr);
}

}  // namespace dalk::host::table
