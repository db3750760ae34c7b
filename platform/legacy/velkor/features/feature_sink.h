// Feature classes the engine writes: a shapefile made through OGR under a temporary name
// beside the final one and renamed into place only when every feature, the flush and the
// close succeeded; dropping an uncommitted sink removes what it wrote, so a failed
// statement leaves no partial output and keeps any older one. Also the text tables of
// SAMPLE, committed the same way. Used by the feature functions
// (velkor/functions/features_*.cpp); contour and stream lines go to the writer callbacks
// instead when they are installed (writer_callbacks.h).
#pragma once

#include <gdal.h>
#include <ogr_api.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace dalk::features {

struct FieldSpec {
    std::string name;
    OGRFieldType type = OFTInteger;   // OFTInteger or OFTReal
    int width = 0;
    int precision = 0;
};

class FeatureSink {
public:
    // A new shapefile at path (".shp"); null with the reason when it cannot be made.
    static std::unique_ptr<FeatureSink> Create(const std::string& path, OGRwkbGeometryType type,
                                               std::vector<FieldSpec> fields, const std::string& wkt,
                                               std::string& reason);
    ~FeatureSink();
    FeatureSink(const FeatureSink&) = delete;
    FeatureSink& operator=(const FeatureSink&) = delete;

    // One feature: the geometry (not taken) and one value per field, in the fields' order.
    bool Add(OGRGeometryH geometry, const std::vector<double>& values, std::string& reason);
    int64_t Count() const { return m_count; }
    // Flushes, closes and renames the shapefile's files into place of any older output.
    bool Commit(std::string& reason);

private:
    FeatureSink() = default;
    void Discard();

    std::string m_final;        // the .shp asked for
    std::string m_tempStem;     // temporary path without ".shp"
    GDALDatasetH m_dataset = nullptr;
    OGRLayerH m_layer = nullptr;
    std::vector<FieldSpec> m_fields;
    int64_t m_count = 0;
    bool m_committed = false;
};

// A text file written under a temporary name and renamed into place by Commit.
class TextSink {
public:
    static std::unique_ptr<TextSink> Create(const std::string& path, std::string& reason);
    ~TextSink();
    TextSink(const TextSink&) = delete;
    TextSink& operator=(const TextSink&) = delete;
    std::ofstream& Stream() { return m_stream; }
    bool Commit(std::string& reason);

private:
    TextSink() = default;
    std::string m_final, m_temp;
    std::ofstream m_stream;
    bool m_committed = false;
};

// Removes a shapefile and its companion files; true when none is left.
bool RemoveShapefile(const std::string& shpPath);

// A name beside path, unique in this process, for writing before the rename.
std::string TemporaryBeside(const std::string& path);

}  // namespace dalk::features
