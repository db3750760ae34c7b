/*
 * Joins single grids into one multi-band GeoTIFF with a table that names them. WriteStack opens
 * all members and checks them against the first before it creates anything, copies them row by row
 * into a temporary file, writes the table, and at the end renames the file to the stack's path.
 * StackMake is the C entry: it gathers names from fixed-size buffers and turns a failure's reason
 * into a pending message.
 */
#include "platform/legacy/dravis/stack_writer.h"

#include "platform/legacy/dravis/direct_layer.h"
#include "platform/legacy/dravis/dravis.h"
#include "platform/legacy/dravis/vat_table.h"
#include "platform/legacy/lumbro/lumbro_state.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>

namespace dalk::dravis {

namespace {

// One above the smallest int32 value.
constexpr double kIntNoData = -2147483647.0;

// The tolerance grows with the coefficient and the cell width but never falls below 1e-9: an
// origin of 500000 may differ by 0.0005, a cell width of 30 by 0.00000003.
bool SameGrid(const LayerInfo& a, const LayerInfo& b) {
    if (a.columns != b.columns || a.rows != b.rows) return false;
    for (int i = 0; i < 6; ++i) {
        const double tolerance = 1e-9 * std::max({1.0, std::fabs(a.geoTransform[i]), std::fabs(a.geoTransform[1])});
        if (std::fabs(a.geoTransform[i] - b.geoTransform[i]) > tolerance) return false;
    }
    return true;
}

}  // namespace

bool WriteStack(const std::string& stack, const std::vector<std::string>& members, std::string& reason) {
    if (stack.empty()) {
        reason = "no stack name";
        return false;
    }
    if (members.empty()) {
        reason = "a stack needs at least one grid";
        return false;
    }
    std::vector<std::unique_ptr<DirectLayer>> layers;
    bool integer = true;
    for (const std::string& member : members) {
        // A longer name is refused rather than cut, since a cut name would no longer point to its
        // grid: 254 characters pass, 255 do not.
        if (member.size() > kStackNameChars) {
            reason = "the grid name " + member + " is too long for the stack table";
            return false;
        }
        std::string why;
        auto layer = DirectLayer::Open(ParseLayerName(member), false, why);
        if (!layer) {
            reason = "cannot open grid " + member + " (" + why + ")";
            return false;
        }
        // The comparison is with the first member, not the previous one, so small differences
        // cannot add up along the list.
        if (!layers.empty() && !SameGrid(layers.front()->Info(), layer->Info())) {
            reason = "grid " + member + " does not lie on the grid of " + members.front();
            return false;
        }
        // One floating-point member is enough to make the whole stack Float32.
        integer = integer && layer->Info().isInteger;
        layers.push_back(std::move(layer));
    }
    const LayerInfo& grid = layers.front()->Info();
    const std::filesystem::path target(stack);
    // The temporary file sits in the target's own folder, so the final rename need not cross file
    // systems: "/d/out" is written as "/d/.out.stack.tmp".
    const std::string temporary = (target.parent_path() / ("." + target.filename().string() + ".stack.tmp")).string();
    GDALDriverH driver = GDALGetDriverByName("GTiff");
    if (!driver) {
        reason = "no GeoTIFF driver";
        return false;
    }
    char** options = nullptr;
    options = CSLSetNameValue(options, "TILED", "YES");
    options = CSLSetNameValue(options, "BLOCKXSIZE", "256");
    options = CSLSetNameValue(options, "BLOCKYSIZE", "256");
    options = CSLSetNameValue(options, "COMPRESS", "DEFLATE");
    options = CSLSetNameValue(options, "BIGTIFF", "IF_SAFER");
    // The checks after the copy read GDAL's error state, so errors from earlier work are cleared
    // first.
    CPLErrorReset();
    GDALDatasetH out = GDALCreate(driver, temporary.c_str(), grid.columns, grid.rows,
                                  static_cast<int>(layers.size()), integer ? GDT_Int32 : GDT_Float32, options);
    CSLDestroy(options);
    if (!out) {
        reason = "cannot create stack " + stack + ": " + GdalReason("GDAL gave no reason");
        return false;
    }
    // Nothing half-written stays: the temporary file goes unless it was put in place.
    struct Temporary {
        // A reference, so that setting out to null after the explicit close keeps the destructor
        // from closing the dataset again.
        GDALDatasetH& dataset;
        const std::string& path;
        bool keep = false;
        ~Temporary() {
            if (dataset) GDALClose(dataset);
            if (!keep) VSIUnlink(path.c_str());
        }
    } guard{out, temporary};
    double transform[6];
    std::memcpy(transform, grid.geoTransform, sizeof transform);
    const double noData = integer ? kIntNoData : -FLT_MAX;
    // Members without a projection are accepted; the stack then has none either.
    bool ok = GDALSetGeoTransform(out, transform) == CE_None &&
              (grid.wkt.empty() || GDALSetProjection(out, grid.wkt.c_str()) == CE_None);
    std::vector<double> row(static_cast<size_t>(grid.columns));
    for (size_t b = 0; ok && b < layers.size(); ++b) {
        GDALRasterBandH band = GDALGetRasterBand(out, static_cast<int>(b) + 1);
        ok = band && GDALSetRasterNoDataValue(band, noData) == CE_None;
        const LayerInfo& info = layers[b]->Info();
        for (int32_t y = 0; ok && y < grid.rows; ++y) {
            std::string why;
            // Rows travel as doubles for both kinds of stack, since a double holds each int32
            // value exactly.
            if (!layers[b]->ReadWindow(0, y, grid.columns, 1, row.data(), why)) {
                reason = "cannot read grid " + members[b] + " (" + why + ")";
                return false;
            }
            // Members may have different NoData values; they and NaN are brought to the one value
            // declared for the stack's bands.
            for (double& v : row)
                if ((info.hasNoData && v == info.noData) || std::isnan(v)) v = noData;
            ok = GDALRasterIO(band, GF_Write, 0, y, grid.columns, 1, row.data(), grid.columns, 1, GDT_Float64, 0, 0) ==
                 CE_None;
        }
    }
    if (ok) {
        // GDAL may hold written blocks in its cache, so a full disk can show up only here, in the
        // error state rather than in an earlier return value.
        GDALFlushCache(out);
        ok = CPLGetLastErrorType() != CE_Failure;
    }
    if (ok) {
        // Closing writes what is left of the file, so it gets a check of its own with a fresh
        // error state.
        CPLErrorReset();
        GDALClose(out);
        ok = CPLGetLastErrorType() != CE_Failure;
    } else {
        GDALClose(out);
    }
    out = nullptr;
    if (!ok) {
        reason = "cannot write stack " + stack + ": " + GdalReason("GDAL gave no reason");
        return false;
    }
    VatTable table;
    size_t width = 1;
    // The text field is as wide as the longest name, so no member is cut in the table.
    for (const std::string& member : members) width = std::max(width, member.size());
    table.fields = {{"GRID", OFTString, static_cast<int>(width), 0}};
    for (const std::string& member : members) {
        VatCell cell;
        cell.null = false;
        cell.text = member;
        table.rows.push_back({cell});
    }
    // The table goes first, so that a new stack does not appear at its path before its list of
    // members.
    if (!WriteVat(stack + ".stk.dbf", table, reason)) return false;
    std::error_code error;
    std::filesystem::rename(temporary, stack, error);
    if (error) {
        reason = "cannot put stack " + stack + " in place: " + error.message();
        std::filesystem::remove(stack + ".stk.dbf", error);
        return false;
    }
    // The rename has moved the temporary file away, so the guard has nothing left to delete.
    guard.keep = true;
    return true;
}

}  // namespace dalk::dravis

// Answers 0 or -1; on success word receives the number of members written.
extern "C" int32_t StackMake(const char* stack, const char* /*item*/, int32_t /*mode*/, int32_t count, int32_t* word,
                             char (*names)[260]) {
    if (word) *word = 0;
    if (!stack || count <= 0 || !names) return -1;
    std::vector<std::string> members;
    for (int32_t i = 0; i < count; ++i) {
        // A name without its terminator inside its buffer is refused, never read past.
        const void* end = std::memchr(names[i], '\0', 260);
        if (!end) return -1;
        // Empty names are skipped, so word can be less than count: three buffers with one empty
        // give 2. If all are empty, WriteStack refuses the list.
        if (names[i][0]) members.emplace_back(names[i]);
    }
    std::string reason;
    if (!dalk::dravis::WriteStack(stack, members, reason)) {
        dalk::legacy::AppendPendingMessage(2, reason);
        return -1;
    }
    if (word) *word = static_cast<int32_t>(members.size());
    return 0;
}
