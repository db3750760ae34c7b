// Stacks made from lists of grids by the grid object (MakeIndexStack) and by the band
// (MakeStack), read back with GDAL; the list's refusals; a stack opened as a raster and its
// path; a temporary stack statement.
#include "band/vu_band.h"
#include "grid/dalk_grid.h"
#include "platform/com/utf16.h"
#include "platform/host/environment.h"
#include "platform/host/host.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_map.h"
#include "tests/support/host_rasters.h"
#include "tests/support/info_locks.h"

#include <gdal.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace {

// Each test works in its own temporary folder with three 3 x 2 grids whose cell values are all
// different, so a stack read back shows which grids went in and in what order. The typed suite
// runs one table of lists through two twins with the same Make call. It judges an accepted list by
// the cells GDAL reads, and a refused one by E_FAIL and an unchanged folder. The remaining tests
// use the grid object alone, to open a stack, ask for its path and run a temporary stack
// statement. The fixture starts the library before it writes a raster, and objects are created
// only after that.
std::wstring W(const std::string& s) { return dalk::Utf8ToWide(s); }

struct Files {
    Files() {
        dalk::test::StartLibrary();
        folder = dalk::test::TempFolder();
        for (int g = 0; g < 3; ++g) {
            std::vector<double> cells;
            // Cell i of grid g is g * 100 + i: a holds 0 to 5, b 100 to 105 and c 200 to 205. A
            // wrong or swapped band therefore cannot pass for another.
            for (int i = 0; i < 6; ++i) cells.push_back(g * 100 + i);
            values.push_back(cells);
            dalk::test::MakeGeoTiff(Path(Name(g)), PT_LONG, 3, 2, cells, {}, dalk::test::RasterOptions().Cell(10));
        }
    }
    ~Files() { std::filesystem::remove_all(folder); }
    static std::string Name(int g) { return std::string(1, static_cast<char>('a' + g)); }
    std::string Path(const std::string& file) const { return folder + "/" + file; }
    // The bands of the stack, each as its cells.
    std::vector<std::vector<double>> Bands(const std::string& stack) const {
        std::vector<std::vector<double>> bands;
        GDALDatasetH ds = GDALOpen(Path(stack).c_str(), GA_ReadOnly);
        // A stack that does not open gives no bands, so the comparison in the test fails instead
        // of GDAL being called on a null handle.
        if (!ds) return bands;
        // GDAL numbers bands from 1, so the count itself is the last valid index.
        for (int b = 1; b <= GDALGetRasterCount(ds); ++b) {
            std::vector<double> cells(6);
            // The window and the buffer are both 3 x 2, so nothing is resampled. The two zero
            // spacings mean packed values, row after row, which matches the order in which the
            // fixture wrote them.
            EXPECT_EQ(CE_None, GDALRasterIO(GDALGetRasterBand(ds, b), GF_Read, 0, 0, 3, 2, cells.data(), 3, 2,
                                            GDT_Float64, 0, 0));
            bands.push_back(cells);
        }
        GDALClose(ds);
        return bands;
    }
    std::vector<std::string> Entries() const { return dalk::test::FolderEntries(folder); }
    std::string folder;
    std::vector<std::vector<double>> values;
};

struct GridTwin {
    // A new object serves each list, so nothing set by an earlier case can affect the next.
    HRESULT Make(BSTR stack, LONG count, BSTR list) {
        ComPtr<IGrid> grid;
        EXPECT_EQ(S_OK, YbCreateInstance(dalk::kClsidDalkGrid, nullptr, 23, uuidof<IGrid>(), grid.AsVoid()));
        return grid->MakeIndexStack(stack, count, list);
    }
};
struct BandTwin {
    HRESULT Make(BSTR stack, LONG count, BSTR list) {
        ComPtr<IVUBand> band;
        EXPECT_EQ(S_OK, YbCreateInstance(dalk::kClsidVUBand, nullptr, 23, uuidof<IVUBand>(), band.AsVoid()));
        // MakeStack is called on the class, not through IVUBand. The cast holds because the object
        // was created with the band's class id.
        return static_cast<dalk::VUBand*>(band.Get())->MakeStack(stack, count, list);
    }
};

template <class Twin>
class StackLists : public ::testing::Test {
protected:
    Files files;
    Twin twin;
};
using TwinTypes = ::testing::Types<GridTwin, BandTwin>;
TYPED_TEST_SUITE(StackLists, TwinTypes);

