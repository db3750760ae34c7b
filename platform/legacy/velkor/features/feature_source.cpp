/*
 * Opens feature classes through OGR and walks their features. FeatureSource::Open hands symbol
 * names to OpenSymbol and opens file names as read-only datasets; either way the source ends up
 * with a dataset, its layer and a kind, on which the other methods work alike. GDAL's last-error
 * state is part of the control flow: QuietOgr silences and clears it, and ForEach tests it after
 * each read.
 */
#include "platform/legacy/velkor/features/feature_source.h"

#include "platform/legacy/dravis/direct_layer.h"

#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal.h>
#include <ogr_srs_api.h>

#include <mutex>

namespace dalk::features {
namespace {

void EnsureRegistered() {
    static std::once_flag once;
    std::call_once(once, [] { GDALAllRegister(); });
}

}  // namespace

// The quiet handler stops the printing, but GDAL still records the last error for later queries.
// Handlers form a stack per thread, so guards may be nested, and each must end on the thread that
// made it.
QuietOgr::QuietOgr() {
    CPLPushErrorHandler(CPLQuietErrorHandler);
    CPLErrorReset();
}
QuietOgr::~QuietOgr() { CPLPopErrorHandler(); }

GeometryKind KindOf(OGRwkbGeometryType type) {
    // wkbFlatten drops the Z and M variants, so wkbPoint25D counts as Point; collections, curves
    // and unknown types fall to Other.
    switch (wkbFlatten(type)) {
    case wkbPoint: case wkbMultiPoint: return GeometryKind::Point;
    case wkbLineString: case wkbMultiLineString: return GeometryKind::Line;
    case wkbPolygon: case wkbMultiPolygon: return GeometryKind::Polygon;
    default: return GeometryKind::Other;
    }
}

GDALDriverH VectorDriverFor(const std::string& extension) {
    EnsureRegistered();
    for (int index = 0; index < GDALGetDriverCount(); ++index) {
        GDALDriverH driver = GDALGetDriver(index);
        const char* extensions = GDALGetMetadataItem(driver, GDAL_DMD_EXTENSIONS, nullptr);
        if (!extensions || !GDALGetMetadataItem(driver, GDAL_DCAP_VECTOR, nullptr) ||
            !GDALGetMetadataItem(driver, GDAL_DCAP_CREATE, nullptr))
            continue;
        char** list = CSLTokenizeString(extensions);
        // The metadata is a space-separated list compared word by word without regard to case, so
        // "shp" does not match an entry "shp.zip". The first driver registered for the extension
        // wins.
        const bool serves = CSLFindString(list, extension.c_str()) >= 0;
        CSLDestroy(list);
        if (serves) return driver;
    }
    return nullptr;
}

std::unique_ptr<FeatureSource> FeatureSource::Open(const std::string& name, std::string& reason) {
    EnsureRegistered();
    if (IsSymbolName(name)) return OpenSymbol(name, reason);
    const dravis::LayerName layer = dravis::ParseLayerName(name);
    if (layer.kind != dravis::LayerName::Kind::File) {
        reason = "not a feature class";
        return nullptr;
    }
    QuietOgr quiet;
    std::unique_ptr<FeatureSource> source(new FeatureSource);
    source->m_path = layer.key;
    source->m_dataset = GDALOpenEx(layer.key.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
    if (!source->m_dataset) {
        reason = dravis::GdalReason("cannot open the feature class");
        return nullptr;
    }
    // The dataset owns the layer, so m_layer is not freed on its own and stays valid until the
    // destructor closes the dataset.
    if (GDALDatasetGetLayerCount(source->m_dataset) < 1 || !(source->m_layer = GDALDatasetGetLayer(source->m_dataset, 0))) {
        reason = "no feature class in " + layer.key;
        return nullptr;
    }
    source->m_kind = KindOf(OGR_L_GetGeomType(source->m_layer));
    return source;
}

FeatureSource::~FeatureSource() {
    if (m_dataset) GDALClose(m_dataset);
}

int FeatureSource::FieldIndex(const std::string& name) const {
    return OGR_FD_GetFieldIndex(OGR_L_GetLayerDefn(m_layer), name.c_str());
}

// The index must be a valid one: rule out the -1 of FieldIndex before calling this.
OGRFieldType FeatureSource::FieldType(int index) const {
    return OGR_Fld_GetType(OGR_FD_GetFieldDefn(OGR_L_GetLayerDefn(m_layer), index));
}

bool FeatureSource::Extent(double box[4], std::string& reason) const {
    QuietOgr quiet;
    OGREnvelope envelope;
    if (OGR_L_GetFeatureCount(m_layer, TRUE) == 0) {
        reason = "the feature class is empty";
        return false;
    }
    if (OGR_L_GetExtent(m_layer, &envelope, TRUE) != OGRERR_NONE) {
        reason = dravis::GdalReason("no extent");
        return false;
    }
    box[0] = envelope.MinX;
    box[1] = envelope.MinY;
    box[2] = envelope.MaxX;
    box[3] = envelope.MaxY;
    return true;
}

std::string FeatureSource::Wkt() const {
    OGRSpatialReferenceH srs = OGR_L_GetSpatialRef(m_layer);
    if (!srs) return {};
    char* text = nullptr;
    std::string wkt;
    if (OSRExportToWkt(srs, &text) == OGRERR_NONE && text) wkt = text;
    // OSRExportToWkt allocates the text, and CPLFree accepts null if it did not. The reference
    // itself is borrowed from the layer and is not released here.
    CPLFree(text);
    return wkt;
}

// Each call restarts at the first feature, so fn must not start another pass over the same source.
// The feature handle is valid only during fn, and a stop asked for by fn also returns true.
bool FeatureSource::ForEach(const std::function<bool(OGRFeatureH)>& fn, std::string& reason) {
    QuietOgr quiet;
    OGR_L_ResetReading(m_layer);
    for (;;) {
        // Cleared before each read, so an error that fn left behind is not taken for a failed
        // read.
        CPLErrorReset();
        OGRFeatureH feature = OGR_L_GetNextFeature(m_layer);
        if (!feature) {
            // The end of the layer and a feature that cannot be read look alike; only an
            // error tells them apart.
            if (CPLGetLastErrorType() >= CE_Failure) {
                reason = dravis::GdalReason("a feature cannot be read");
                return false;
            }
            return true;
        }
        // OGR hands out a feature it could only read in part (a record cut short) with its
        // error set and the geometry missing.
        if (CPLGetLastErrorType() >= CE_Failure) {
            OGR_F_Destroy(feature);
            reason = dravis::GdalReason("a feature cannot be read");
            return false;
        }
        bool more = false;
        // The feature is a plain C handle, so without this catch an exception from fn would leak
        // it.
        try {
            more = fn(feature);
        } catch (...) {
            OGR_F_Destroy(feature);
            throw;
        }
        OGR_F_Destroy(feature);
        if (!more) return true;
    }
}

}  // namespace dalk::features
