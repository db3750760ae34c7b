/*
 * Writes shapefiles from WKT and text values, and reads their geometry back through OGR's C
 * interface. The readers share EachFeature, which walks the first layer of a file, and Collect,
 * which breaks a geometry into its simple parts. A feature without a shape still adds an empty
 * entry, so a result's index is the feature's position in the file.
 */
#include "tests/support/feature_files.h"

#include <cpl_error.h>
#include <gdal.h>
#include <ogr_srs_api.h>

#include <filesystem>
#include <functional>

namespace dalk::test {

// Drivers are tried in registration order and the first match wins. The vector check passes over a
// raster driver that claims the same extension, and a driver that declares no extension is
// skipped.
GDALDriverH DriverServing(const char* extension) {
    GDALAllRegister();
    for (int index = 0; index < GDALGetDriverCount(); ++index) {
        GDALDriverH driver = GDALGetDriver(index);
        const char* own = GDALGetMetadataItem(driver, GDAL_DMD_EXTENSION, nullptr);
        if (own && std::string(own) == extension && GDALGetMetadataItem(driver, GDAL_DCAP_VECTOR, nullptr))
            return driver;
    }
    return nullptr;
}

namespace {

// Recurses depth first until a geometry has no children, so polygons arrive ring by ring. An empty
// polygon has no children either and is passed on itself, with a point count of 0.
void Collect(OGRGeometryH geometry, const std::function<void(OGRGeometryH)>& onCurve) {
    const int parts = OGR_G_GetGeometryCount(geometry);
    if (parts == 0) {
        onCurve(geometry);
        return;
    }
    for (int part = 0; part < parts; ++part) Collect(OGR_G_GetGeometryRef(geometry, part), onCurve);
}

// The geometry handed to fn belongs to the feature and dies with it, so fn must copy what it
// keeps. A file that cannot be opened makes no calls, just like one with no features.
template <class Fn>
void EachFeature(const std::string& path, Fn&& fn) {
    GDALAllRegister();
    GDALDatasetH dataset = GDALOpenEx(path.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
    if (!dataset) return;
    OGRLayerH layer = GDALDatasetGetLayer(dataset, 0);
    OGR_L_ResetReading(layer);
    while (OGRFeatureH feature = OGR_L_GetNextFeature(layer)) {
        fn(OGR_F_GetGeometryRef(feature));
        OGR_F_Destroy(feature);
    }
    GDALClose(dataset);
}

}  // namespace

bool WriteFeatureFile(const std::string& path, OGRwkbGeometryType type, const std::vector<FeatureField>& fields,
                      const std::vector<FeatureRow>& rows, int epsg, std::string* reason) {
    auto fail = [&](const char* what) {
        if (reason) *reason = std::string(what) + ": " + CPLGetLastErrorMsg();
        return false;
    };
    GDALDriverH driver = DriverServing("shp");
    if (!driver) return fail("no shapefile driver");
    std::filesystem::remove(path);
    GDALDatasetH dataset = GDALCreate(driver, path.c_str(), 0, 0, 0, GDT_Unknown, nullptr);
    if (!dataset) return fail("create");
    OGRSpatialReferenceH srs = nullptr;
    if (epsg != 0) {
        srs = OSRNewSpatialReference(nullptr);
        OSRImportFromEPSG(srs, epsg);
        // Keeps x as longitude and y as latitude for systems such as EPSG:4326, whose official
        // order is latitude first.
        OSRSetAxisMappingStrategy(srs, OAMS_TRADITIONAL_GIS_ORDER);
    }
    OGRLayerH layer =
        GDALDatasetCreateLayer(dataset, std::filesystem::path(path).stem().c_str(), srs, type, nullptr);
    if (srs) OSRRelease(srs);
    bool ok = layer != nullptr;
    for (const FeatureField& field : fields) {
        OGRFieldDefnH definition = OGR_Fld_Create(field.name.c_str(), field.type);
        // Testing ok first skips the call when the layer is null or an earlier field failed, while
        // the definition is still destroyed.
        ok = ok && OGR_L_CreateField(layer, definition, TRUE) == OGRERR_NONE;
        OGR_Fld_Destroy(definition);
    }
    for (const FeatureRow& row : rows) {
        if (!ok) break;
        OGRFeatureH feature = OGR_F_Create(OGR_L_GetLayerDefn(layer));
        if (!row.wkt.empty()) {
            OGRGeometryH geometry = nullptr;
            // OGR advances this pointer past the text it has parsed, so it gets a local one and
            // the row stays as it was.
            char* text = const_cast<char*>(row.wkt.c_str());
            ok = OGR_G_CreateFromWkt(&text, nullptr, &geometry) == OGRERR_NONE;
            // The feature takes ownership of the geometry here, so it is not destroyed separately.
            if (ok) OGR_F_SetGeometryDirectly(feature, geometry);
        }
        for (size_t i = 0; i < row.values.size() && ok; ++i)
            if (!row.values[i].empty()) OGR_F_SetFieldString(feature, static_cast<int>(i), row.values[i].c_str());
        ok = ok && OGR_L_CreateFeature(layer, feature) == OGRERR_NONE;
        OGR_F_Destroy(feature);
    }
    if (!ok) {
        GDALClose(dataset);
        return fail("write");
    }
    // Closing flushes the file, and errors from that are picked up from GDAL's error state. The
    // reset keeps an older error from being taken for one of them; a warning still counts as
    // success.
    CPLErrorReset();
    GDALClose(dataset);
    return CPLGetLastErrorType() < CE_Failure || fail("close");
}

std::vector<std::vector<Vertex>> ReadVertices(const std::string& path, int toEpsg) {
    std::vector<std::vector<Vertex>> all;
    EachFeature(path, [&](OGRGeometryH geometry) {
        std::vector<Vertex> vertices;
        if (geometry) {
            // The transformation changes a geometry in place, so it works on a copy and leaves the
            // feature's own alone.
            OGRGeometryH copy = OGR_G_Clone(geometry);
            if (toEpsg != 0) {
                OGRSpatialReferenceH target = OSRNewSpatialReference(nullptr);
                OSRImportFromEPSG(target, toEpsg);
                OSRSetAxisMappingStrategy(target, OAMS_TRADITIONAL_GIS_ORDER);
                OGR_G_TransformTo(copy, target);
                OSRRelease(target);
            }
            Collect(copy, [&](OGRGeometryH curve) {
                for (int i = 0; i < OGR_G_GetPointCount(curve); ++i) {
                    double x = 0, y = 0, z = 0, m = 0;
                    OGR_G_GetPointZM(curve, i, &x, &y, &z, &m);
                    vertices.push_back({x, y, z, m});
                }
            });
            OGR_G_DestroyGeometry(copy);
        }
        all.push_back(std::move(vertices));
    });
    return all;
}

std::vector<std::vector<int>> ReadPartCounts(const std::string& path) {
    std::vector<std::vector<int>> all;
    EachFeature(path, [&](OGRGeometryH geometry) {
        std::vector<int> counts;
        // Rings count their closing point: a square with a triangular hole gives {5, 4}.
        if (geometry) Collect(geometry, [&](OGRGeometryH curve) { counts.push_back(OGR_G_GetPointCount(curve)); });
        all.push_back(std::move(counts));
    });
    return all;
}

}  // namespace dalk::test
