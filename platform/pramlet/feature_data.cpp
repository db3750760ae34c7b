/*
 * Reports how feature classes are stored and unpacks shapes into plain arrays. Questions about a
 * stored layer go through LayerOf, which leads from a host object to its GDAL layer and dataset;
 * an object without one gives 0, or an error where the function returns an HRESULT. Shapes are
 * gathered in vectors first and copied into malloc buffers at the end, so a refused shape never
 * reaches the allocation.
 */
#include "platform/pramlet/feature_data.h"

#include "platform/host/table/table_impl.h"
#include "platform/pramlet/geoutil_frames.h"
#include "platform/pramlet/pramlet.h"

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using dalk::host::table::LayerOf;

// Accepts the attribute table as well as the geometry file, in either case: "ROADS.SHP" and
// "roads.dbf" both match. The length check keeps the unsigned subtraction from wrapping around.
bool EndsWithShp(const std::string& path) {
    if (path.size() < 4) return false;
    std::string tail = path.substr(path.size() - 4);
    // The cast matters because tolower is undefined for negative values other than EOF, and
    // non-ASCII bytes are negative where char is signed.
    for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".shp" || tail == ".dbf";
}

// For a dataset opened from a file, the GDAL description is the name it was opened with. An empty
// result means there is no dataset to ask.
std::string DatasetPath(IUnknown* dataset) {
    auto layer = LayerOf(dataset);
    if (!layer || !layer->dataset || !layer->dataset->gdal) return {};
    return layer->dataset->gdal->GetDescription();
}

}  // namespace

int GEOUTIL_IsShapeFile(IUnknown* dataset) {
    auto layer = LayerOf(dataset);
    if (!layer || layer->kind != dalk::host::table::StoreKind::Folder) return 0;
    return EndsWithShp(DatasetPath(dataset)) ? 1 : 0;
}

HRESULT GEOUTIL_IsShapefileFCIntegerField(IUnknown* featureClass, const std::wstring& fieldName, int* isInteger) {
    if (!isInteger) return E_POINTER;
    *isInteger = 0;
    auto layer = LayerOf(featureClass);
    if (!layer || !layer->layer) return E_INVALIDARG;
    OGRFeatureDefn* defn = layer->layer->GetLayerDefn();
    const int index = defn->GetFieldIndex(dalk::host::detail::ToUtf8(fieldName).c_str());
    // An unknown field is not an error: the answer stays 0 with S_OK.
    if (index < 0) return S_OK;
    const OGRFieldType type = defn->GetFieldDefn(index)->GetType();
    *isInteger = type == OFTInteger || type == OFTInteger64;
    return S_OK;
}

// Decides by the field's geometry type. The flag is set before the table is queried, so it holds
// the answer even when that query fails.
HRESULT GRID_IsShapeField(IFeatureClass* featureClass, IField* field, ITable** table, int* isShape) {
    if (!featureClass || !field || !table || !isShape) return E_POINTER;
    *table = nullptr;
    *isShape = 0;
    LONG type = 0;
    HRESULT hr = field->get_Type(&type);
    if (FAILED(hr)) return hr;
    *isShape = type == dalkFieldTypeGeometry;
    return QueryTo(featureClass, table);
}

// Looks at the geometry type declared for the layer, not at single features.
int GRID_FeatureClassHasZorM(IUnknown* featureClass) {
    auto layer = LayerOf(featureClass);
    if (!layer || !layer->layer) return 0;
    const OGRwkbGeometryType type = layer->layer->GetGeomType();
    return (wkbHasZ(type) || wkbHasM(type)) ? 1 : 0;
}

int GEOUTIL_IsSpatialRefCompatiable(ISpatialReference* a, ISpatialReference* b) {
    if (!GEOUTIL_IsValidSpatialReference(a) || !GEOUTIL_IsValidSpatialReference(b)) return 1;
    return GEOUTIL_IsSameSpatialReference(a, b) ? 1 : 0;
}

HRESULT GEOUTIL_GetFeatureClassPath(IUnknown* featureClass, std::wstring& path) {
    path.clear();
    const std::string narrow = DatasetPath(featureClass);
    if (narrow.empty()) return E_FAIL;
    path = dalk::host::detail::FromUtf8(narrow);
    return S_OK;
}

