/*
 * Writes shapefiles and text tables under a hidden temporary name in the target's folder, then
 * moves them to the final name. A sink goes through Create, then Add or writes to Stream, then one
 * Commit; its destructor deletes the temporary files when Commit was not reached or failed. A
 * shapefile is several files that must move and vanish together, so the stem without its extension
 * is the key to the whole set.
 */
#include "platform/legacy/velkor/features/feature_sink.h"

#include "platform/legacy/dravis/direct_layer.h"
#include "platform/legacy/velkor/features/feature_source.h"

#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal.h>
#include <ogr_srs_api.h>

#include <atomic>
#include <filesystem>
#include <unistd.h>

namespace dalk::features {
namespace fs = std::filesystem;
namespace {

// The files a shapefile may be made of, besides the .shp itself.
const char* const kCompanions[] = {".shx", ".dbf", ".prj", ".cpg", ".qix", ".sbn", ".sbx", ".qpj", ".shp.xml"};

std::string StemOf(const std::string& shpPath) {
    fs::path path(shpPath);
    return (path.parent_path() / path.stem()).string();
}

}  // namespace

// The process id separates processes that write to one folder, the atomic counter separates calls
// and threads within one. In process 4242 the first call turns "out/roads.shp" into
// "out/.roads_part4242_1.shp".
std::string TemporaryBeside(const std::string& path) {
    static std::atomic<uint64_t> counter{0};
    const fs::path target(path);
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    // Beside the final name, so the rename stays on one file system.
    return (folder / ("." + target.stem().string() + "_part" + std::to_string(getpid()) + "_" +
                      std::to_string(++counter) + target.extension().string()))
        .string();
}

// Success is judged by whether a file still exists, not by the error code of the removal, so a
// file that was never there does not count against the result and one failure does not keep the
// others from being tried.
bool RemoveShapefile(const std::string& shpPath) {
    const std::string stem = StemOf(shpPath);
    std::error_code ec;
    bool clean = true;
    fs::remove(shpPath, ec);
    if (fs::exists(shpPath, ec)) clean = false;
    for (const char* companion : kCompanions) {
        fs::remove(stem + companion, ec);
        if (fs::exists(stem + companion, ec)) clean = false;
    }
    return clean;
}

std::unique_ptr<FeatureSink> FeatureSink::Create(const std::string& path, OGRwkbGeometryType type,
                                                 std::vector<FieldSpec> fields, const std::string& wkt,
                                                 std::string& reason) {
    GDALDriverH driver = VectorDriverFor("shp");
    if (!driver) { reason = "no GDAL driver writes shapefiles"; return nullptr; }
    std::error_code ec;
    const fs::path folder = fs::path(path).parent_path().empty() ? fs::path(".") : fs::path(path).parent_path();
    if (!fs::is_directory(folder, ec)) { reason = "no folder " + folder.string(); return nullptr; }
    QuietOgr quiet;
    // From here on an early return destroys the sink, and Discard then closes the dataset and
    // deletes the temporary files.
    std::unique_ptr<FeatureSink> sink(new FeatureSink);
    sink->m_final = path;
    const std::string temp = TemporaryBeside(fs::path(path).replace_extension(".shp").string());
    sink->m_tempStem = StemOf(temp);
    sink->m_fields = std::move(fields);
    sink->m_dataset = GDALCreate(driver, temp.c_str(), 0, 0, 0, GDT_Unknown, nullptr);
    if (!sink->m_dataset) { reason = dravis::GdalReason("cannot create the shapefile"); return nullptr; }
    OGRSpatialReferenceH srs = nullptr;
    if (!wkt.empty()) {
        srs = OSRNewSpatialReference(wkt.c_str());
        // Keeps x as longitude or easting; GDAL 3 would otherwise follow the authority's axis
        // order, which is latitude first for EPSG:4326.
        if (srs) OSRSetAxisMappingStrategy(srs, OAMS_TRADITIONAL_GIS_ORDER);
    }
    sink->m_layer = GDALDatasetCreateLayer(sink->m_dataset, fs::path(temp).stem().c_str(), srs, type, nullptr);
    if (srs) OSRRelease(srs);
    if (!sink->m_layer) { reason = dravis::GdalReason("cannot create the feature class"); return nullptr; }
    for (const FieldSpec& wanted : sink->m_fields) {
        OGRFieldDefnH field = OGR_Fld_Create(wanted.name.c_str(), wanted.type);
        if (wanted.width > 0) OGR_Fld_SetWidth(field, wanted.width);
        if (wanted.precision > 0) OGR_Fld_SetPrecision(field, wanted.precision);
        // TRUE lets the driver adapt a field it cannot hold as asked, such as a name longer than
        // the ten characters of a DBF field. Add sets values by index, so a changed name does not
        // disturb it.
        const OGRErr err = OGR_L_CreateField(sink->m_layer, field, TRUE);
        OGR_Fld_Destroy(field);
        if (err != OGRERR_NONE) { reason = dravis::GdalReason("cannot add a field"); return nullptr; }
    }
    return sink;
}

bool FeatureSink::Add(OGRGeometryH geometry, const std::vector<double>& values, std::string& reason) {
    QuietOgr quiet;
    OGRFeatureH feature = OGR_F_Create(OGR_L_GetLayerDefn(m_layer));
    if (!feature) { reason = "out of memory"; return false; }
    // The shorter list sets the end: spare values are ignored, and fields without a value stay
    // unset.
    for (size_t index = 0; index < m_fields.size() && index < values.size(); ++index) {
        if (m_fields[index].type == OFTInteger)
            OGR_F_SetFieldInteger(feature, static_cast<int>(index), static_cast<int>(values[index]));
        else
            OGR_F_SetFieldDouble(feature, static_cast<int>(index), values[index]);
    }
    bool ok = OGR_F_SetGeometry(feature, geometry) == OGRERR_NONE;
    ok = ok && OGR_L_CreateFeature(m_layer, feature) == OGRERR_NONE;
    OGR_F_Destroy(feature);
    if (!ok) { reason = dravis::GdalReason("cannot write a feature"); return false; }
    ++m_count;
    return true;
}

// To be called once, after the last Add: the layer handle dies with the dataset, so neither Add
// nor another Commit may follow the close.
bool FeatureSink::Commit(std::string& reason) {
    QuietOgr quiet;
    if (OGR_L_SyncToDisk(m_layer) != OGRERR_NONE) {
        reason = dravis::GdalReason("cannot flush the shapefile");
        return false;
    }
    // Closing can still write; the reset makes the check below see only errors raised by the close
    // itself.
    CPLErrorReset();
    GDALClose(m_dataset);
    m_dataset = nullptr;
    if (CPLGetLastErrorType() >= CE_Failure) {
        reason = dravis::GdalReason("cannot close the shapefile");
        return false;
    }
    // The older output goes only after the new files are closed, and its companions go with it: an
    // old .qix index left beside the new .shp would describe other features.
    if (!RemoveShapefile(m_final)) { reason = "cannot replace " + m_final; return false; }
    const std::string finalStem = StemOf(m_final);
    std::error_code ec;
    // Companions first and the .shp last, so the output counts as existing only when whole.
    for (const char* companion : kCompanions) {
        // A companion the driver did not write is no error, such as .prj when no wkt was given.
        if (!fs::exists(m_tempStem + companion, ec)) continue;
        fs::rename(m_tempStem + companion, finalStem + companion, ec);
        if (ec) { reason = "cannot rename to " + finalStem + companion + " (" + ec.message() + ")"; RemoveShapefile(m_final); return false; }
    }
    fs::rename(m_tempStem + ".shp", m_final, ec);
    if (ec) { reason = "cannot rename to " + m_final + " (" + ec.message() + ")"; RemoveShapefile(m_final); return false; }
    m_committed = true;
    return true;
}

// The close comes first because GDAL may still write during it, which could bring back deleted
// files. The stem test keeps an empty stem from naming a file ".shp" in the current folder.
void FeatureSink::Discard() {
    if (m_dataset) {
        QuietOgr quiet;
        GDALClose(m_dataset);
        m_dataset = nullptr;
    }
    if (!m_committed && !m_tempStem.empty()) RemoveShapefile(m_tempStem + ".shp");
}

FeatureSink::~FeatureSink() { Discard(); }

std::unique_ptr<TextSink> TextSink::Create(const std::string& path, std::string& reason) {
    std::unique_ptr<TextSink> sink(new TextSink);
    sink->m_final = path;
    sink->m_temp = TemporaryBeside(path);
    sink->m_stream.open(sink->m_temp, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!sink->m_stream) { reason = "cannot create " + path; return nullptr; }
    return sink;
}

bool TextSink::Commit(std::string& reason) {
    m_stream.flush();
    m_stream.close();
    // Stream errors stay set, so this also catches a failed write made earlier through Stream().
    if (m_stream.fail()) { reason = "cannot write " + m_final; return false; }
    std::error_code ec;
    // On POSIX the rename replaces an older table in one step, so nothing is removed first and a
    // failure leaves the old table in place.
    fs::rename(m_temp, m_final, ec);
    if (ec) { reason = "cannot rename to " + m_final + " (" + ec.message() + ")"; return false; }
    m_committed = true;
    return true;
}

TextSink::~TextSink() {
    if (m_committed) return;
    if (m_stream.is_open()) m_stream.close();
    std::error_code ec;
    fs::remove(m_temp, ec);
}

}  // namespace dalk::features