TYPED_TEST(StackLists, ListsAndTheirRefusals) {
    auto& f = this->files;
    auto item = [&](int g) { return f.Path(Files::Name(g)); };
    struct Case {
        std::string list;
        LONG count;
        std::vector<int> members;  // empty: refused
    };
    // The last path component alone is 260 characters, so this entry is over-long however short
    // the temporary folder's path is.
    const std::string longName = f.folder + "/" + std::string(260, 'n');
    // The count is an upper limit: three entries with count 2 give the first two in list order,
    // {2, 0}, and two entries with count 5 give just those two. Blanks around an entry are
    // dropped. A last entry without its ";" refuses the whole list, as does a count of 0 or -4.
    const std::vector<Case> cases = {
        {item(0) + ";" + item(1) + ";" + item(2) + ";", 3, {0, 1, 2}},
        {item(2) + ";" + item(0) + ";" + item(1) + ";", 2, {2, 0}},
        {"  " + item(1) + " ; " + item(2) + ";  ", 5, {1, 2}},
        {item(0) + ";" + item(1) + ";" + item(2), 3, {}},
        {item(0) + ";", 0, {}},
        {item(0) + ";", -4, {}},
        {longName + ";", 1, {}},
        {"", 2, {}},
    };
    // Taken once for all cases, so each accepted case must delete what it made or the next refused
    // case would see a changed folder.
    const std::vector<std::string> before = f.Entries();
    for (const Case& c : cases) {
        BString stack(W(f.Path("s")).c_str()), list(W(c.list).c_str());
        const HRESULT hr = this->twin.Make(stack.Get(), c.count, list.Get());
        if (c.members.empty()) {
            EXPECT_EQ(E_FAIL, hr) << c.list << " " << c.count;
            EXPECT_EQ(before, f.Entries()) << c.list;
            continue;
        }
        ASSERT_EQ(S_OK, hr) << c.list;
        std::vector<std::vector<double>> expected;
        for (int m : c.members) expected.push_back(f.values[static_cast<size_t>(m)]);
        EXPECT_EQ(expected, f.Bands("s")) << c.list;
        std::filesystem::remove(f.Path("s"));
        // The table written beside the stack has to go too. Removing a file that is not there is
        // no error, so this line does not prove that the table existed.
        std::filesystem::remove(f.Path("s.stk.dbf"));
    }
}

TEST(GridStacks, OpenedStackAndItsPath) {
    // Declared before the COM pointers and so destroyed after them: the folder is removed once
    // they have released their objects.
    Files f;
    ComPtr<IGrid> grid;
    ASSERT_EQ(S_OK, YbCreateInstance(dalk::kClsidDalkGrid, nullptr, 23, uuidof<IGrid>(), grid.AsVoid()));
    ComPtr<IRasterAnalysisEnvironment> environment;
    ComPtr<IWorkspace> workspace;
    ASSERT_EQ(S_OK, dalk::host::OpenFileWorkspace(f.folder, &workspace));
    ASSERT_EQ(S_OK, YbCreateInstance(dalk::host::CLSID_RasterAnalysisEnvironment, nullptr, 23,
                                     uuidof<IRasterAnalysisEnvironment>(), environment.AsVoid()));
    environment->putref_OutWorkspace(workspace.Get());
    ASSERT_EQ(S_OK, grid->putref_Environment(environment.Get()));
    // The order c, a differs from the order of the names, and both entries fit the count of 2.
    const std::string list = f.Path("c") + ";" + f.Path("a") + ";";
    ASSERT_EQ(S_OK, grid->MakeIndexStack(BString(W(f.Path("s")).c_str()).Get(), 2, BString(W(list).c_str()).Get()));
    ComPtr<IGeoDataset> raster;
    ASSERT_EQ(S_OK, grid->OpenStack(BString(W(f.Path("s")).c_str()).Get(), &raster));
    ComPtr<IRasterBandCollection> bands;
    ASSERT_EQ(S_OK, raster.As(bands));
    LONG count = 0;
    bands->get_Count(&count);
    EXPECT_EQ(2, count);
    BSTR path = nullptr;
    ASSERT_EQ(S_OK, grid->GetStackPath(raster.Get(), &path));
    // The path comes back exactly as it was given to OpenStack. The returned string belongs to the
    // caller, who frees it.
    EXPECT_EQ(W(f.Path("s")), std::wstring(path));
    SysFreeString(path);
    EXPECT_EQ(E_POINTER, grid->GetStackPath(nullptr, &path));
    // A single grid is no stack: it is saved as a new one-band stack.
    ComPtr<IRasterDataset> single;
    ASSERT_EQ(S_OK, dalk::host::OpenRasterDataset(f.Path("a"), &single));
    path = nullptr;
    ASSERT_EQ(S_OK, grid->GetStackPath(single.Get(), &path));
    const std::string saved = dalk::WideToUtf8(path);
    SysFreeString(path);
    EXPECT_NE(f.Path("a"), saved);
    // Bands puts the fixture folder before the bare file name, so this also shows that the new
    // stack was saved in the output workspace.
    EXPECT_EQ(std::vector<std::vector<double>>{f.values[0]}, f.Bands(std::filesystem::path(saved).filename().string()));
    ComPtr<IGeoDataset> none;
    EXPECT_EQ(E_FAIL, grid->OpenStack(BString(W(f.Path("missing")).c_str()).Get(), &none));
    EXPECT_FALSE(none);
}

TEST(GridStacks, TemporaryStackStatementInTheCallersPath) {
    Files f;
    ComPtr<IGrid> grid;
    ASSERT_EQ(S_OK, YbCreateInstance(dalk::kClsidDalkGrid, nullptr, 23, uuidof<IGrid>(), grid.AsVoid()));
    BString name(L""), options(W(f.Path("a") + " + 1").c_str());
    // The path is passed in already allocated and read again after the call, so the test frees
    // whatever string the variable holds then.
    BSTR path = SysAllocString(W(f.Path("out")).c_str());
    ASSERT_EQ(S_OK, grid->CreateTempStack(name.Get(), options.Get(), 2, &path));
    EXPECT_EQ(W(f.Path("out")), std::wstring(path));
    SysFreeString(path);
    // One band is expected, with a's cells 0 to 5 raised to 1 to 6.
    std::vector<std::vector<double>> expected{f.values[0]};
    for (double& v : expected[0]) v += 1;
    EXPECT_EQ(expected, f.Bands("out"));
}

}  // namespace
