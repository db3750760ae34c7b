#include "platform/legacy/dravis/vat_table.h"

#include "platform/legacy/dravis/direct_layer.h"

#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <strings.h>

namespace dalk::dravis {
namespace fs = std::filesystem;

namespace {

// The dBASE driver, found by the extension it serves.
GDALDriver* DbaseDriver() {
    GDALAllRegister();
    GDALDriverManager* manager = GetGDALDriverManager();
    for (int index = 0; index < manager->GetDriverCount(); ++index) {
        GDALDriver* driver = manager->GetDriver(index);
        const char* extensions = driver->GetMetadataItem(GDAL_DMD_EXTENSIONS);
        if (!extensions || !driver->GetMetadataItem(GDAL_DCAP_VECTOR) || !driver->GetMetadataItem(GDAL_DCAP_CREATE))
            continue;
        const CPLStringList list(CSLTokenizeString(extensions));
        for (int item = 0; item < list.size(); ++item)
            if (EQUAL(list[item], "dbf")) return driver;
    }
    return nullptr;
}

// Keeps GDAL quiet for a scope; failures are read from CPLGetLastErrorMsg instead.
struct QuietErrors {
    QuietErrors() { CPLPushErrorHandler(CPLQuietErrorHandler); CPLErrorReset(); }
    ~QuietErrors() { CPLPopErrorHandler(); }
    QuietErrors(const QuietErrors&) = delete;
    QuietErrors& operator=(const QuietErrors&) = delete;
};

}  // namespace

int VatTable::FieldIndex(const std::string& name) const {
    for (size_t index = 0; index < fields.size(); ++index)
        if (strcasecmp(fields[index].name.c_str(), name.c_str()) == 0) return static_cast<int>(index);
    return -1;
}

std::string VatPath(const std::string& gridPath) { return gridPath + ".vat.dbf"; }

bool ReadVat(const std::string& path, VatTable& table, std::string& reason) {
    table = {};
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) { reason = "no table " + path; return false; }
    QuietErrors quiet;
    const char* const drivers[] = {DbaseDriver() ? DbaseDriver()->GetDescription() : "", nullptr};
    std::unique_ptr<GDALDataset> dataset(
        GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, drivers, nullptr, nullptr));
    OGRLayer* layer = dataset && dataset->GetLayerCount() > 0 ? dataset->GetLayer(0) : nullptr;
    if (!layer) { reason = GdalReason("cannot open the table"); return false; }
    OGRFeatureDefn* definition = layer->GetLayerDefn();
    for (int index = 0; index < definition->GetFieldCount(); ++index) {
        OGRFieldDefn* field = definition->GetFieldDefn(index);
        table.fields.push_back({field->GetNameRef(), field->GetType(), field->GetWidth(), field->GetPrecision()});
    }
    if (table.FieldIndex("VALUE") < 0) { reason = "the table has no VALUE item"; return false; }
    layer->ResetReading();
    CPLErrorReset();
    for (std::unique_ptr<OGRFeature> feature(layer->GetNextFeature()); feature;
         feature.reset(layer->GetNextFeature())) {
        std::vector<VatCell> row(table.fields.size());
        for (size_t index = 0; index < row.size(); ++index) {
            const int field = static_cast<int>(index);
            VatCell& cell = row[index];
            cell.null = !feature->IsFieldSetAndNotNull(field);
            if (cell.null) continue;
            switch (table.fields[index].type) {
            // Both forms are kept: dBASE may widen an integer VALUE to a numeric with decimals.
            case OFTInteger: case OFTInteger64:
                cell.integer = feature->GetFieldAsInteger64(field);
                cell.real = static_cast<double>(cell.integer);
                break;
            case OFTReal:
                cell.real = feature->GetFieldAsDouble(field);
                cell.integer = static_cast<int64_t>(cell.real);
                break;
            default: cell.text = feature->GetFieldAsString(field); break;
            }
        }
        table.rows.push_back(std::move(row));
    }
    if (CPLGetLastErrorType() >= CE_Failure) { reason = GdalReason("cannot read the table"); return false; }
    return true;
}

