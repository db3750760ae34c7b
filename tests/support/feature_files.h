// Small feature files for the feature I/O tests, written with OGR in the test, and the
// reference reading of them by OGR directly: every vertex of every feature in file order.
#pragma once

#include <ogr_api.h>

#include <string>
#include <vector>

typedef void* GDALDriverH;  // as gdal.h declares it; gdal.h itself clashes with the COM types

namespace dalk::test {

struct FeatureField {
    std::string name;
    OGRFieldType type;
};

// One feature: its geometry as WKT (empty for a feature without a shape) and its field
// values as text in field order (empty text leaves the field null).
struct FeatureRow {
    std::string wkt;
    std::vector<std::string> values;
};

// The vector driver that serves files of `extension` ("shp"), null when none does.
GDALDriverH DriverServing(const char* extension);

// Writes a shapefile (path ends in ".shp"); epsg 0 writes no spatial reference. False with
// GDAL's reason in `reason` when any step fails.
bool WriteFeatureFile(const std::string& path, OGRwkbGeometryType type, const std::vector<FeatureField>& fields,
                      const std::vector<FeatureRow>& rows, int epsg, std::string* reason = nullptr);

struct Vertex {
    double x, y, z, m;
};
// Each feature's vertices (all parts in order), read by OGR; reprojected to `toEpsg` when
// it is not 0.
std::vector<std::vector<Vertex>> ReadVertices(const std::string& path, int toEpsg = 0);
// Each feature's part vertex counts.
std::vector<std::vector<int>> ReadPartCounts(const std::string& path);

}  // namespace dalk::test
