#include "platform/host/host.h"
#include "platform/host/table/table_host.h"
#include "platform/tolvek/bstring.h"
#include "tests/support/table_literal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using namespace dalk::host::table;

namespace {
ComPtr<IFieldsEdit> ValueFields() {
    ComPtr<IFieldsEdit> fields = CreateFields();
    fields->AddField(CreateField(L"OBJECTID", dalkFieldTypeOID).As<IField>().Get());
    fields->AddField(CreateField(L"VALUE", dalkFieldTypeInteger).As<IField>().Get());
    return fields;
}
}  // namespace

// A raster workspace answers the tables of its own place: a folder keeps them as dBASE files
// beside its rasters, the in-memory workspace in the "InMemory" store.
TEST(RasterWorkspace, AnswersItsFeatureSide) {
    std::string folder = dalk::test::NewTempFolder();
    ComPtr<IWorkspace> rasters;
    ASSERT_EQ(S_OK, dalk::host::OpenFileWorkspace(folder, &rasters));
    ComPtr<IFeatureWorkspace> features, again;
    ASSERT_EQ(S_OK, rasters.As(features));
    ASSERT_EQ(S_OK, rasters.As(again));
    EXPECT_EQ(features.Get(), again.Get());
    ComPtr<ITable> table;
    ASSERT_EQ(S_OK, features->CreateTable(BString(L"vat"), ValueFields().Get(), nullptr, nullptr, BString(L""), &table));
    table.Reset();
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(folder) / "vat.dbf"));

    // The in-memory workspace lives as long as the process: a name of its own per run.
    static int run = 0;
    const std::wstring name = L"vat_of_memory_" + std::to_wstring(++run);
    ComPtr<IFeatureWorkspace> memory;
    ASSERT_EQ(S_OK, dalk::host::InMemoryWorkspace().As(memory));
    ASSERT_EQ(S_OK, memory->CreateTable(BString(name.c_str()), ValueFields().Get(), nullptr, nullptr, BString(L""), &table));
    ComPtr<IWorkspace> store;
    ASSERT_EQ(S_OK, OpenMemoryWorkspace("InMemory", &store));
    ComPtr<ITable> reopened;
    EXPECT_EQ(S_OK, store.As<IFeatureWorkspace>()->OpenTable(BString(name.c_str()), &reopened));
}
