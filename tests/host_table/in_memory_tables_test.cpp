// dBASE tables worked on in memory (InMemoryTables): the file they leave is the one the
// record-at-a-time writer leaves, writes reach it at a flush and at the release, a full disk
// fails the flush with the reason, and no memory stays behind.
#include "platform/com/errorinfo.h"
#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "platform/host/table/table_host.h"
#include "platform/tolvek/bstring.h"
#include "tests/support/full_disk.h"
#include "tests/support/table_literal.h"

#include <gtest/gtest.h>

#include <cpl_string.h>
#include <cpl_vsi.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace dalk::host::table;
using dalk::VariantHolder;

// Reads the file as raw bytes, since text mode could translate line ends and hide a difference. A
// path that cannot be opened gives an empty string, so two missing files compare equal; a caller
// that compares results needs a size check beside it.
std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The checks are EXPECT because a function that returns a value cannot use ASSERT. A failed open
// is recorded and the caller still gets whatever pointer came back. The workspace goes out through
// ws so that the caller holds it too.
ComPtr<IFeatureWorkspace> Folder(const std::string& folder, ComPtr<IWorkspace>& ws) {
    ComPtr<IFeatureWorkspace> features;
    EXPECT_EQ(dalk::host::OpenFileWorkspace(folder, ws.GetAddressOf()), S_OK);
    EXPECT_EQ(FeatureWorkspaceOf(ws.Get(), features.GetAddressOf()), S_OK);
    return features;
}

// A table of VALUE and AMOUNT with `rows` rows through an insert cursor and its flush, then
// AREA added and set on every row through an update cursor: the writes a value table gets.
void WriteTable(const std::string& folder, const wchar_t* name, int rows, bool flush) {
    // An ASSERT that fails below returns from this helper alone; the calling test runs on and
    // meets an incomplete file.
    ComPtr<IWorkspace> ws;
    ComPtr<IFeatureWorkspace> features = Folder(folder, ws);
    ComPtr<IFieldsEdit> fields = CreateFields();
    fields->AddField(CreateField(L"VALUE", dalkFieldTypeInteger).As<IField>().Get());
    fields->AddField(CreateField(L"AMOUNT", dalkFieldTypeDouble).As<IField>().Get());
    ComPtr<ITable> table;
    ASSERT_EQ(features->CreateTable(BString(name), fields.Get(), nullptr, nullptr, BString(L""), &table), S_OK);
    {
        // The inner block releases cursor and buffer before AddField changes the table. With flush
        // false that release is the last step the insert cursor gets.
        ComPtr<ICursor> insert;
        ComPtr<IRowBuffer> buffer;
        ASSERT_EQ(table->Insert(VARIANT_TRUE, &insert), S_OK);
        ASSERT_EQ(table->CreateRowBuffer(&buffer), S_OK);
        // Position 0 is the object id although the field list names none, so VALUE is 1 and AMOUNT
        // is 2. Row 8 stores 24 and 8/7, a fraction with no finite decimal form, so both writers
        // have to round it to the same text.
        for (int row = 0; row < rows; ++row) {
            ASSERT_EQ(buffer->put_Value(1, VariantHolder(int32_t{row * 3})), S_OK);
            ASSERT_EQ(buffer->put_Value(2, VariantHolder(row / 7.0)), S_OK);
            VariantHolder oid;
            ASSERT_EQ(insert->InsertRow(buffer.Get(), &oid), S_OK);
        }
        if (flush) {
            ASSERT_EQ(insert->Flush(), S_OK);
        }
    }
    ASSERT_EQ(table->AddField(CreateField(L"AREA", dalkFieldTypeDouble).As<IField>().Get()), S_OK);
    LONG area = -1;
    ASSERT_EQ(table->FindField(BString(L"AREA"), &area), S_OK);
    ComPtr<ICursor> update;
    ASSERT_EQ(table->Update(nullptr, VARIANT_TRUE, &update), S_OK);
    // AREA is 2.5 times the row's place in the cursor: the fifth row gets 10. The loop stops at
    // the first result other than S_OK, be it the end or an error.
    for (int row = 0;; ++row) {
        ComPtr<IRow> next;
        if (update->NextRow(&next) != S_OK) break;
        ASSERT_EQ(next->put_Value(area, VariantHolder(row * 2.5)), S_OK);
        ASSERT_EQ(update->UpdateRow(next.Get()), S_OK);
    }
    if (flush) {
        ASSERT_EQ(update->Flush(), S_OK);
    }
}

// Lists the entries of GDAL's in-memory file system whose names begin with the prefix. VSIReadDir
// may give null, hence the test of entry in the loop. The list belongs to the caller and is freed
// by CSLDestroy, which accepts null.
std::vector<std::string> StagedFiles() {
    std::vector<std::string> names;
    char** entries = VSIReadDir("/vsimem/");
    for (char** entry = entries; entry && *entry; ++entry)
        if (std::string(*entry).rfind("dalk_tables_", 0) == 0) names.emplace_back(*entry);
    CSLDestroy(entries);
    return names;
}