bool WriteVat(const std::string& path, const VatTable& table, std::string& reason) {
    GDALDriver* driver = DbaseDriver();
    if (!driver) { reason = "no dBASE driver"; return false; }
    const fs::path final(path);
    std::string name = final.filename().string();
    if (name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".dbf") == 0) name.resize(name.size() - 4);
    const std::string stem = "." + name + std::to_string(::getpid());
    const fs::path temp = final.parent_path() / (stem + ".dbf");
    bool ok = false;
    {
        QuietErrors quiet;
        {
            std::unique_ptr<GDALDataset> dataset(driver->Create(temp.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
            OGRLayer* layer = dataset ? dataset->CreateLayer(stem.c_str(), nullptr, wkbNone, nullptr) : nullptr;
            ok = layer != nullptr;
            for (size_t index = 0; ok && index < table.fields.size(); ++index) {
                const VatField& source = table.fields[index];
                OGRFieldDefn field(source.name.c_str(), source.type);
                field.SetWidth(source.width);
                field.SetPrecision(source.precision);
                ok = layer->CreateField(&field) == OGRERR_NONE;
            }
            for (size_t row = 0; ok && row < table.rows.size(); ++row) {
                OGRFeature feature(layer->GetLayerDefn());
                for (size_t index = 0; index < table.fields.size(); ++index) {
                    const VatCell& cell = table.rows[row][index];
                    const int field = static_cast<int>(index);
                    if (cell.null) { feature.SetFieldNull(field); continue; }
                    switch (table.fields[index].type) {
                    case OFTInteger: case OFTInteger64: feature.SetField(field, static_cast<GIntBig>(cell.integer)); break;
                    case OFTReal: feature.SetField(field, cell.real); break;
                    default: feature.SetField(field, cell.text.c_str()); break;
                    }
                }
                ok = layer->CreateFeature(&feature) == OGRERR_NONE;
            }
            if (ok) ok = layer->SyncToDisk() == OGRERR_NONE;
            if (!ok) reason = GdalReason("write failed");
        }   // the close; its failure shows in the error state
        if (ok && CPLGetLastErrorType() >= CE_Failure) { ok = false; reason = GdalReason("close failed"); }
    }
    std::error_code ec;
    if (ok) {
        fs::rename(temp, final, ec);
        if (ec) { reason = ec.message(); ok = false; }
    }
    if (!ok) fs::remove(temp, ec);
    return ok;
}

size_t MergeVatItems(VatTable& target, const VatTable& source) {
    const int targetValue = target.FieldIndex("VALUE");
    const int sourceValue = source.FieldIndex("VALUE");
    std::map<int64_t, size_t> sourceRows;
    for (size_t row = 0; row < source.rows.size(); ++row) {
        const VatCell& value = source.rows[row][static_cast<size_t>(sourceValue)];
        if (!value.null) sourceRows.emplace(value.integer, row);
    }
    size_t copied = 0;
    for (size_t item = 0; item < source.fields.size(); ++item) {
        const VatField& field = source.fields[item];
        if (strcasecmp(field.name.c_str(), "VALUE") == 0 || strcasecmp(field.name.c_str(), "COUNT") == 0) continue;
        int column = target.FieldIndex(field.name);
        if (column < 0) {
            target.fields.push_back(field);
            for (auto& row : target.rows) row.emplace_back();
            column = static_cast<int>(target.fields.size() - 1);
        } else {
            target.fields[static_cast<size_t>(column)] = field;
        }
        for (auto& row : target.rows) {
            VatCell& cell = row[static_cast<size_t>(column)];
            const VatCell& value = row[static_cast<size_t>(targetValue)];
            const auto found = value.null ? sourceRows.end() : sourceRows.find(value.integer);
            cell = found == sourceRows.end() ? VatCell{} : source.rows[found->second][item];
        }
        ++copied;
    }
    return copied;
}

}  // namespace dalk::dravis
