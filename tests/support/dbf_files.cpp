#include "tests/support/dbf_files.h"

#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogrsf_frmts.h>

#include <filesystem>
#include <memory>

namespace dalk::test {
namespace {

// The vector driver that writes dBASE files, found by the extension it serves.
GDALDriver* DbfDriver() {
    GDALAllRegister();
    GDALDriverManager* manager = GetGDALDriverManager();
    for (int index = 0; index < manager->GetDriverCount(); ++index) {
        GDALDriver* driver = manager->GetDriver(index);
        const char* extensions = driver->GetMetadataItem(GDAL_DMD_EXTENSIONS);
        if (!extensions || !driver->GetMetadataItem(GDAL_DCAP_VECTOR) || !driver->GetMetadataItem(GDAL_DCAP_CREATE))
            continue;
        if ((std::string(" ") + extensions + " ").find(" dbf ") != std::string::npos) return driver;
    }
    return nullptr;
}

}  // namespace

void WriteDbf(const std::string& file, const Dbf& table) {
    GDALDriver* driver = DbfDriver();
    ASSERT_TRUE(driver);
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
        for (size_t i = 0; i < row.size(); ++i)
            if (!row[i].empty()) feature.SetField(static_cast<int>(i), row[i].c_str());
        ASSERT_EQ(OGRERR_NONE, layer->CreateFeature(&feature));
    }
}

Dbf ReadDbf(const std::string& file) {
    Dbf table;
    GDALDriver* driver = DbfDriver();
    if (!driver) return table;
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