TEST(InMemoryTables, LeaveTheFileTheRecordWriterLeaves) {
    const std::string folder = dalk::test::NewTempFolder();
    for (bool flush : {true, false}) {
        SCOPED_TRACE(flush ? "flushed" : "released unflushed");
        const std::wstring direct = flush ? L"direct_f" : L"direct_u", staged = flush ? L"staged_f" : L"staged_u";
        WriteTable(folder, direct.c_str(), 500, flush);
        {
            // The scope object is the one difference between the two WriteTable calls. It ends
            // before the files are read, so what was held back until the release is on disk by
            // then.
            InMemoryTables inMemory;
            WriteTable(folder, staged.c_str(), 500, flush);
        }
        const std::string a = Bytes(folder + "/" + std::string(direct.begin(), direct.end()) + ".dbf");
        const std::string b = Bytes(folder + "/" + std::string(staged.begin(), staged.end()) + ".dbf");
        // Keeps the comparison below from passing on two missing or nearly empty files: 500 rows
        // must take more than 1,500 bytes.
        EXPECT_GT(a.size(), 500u * 3);
        EXPECT_EQ(a, b);
        EXPECT_EQ(Bytes(folder + "/" + std::string(direct.begin(), direct.end()) + ".cpg"),
                  Bytes(folder + "/" + std::string(staged.begin(), staged.end()) + ".cpg"));
    }
    // Read back under the scope (one block read) as on disk.
    for (const char* name : {"direct_f", "staged_f"}) {
        InMemoryTables inMemory;
        ComPtr<ITable> table;
        ASSERT_EQ(OpenTableFile(folder + "/" + name + ".dbf", &table, false), S_OK);
        LONGLONG count = 0;
        EXPECT_EQ(table->RowCount(nullptr, &count), S_OK);
        EXPECT_EQ(count, 500);
    }
    // Checked after the scopes above have ended, so a name still listed is memory that was not
    // given back.
    EXPECT_TRUE(StagedFiles().empty());
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        EXPECT_EQ(entry.path().extension().string() == ".part", false) << entry.path();
}

TEST(InMemoryTables, WritesReachTheFileAtTheFlush) {
    const std::string folder = dalk::test::NewTempFolder();
    InMemoryTables inMemory;
    ComPtr<IWorkspace> ws;
    ComPtr<IFeatureWorkspace> features = Folder(folder, ws);
    ComPtr<IFieldsEdit> fields = CreateFields();
    fields->AddField(CreateField(L"VALUE", dalkFieldTypeInteger).As<IField>().Get());
    ComPtr<ITable> table;
    ASSERT_EQ(features->CreateTable(BString(L"t"), fields.Get(), nullptr, nullptr, BString(L""), &table), S_OK);
    // The file has to exist as soon as the table is created; file_size below throws on a missing
    // one.
    ASSERT_TRUE(std::filesystem::exists(folder + "/t.dbf"));
    ComPtr<ICursor> insert;
    ComPtr<IRowBuffer> buffer;
    ASSERT_EQ(table->Insert(VARIANT_TRUE, &insert), S_OK);
    ASSERT_EQ(table->CreateRowBuffer(&buffer), S_OK);
    VariantHolder oid;
    ASSERT_EQ(buffer->put_Value(1, VariantHolder(int32_t{7})), S_OK);
    ASSERT_EQ(insert->InsertRow(buffer.Get(), &oid), S_OK);
    // Measured after the insert and before the flush. The scope lives to the end of the test, so
    // the growth cannot come from its release.
    const auto before = std::filesystem::file_size(folder + "/t.dbf");
    ASSERT_EQ(insert->Flush(), S_OK);
    EXPECT_GT(std::filesystem::file_size(folder + "/t.dbf"), before);
    // A reader outside the scope (another thread) sees the flushed row on disk.
    LONGLONG count = -1;
    // The join comes before count is read, so the two threads never touch it at once. If the open
    // fails, count stays -1 and the check fails.
    std::thread([&] {
        ComPtr<ITable> other;
        if (OpenTableFile(folder + "/t.dbf", &other, false) == S_OK) other->RowCount(nullptr, &count);
    }).join();
    EXPECT_EQ(count, 1);
}

TEST(InMemoryTables, AFullDiskFailsTheFlushWithTheReason) {
    dalk::test::SmallFolder folder(64 * 1024);
    if (!folder.Mounted()) GTEST_SKIP() << "no privilege to mount a small file system";
    InMemoryTables inMemory;
    ComPtr<IWorkspace> ws;
    ComPtr<IFeatureWorkspace> features = Folder(folder.Path(), ws);
    ComPtr<IFieldsEdit> fields = CreateFields();
    fields->AddField(CreateField(L"T", dalkFieldTypeString, 200).As<IField>().Get());
    ComPtr<ITable> table;
    ASSERT_EQ(features->CreateTable(BString(L"full"), fields.Get(), nullptr, nullptr, BString(L""), &table), S_OK);
    ComPtr<ICursor> insert;
    ComPtr<IRowBuffer> buffer;
    ASSERT_EQ(table->Insert(VARIANT_TRUE, &insert), S_OK);
    ASSERT_EQ(table->CreateRowBuffer(&buffer), S_OK);
    // 1,000 rows of some 200 bytes: several times the room, all in memory until the flush.
    for (int row = 0; row < 1000; ++row) {
        // Each insert must succeed although the rows outgrow the 64 KB disk; the lack of room may
        // show at the flush alone.
        ASSERT_EQ(buffer->put_Value(1, VariantHolder(std::wstring(150, L'x').c_str())), S_OK);
        VariantHolder oid;
        ASSERT_EQ(insert->InsertRow(buffer.Get(), &oid), S_OK);
    }
    const auto before = Bytes(folder.Path() + "/full.dbf");
    // Clears the thread's error object, so the text found after the flush was not left by an
    // earlier call.
    SetErrorInfo(0, nullptr);
    EXPECT_TRUE(FAILED(insert->Flush()));
    EXPECT_NE(dalk::test::TakeErrorText().find(L"full"), std::wstring::npos);
    // The file is the one made at the start, not one cut short.
    EXPECT_EQ(Bytes(folder.Path() + "/full.dbf"), before);
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path()))
        EXPECT_NE(entry.path().extension().string(), ".part") << entry.path();
}

}  // namespace
