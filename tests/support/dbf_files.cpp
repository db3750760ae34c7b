/*
 * Moves small attribute tables between Dbf values and files on disk. Both directions take their
 * driver from dravis::DbaseDriver. WriteDbf creates the fields before the rows because each
 * feature is built from the finished layer definition, and ReadDbf rebuilds the same structure
 * from the first layer.
 */
#include "tests/support/dbf_files.h"

#include "platform/legacy/dravis/vat_table.h"

#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogrsf_frmts.h>

#include <filesystem>
#include <memory>

namespace dalk::test {

// The ASSERT macros return from this function only, which is why it is void. A caller runs on
// after a failure unless it checks for one.
void WriteDbf(const std::string& file, const Dbf& table) {
    GDALDriver* driver = dravis::DbaseDriver();
    ASSERT_TRUE(driver);
    // The dataset is closed when this pointer goes out of scope, so read the file only after the
    // function has returned.
    std::unique_ptr<GDALDataset> ds(driver->Create(file.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    ASSERT_TRUE(ds) << file;
    OGRLayer* layer = ds->CreateLayer(std::filesystem::path(file).stem().c_str(), nullptr, wkbNone, nullptr);
    ASSERT_TRUE(layer);
    for (const auto& [name, type] : table.fields) {
        OGRFieldDefn field(name.c_str(), type);
        if (type == OFTString) field.SetWidth(8);
        ASSERT_EQ(OGRERR_NONE, layer->CreateField(&field));
    }
    for (const auto& row : table.rows) {
        OGRFeature feature(layer->GetLayerDefn());
        // Values match fields by position, and a short row leaves the remaining fields unset.
        for (size_t i = 0; i < row.size(); ++i)
            if (!row[i].empty()) feature.SetField(static_cast<int>(i), row[i].c_str());
        ASSERT_EQ(OGRERR_NONE, layer->CreateFeature(&feature));
    }
}

Dbf ReadDbf(const std::string& file) {
    Dbf table;
    GDALDriver* driver = dravis::DbaseDriver();
    if (!driver) return table;
    // Naming the one driver keeps GDAL from opening the file with another.
    const char* const drivers[] = {driver->GetDescription(), nullptr};
    std::unique_ptr<GDALDataset> ds(GDALDataset::Open(file.c_str(), GDAL_OF_VECTOR, drivers, nullptr, nullptr));
    if (!ds || ds->GetLayerCount() < 1) return table;
    OGRLayer* layer = ds->GetLayer(0);
    OGRFeatureDefn* definition = layer->GetLayerDefn();
    for (int i = 0; i < definition->GetFieldCount(); ++i)
        table.fields.emplace_back(definition->GetFieldDefn(i)->GetNameRef(), definition->GetFieldDefn(i)->GetType());
    for (auto& feature : *layer) {
        std::vector<std::string> row;
        for (int i = 0; i < feature->GetFieldCount(); ++i)
            row.push_back(feature->IsFieldSetAndNotNull(i) ? feature->GetFieldAsString(i) : "");
        table.rows.push_back(row);
    }
    return table;
}

std::vector<std::string> FieldNames(const Dbf& table) {
    std::vector<std::string> names;
    for (const auto& field : table.fields) names.push_back(field.first);
    return names;
}

}  // namespace dalk::test
