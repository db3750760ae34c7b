// The engine's own shape-file queries: existence with the source kind, and the vertex count
// of one record. A name without an extension is tried with ".shp" as well.
#include "platform/legacy/velkor/features/feature_source.h"
#include "platform/legacy/velkor/velkor.h"

#include <string>

namespace {

std::unique_ptr<dalk::features::FeatureSource> OpenShapeFile(const char* name) {
    // The library's symbols are no shape files of the engine's (and asking the library
    // about them would come back here).
    if (!name || !*name || dalk::features::FeatureSource::IsSymbolName(name)) return nullptr;
    std::string reason;
    const std::string path(name);
    if (auto source = dalk::features::FeatureSource::Open(path, reason)) return source;
    if (path.find('.', path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/')) == std::string::npos)
        return dalk::features::FeatureSource::Open(path + ".shp", reason);
    return nullptr;
}

}  // namespace

extern "C" {

int32_t SHPIO_Exists(const char* name, int32_t* kind) {
    try {
        auto source = OpenShapeFile(name);
        if (!source) return 0;
        if (kind) {
            using dalk::features::GeometryKind;
            *kind = source->Kind() == GeometryKind::Point ? 1 : source->Kind() == GeometryKind::Line ? 2 : -1;
        }
        return 1;
    } catch (...) {
        return 0;
    }
}

int32_t SHPIO_GetPointsPerLine(const char* name, int32_t record) {
    try {
        auto source = OpenShapeFile(name);
        if (!source || record < 0) return 0;
        OGRFeatureH feature = OGR_L_GetFeature(source->Layer(), record);
        if (!feature) return 0;
        int32_t count = 0;
        if (OGRGeometryH shape = OGR_F_GetGeometryRef(feature)) {
            const int parts = OGR_G_GetGeometryCount(shape);
            if (parts == 0) count = OGR_G_GetPointCount(shape);
            for (int part = 0; part < parts; ++part) count += OGR_G_GetPointCount(OGR_G_GetGeometryRef(shape, part));
        }
        OGR_F_Destroy(feature);
        return count;
    } catch (...) {
        return 0;
    }
}

}  // extern "C"
