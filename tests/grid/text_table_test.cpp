// A statement's text output opened as a table by the grid object and the band: the separator
// written to schema.ini from the first line (a tab, a comma, an empty line), an entry already
// there kept, the ".prj" beside it deleted, the rows read back; and the failures.
#include "band/vu_band.h"
#include "grid/dalk_grid.h"
#include "platform/com/utf16.h"
#include "platform/host/environment.h"
#include "platform/host/host.h"
#include "platform/host/object.h"
#include "platform/host/table/table.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "platform/win/profile.h"
#include "server/class_map.h"
#include "tests/support/host_rasters.h"
#include "tests/support/info_locks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace {

// Writes `text` at the statement's output, as a function with a text output would.
class TextEngine final : public dalk::host::detail::Object<IGridEngine> {
public:
    // A failing result makes the engine write nothing and return that code. With S_OK it writes
    // the text given here, whatever the statement says.
    explicit TextEngine(std::string text, HRESULT result = S_OK) : m_text(std::move(text)), m_result(result) {}
    HRESULT SetAnalysisEnvironment(IRasterAnalysisEnvironmentBase*) override { return S_OK; }
    HRESULT ExecuteCommand(BSTR statement) override {
        const std::wstring text(statement);
        const size_t equals = text.find(L" = ");
        // A failure set by the test is returned unchanged, and a statement without " = " gives
        // E_FAIL. In both cases `written` stays as it was.
        if (equals == std::wstring::npos || FAILED(m_result)) return m_result == S_OK ? E_FAIL : m_result;
        const std::string out = dalk::WideToUtf8(text.substr(0, equals));
        std::ofstream(out, std::ios::binary) << m_text;
        std::ofstream(out + ".prj", std::ios::binary) << "none";
        // Set only after both files are written, so a test can tell from it that the statement ran
        // and which file name the object chose.
        written = out;
        return S_OK;
    }
    std::string written;

private:
    std::string m_text;
    HRESULT m_result;
};

struct Folder {
    Folder() {
        dalk::test::StartLibrary();
        path = dalk::test::TempFolder();
        EXPECT_EQ(S_OK, dalk::host::OpenFileWorkspace(path, &workspace));
        EXPECT_EQ(S_OK, YbCreateInstance(dalk::host::CLSID_RasterAnalysisEnvironment, nullptr, 23,
                                         uuidof<IRasterAnalysisEnvironment>(), environment.AsVoid()));
        // The workspace makes the test's folder the place for temporary outputs.
        environment->putref_OutWorkspace(workspace.Get());
    }
    ~Folder() { std::filesystem::remove_all(path); }
    std::string path;
    ComPtr<IWorkspace> workspace;
    ComPtr<IRasterAnalysisEnvironment> environment;
};

// The object stays in `owner`: its temporary text file goes with it.
struct GridTwin {
    static HRESULT Open(Folder& f, IGridEngine* engine, ITable** table, ComPtr<IUnknown>* owner = nullptr) {
        ComPtr<IGrid> grid;
        EXPECT_EQ(S_OK, YbCreateInstance(dalk::kClsidDalkGrid, nullptr, 23, uuidof<IGrid>(), grid.AsVoid()));
        grid->putref_Environment(f.environment.Get());
        static_cast<dalk::DalkGrid*>(grid.Get())->UseEngine(engine);
        grid->put_ExpressionText(BString(L"SAMPLE(points, a)").Get());
        ComPtr<IUnknown> raster(grid.Get());
        // Filled before the call, so the caller holds the object even if opening fails. With no
        // owner the object lives only as long as this function.
        if (owner) *owner = raster;
        return grid->OpenTextAsTable(raster.Get(), table);
    }
};
struct BandTwin {
    static HRESULT Open(Folder& f, IGridEngine* engine, ITable** table, ComPtr<IUnknown>* owner = nullptr) {
        ComPtr<IVUBand> band;
        EXPECT_EQ(S_OK, YbCreateInstance(dalk::kClsidVUBand, nullptr, 23, uuidof<IVUBand>(), band.AsVoid()));
        band->putref_Environment(f.environment.Get());
        // The stub is put in before the expression is evaluated, so no real engine is needed for
        // the SAMPLE text.
        static_cast<dalk::VUBand*>(band.Get())->UseEngine(engine);
        band->put_ExpressionText(BString(L"SAMPLE(points, a)").Get());
        if (owner) *owner = ComPtr<IUnknown>(band.Get());
        return band->OpenTextAsTable(table);
    }
};

template <class Twin>
class TextTables : public ::testing::Test {};
using TwinTypes = ::testing::Types<GridTwin, BandTwin>;
TYPED_TEST_SUITE(TextTables, TwinTypes);

std::wstring FormatOf(const std::string& text) {
    const std::filesystem::path file(text);
    wchar_t buffer[78] = {};
    // The section is named after the text file and lies in the schema.ini of the same folder: for
    // "/tmp/d/t1" it is [t1] in "/tmp/d/schema.ini". A missing entry reads as an empty string.
    GetPrivateProfileStringW(dalk::Utf8ToWide(file.filename().string()).c_str(), L"Format", L"", buffer, 78,
                             dalk::Utf8ToWide((file.parent_path() / "schema.ini").string()).c_str());
    return buffer;
}

