// Feature classes the engine reads: shapefile paths (and anything else OGR opens) through
// OGR, and library feature symbols ("__<id>") through the feature I/O call table: points
// by slots 1, 3 and 2, lines by slots 11, 17 and 12, the kind by slot 18, read once into an
// in-memory layer whose one field VALUE holds the symbol's value of each point or line.
// The slots serve no polygons: a polygon symbol is of kind Other. Every feature read is
// checked: a feature OGR cannot read fails the read with GDAL's reason instead of ending
// the layer early.
// Used by the feature functions (velkor/functions/features_*.cpp).
#pragma once

#include <gdal.h>
#include <ogr_api.h>

#include <functional>
#include <memory>
#include <string>

namespace dalk::features {

// The kind of geometry of a feature class, as the functions ask for it.
enum class GeometryKind { Point, Line, Polygon, Other };

GeometryKind KindOf(OGRwkbGeometryType type);

class FeatureSource {
public:
    // Opens the first layer of the named dataset (a relative name is taken against the engine
    // workspace); null with the reason when it does not exist or cannot be opened.
    static std::unique_ptr<FeatureSource> Open(const std::string& name, std::string& reason);
    ~FeatureSource();
    FeatureSource(const FeatureSource&) = delete;
    FeatureSource& operator=(const FeatureSource&) = delete;

    const std::string& Path() const { return m_path; }
    GeometryKind Kind() const { return m_kind; }
    OGRLayerH Layer() const { return m_layer; }
    // Field index by name without regard to case, or -1.
    int FieldIndex(const std::string& name) const;
    OGRFieldType FieldType(int index) const;
    // The layer's extent (xmin, ymin, xmax, ymax); false for an empty layer or on failure.
    bool Extent(double box[4], std::string& reason) const;
    std::string Wkt() const;
    // Every feature in order; fn returns false to stop. False with the reason when a
    // feature cannot be read.
    bool ForEach(const std::function<bool(OGRFeatureH)>& fn, std::string& reason);

    // True for the library's symbol-name form (the engine reads such names by slot).
    static bool IsSymbolName(const std::string& name);

private:
    FeatureSource() = default;
    static std::unique_ptr<FeatureSource> OpenSymbol(const std::string& name, std::string& reason);
    std::string m_path;
    GDALDatasetH m_dataset = nullptr;
    OGRLayerH m_layer = nullptr;
    GeometryKind m_kind = GeometryKind::Other;
};

// The vector driver that creates files of the extension ("shp", "csv"), or null.
GDALDriverH VectorDriverFor(const std::string& extension);

// GDAL's messages become failure texts; nothing is printed while one of these lives.
struct QuietOgr {
    QuietOgr();
    ~QuietOgr();
    QuietOgr(const QuietOgr&) = delete;
    QuietOgr& operator=(const QuietOgr&) = delete;
};

}  // namespace dalk::features