// Tabs and line breaks fail as control characters, and a multi-byte UTF-8 character fails on its
// first byte. Empty text passes.
int GEOUTIL_IsStringValidLanguageForGridEngine(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c > 0x7E) return 0;
    return 1;
}

HRESULT GRID_GetPartsAndPoints(IGeometry* shape, std::string& typeName, int32_t* partCount, int32_t** parts,
                               int32_t* pointCount, double** xy, double** zm) {
    if (!partCount || !parts || !pointCount || !xy || !zm) return E_POINTER;
    *partCount = *pointCount = 0;
    *parts = nullptr;
    *xy = *zm = nullptr;
    const OGRGeometry* geometry = dalk::host::table::OgrGeometryOf(shape);
    if (!geometry || geometry->IsEmpty()) return E_FAIL;
    std::vector<int32_t> starts;
    std::vector<double> coords, values;
    // Each point has one extra value: M when the shape has M but no Z, and Z otherwise. A shape
    // with both gives Z, and a plain 2D shape gives 0.
    const bool measured = geometry->IsMeasured() && !geometry->Is3D();
    auto addCurve = [&](const OGRSimpleCurve* curve) {
        // Part starts count points, not doubles. One value is stored per point, so values.size()
        // is the next point's index: rings of 5 and 4 points start at 0 and 5, and the second
        // ring's first x is at xy[10].
        starts.push_back(static_cast<int32_t>(values.size()));
        for (int i = 0; i < curve->getNumPoints(); ++i) {
            coords.push_back(curve->getX(i));
            coords.push_back(curve->getY(i));
            values.push_back(measured ? curve->getM(i) : curve->getZ(i));
        }
    };
    auto addPoint = [&](const OGRPoint* point) {
        coords.push_back(point->getX());
        coords.push_back(point->getY());
        values.push_back(measured ? point->getM() : point->getZ());
    };
    // Flattening drops the Z and M flags, so one case serves every dimension variant. Curve types
    // and collections fall to the default.
    switch (wkbFlatten(geometry->getGeometryType())) {
        case wkbPoint:
            typeName = "POINT";
            starts.push_back(0);
            addPoint(geometry->toPoint());
            break;
        case wkbMultiPoint:
            typeName = "MULTIPOINT";
            // All points form a single part, however many there are.
            starts.push_back(0);
            for (const OGRGeometry* part : *geometry->toMultiPoint()) addPoint(part->toPoint());
            break;
        case wkbLineString:
            typeName = "POLYLINE";
            addCurve(geometry->toLineString());
            break;
        case wkbMultiLineString:
            typeName = "POLYLINE";
            for (const OGRGeometry* part : *geometry->toMultiLineString()) addCurve(part->toLineString());
            break;
        case wkbPolygon:
            typeName = "POLYGON";
            for (const OGRLinearRing* ring : *geometry->toPolygon()) addCurve(ring);
            break;
        case wkbMultiPolygon:
            typeName = "POLYGON";
            // The rings of all polygons run on in one list; the output does not mark where one
            // polygon ends and the next begins.
            for (const OGRPolygon* polygon : *geometry->toMultiPolygon())
                for (const OGRLinearRing* ring : *polygon) addCurve(ring);
            break;
        default:
            return E_FAIL;
    }
    // Half the int32 maximum is the limit because xy holds two doubles per point, and that length
    // should fit in an int32 as well.
    if (values.empty() || values.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max() / 2)) return E_FAIL;
    auto copy = [](const auto& source, auto** target) {
        using T = std::remove_reference_t<decltype(source[0])>;
        *target = static_cast<std::remove_const_t<T>*>(std::malloc(source.size() * sizeof(T)));
        if (*target) std::memcpy(*target, source.data(), source.size() * sizeof(T));
        return *target != nullptr;
    };
    // The chain stops at the first failed allocation, which leaves the later pointers null. Since
    // free accepts null, all three can be released whichever one failed.
    if (!copy(starts, parts) || !copy(coords, xy) || !copy(values, zm)) {
        std::free(*parts);
        std::free(*xy);
        std::free(*zm);
        *parts = nullptr;
        *xy = *zm = nullptr;
        return E_OUTOFMEMORY;
    }
    *partCount = static_cast<int32_t>(starts.size());
    *pointCount = static_cast<int32_t>(values.size());
    return S_OK;
}