LONGLONG Rows(ITable* table) {
    // Starts at -1, so a call that sets nothing is not mistaken for an empty table.
    LONGLONG count = -1;
    EXPECT_EQ(S_OK, table->RowCount(nullptr, &count));
    return count;
}

TYPED_TEST(TextTables, SeparatorFromTheFirstLine) {
    struct Case {
        std::string text;
        const wchar_t* format;
        LONGLONG rows;
    };
    // The last text has an empty first line and a tab only in the second. It gets the comma
    // format, which shows that later lines are not looked at. Its row count of -2 means that only
    // the format is checked.
    for (const Case& c : {Case{"X,Y,V\n1,2,3\n4,5,6\n", L"CSVDelimited", 2},
                          Case{"X\tY\tV\n1\t2\t3\n", L"TabDelimited", 1}, Case{"\nX\tY\n", L"CSVDelimited", -2}}) {
        Folder f;
        // The plain pointer is kept to read `written`, while `held` keeps the engine alive.
        auto* engine = new TextEngine(c.text);
        ComPtr<IGridEngine> held = ComPtr<IGridEngine>::Attach(engine);
        ComPtr<ITable> table;
        ComPtr<IUnknown> owner;
        // The & of a ComPtr gives the address of the pointer inside, as used for the table. The
        // owner parameter needs the address of the ComPtr itself, hence addressof.
        const HRESULT hr = TypeParam::Open(f, engine, &table, std::addressof(owner));
        ASSERT_FALSE(engine->written.empty());
        // The owner is still alive here. Its temporary text, and the schema.ini section with it,
        // would otherwise be gone.
        EXPECT_EQ(std::wstring(c.format), FormatOf(engine->written)) << c.text;
        if (c.rows >= 0) {
            EXPECT_FALSE(std::filesystem::exists(engine->written + ".prj"));
            ASSERT_EQ(S_OK, hr) << c.text;
            EXPECT_EQ(c.rows, Rows(table.Get()));
        }
    }
}

TYPED_TEST(TextTables, AnExistingEntryIsKept) {
    Folder f;
    // Tabs in the first line would give TabDelimited, so the CSVDelimited set by hand below can be
    // told apart from a detected format.
    auto* engine = new TextEngine("A\tB\n1\t2\n");
    ComPtr<IGridEngine> held = ComPtr<IGridEngine>::Attach(engine);
    // The first run names the file; the entry is then set by hand and a second run keeps it.
    ComPtr<ITable> table;
    // The first object is held through the second run, so its clean-up does not take the section
    // away before the second run looks for it.
    ComPtr<IUnknown> first, second;
    ASSERT_EQ(S_OK, TypeParam::Open(f, engine, &table, std::addressof(first)));
    const std::filesystem::path file(engine->written);
    WritePrivateProfileStringW(dalk::Utf8ToWide(file.filename().string()).c_str(), L"Format", L"CSVDelimited",
                               dalk::Utf8ToWide(f.path + "/schema.ini").c_str());
    // The table is released before its file is removed, which frees the name for the second run.
    table.Reset();
    std::filesystem::remove(file);
    // The engine writes the same name again when it is free.
    ASSERT_EQ(S_OK, TypeParam::Open(f, engine, &table, std::addressof(second)));
    // Under another name there is no entry set by hand to keep, so the format is compared only if
    // the name came back.
    if (engine->written == file.string()) {
        EXPECT_EQ(L"CSVDelimited", FormatOf(engine->written));
    }
}

TYPED_TEST(TextTables, FailuresAreResults) {
    Folder f;
    auto* engine = new TextEngine("", E_FAIL);
    ComPtr<IGridEngine> held = ComPtr<IGridEngine>::Attach(engine);
    ComPtr<ITable> table;
    // The engine's own code has to reach the caller, and the table stays null.
    EXPECT_EQ(E_FAIL, TypeParam::Open(f, engine, &table));
    EXPECT_FALSE(table);
    // The same engine would fail with E_FAIL, so E_POINTER shows that the missing out pointer
    // takes precedence over the engine's failure.
    EXPECT_EQ(E_POINTER, TypeParam::Open(f, engine, nullptr));
}

TEST(GridTextTable, ANullRasterIsRefused) {
    dalk::test::StartLibrary();
    ComPtr<IGrid> grid;
    ASSERT_EQ(S_OK, YbCreateInstance(dalk::kClsidDalkGrid, nullptr, 23, uuidof<IGrid>(), grid.AsVoid()));
    ComPtr<ITable> table;
    // A null raster is answered with the state message result and not with E_POINTER. The grid
    // needs no environment, engine or expression to refuse it.
    EXPECT_EQ(dalk::analysis::kStateMessageResult, grid->OpenTextAsTable(nullptr, &table));
}

}  // namespace
