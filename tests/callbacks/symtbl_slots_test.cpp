// The SYMTBL_Call slots one by one: the return conventions, the installation, the
// run-length rows, and the window, cell and mask callbacks against host rasters.
#include "callbacks/legacy_conventions.h"
#include "callbacks/symtbl_callbacks.h"
#include "callbacks/vu_callback_manager.h"
#include "engine/vu_symbol_table_interfaces.h"
#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "platform/legacy/dravis/symtbl_slots.h"
#include "platform/tolvek/create_instance.h"
#include "tests/callbacks/failing_raster.h"
#include "tests/callbacks/thread_objects.h"
#include "platform/tolvek/string816.h"
#include "server/class_map.h"
#include "tests/support/host_rasters.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

namespace {

using namespace dalk::legacy_result;

TEST(LegacyConventions, EveryConventionOverTheResultsThatMatter) {
    const HRESULT kOther = static_cast<HRESULT>(0x80070057);
    struct Row {
        const char* name;
        int32_t (*fn)(HRESULT);
        int32_t ok, sFalse, eFail, other;
    };
    const Row rows[] = {
        {"status", Status, 1, 1, -1, -1},
        {"zero status", ZeroStatus, 0, 0, -1, -1},
        {"flipped", FlippedStatus, 0, 0, 1, 1},
        {"exact", ExactStatus, 1, -1, -1, -1},
        {"exact zero", ExactZeroStatus, 0, -1, -1, -1},
        {"success test", SuccessTest, 1, 1, 0, 0},
        {"not failed", NotFailedTest, 1, 1, 0, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.ok, row.fn(S_OK));
        EXPECT_EQ(row.sFalse, row.fn(S_FALSE));
        EXPECT_EQ(row.eFail, row.fn(E_FAIL));
        EXPECT_EQ(row.other, row.fn(kOther));
    }
    EXPECT_EQ(42, GuardedValue(S_FALSE, 42));
    EXPECT_EQ(-1, GuardedValue(E_FAIL, 42));
    EXPECT_EQ(42, PlainValue(E_FAIL, 42));
    EXPECT_EQ(1, dalk::legacy_result::Test(static_cast<int16_t>(-1)));
    EXPECT_EQ(0, dalk::legacy_result::Test(0));
}

int32_t Sentinel() { return 777; }

TEST(SymtblInstall, FillsItsSlotsAndLeavesTheOthers) {
    CALL_Table* table = SYMTBL_Call();
    for (int32_t index : {17, 32, 33, 47, 107, 108}) CALL_SetCall(table, index, CALL_AsFunction(&Sentinel));
    dalk::InstallLegacyEngineHooks();
    for (int32_t index : {32, 33, 47, 107, 108}) EXPECT_EQ(CALL_AsFunction(&Sentinel), CALL_GetCall(table, index)) << index;
    // Stubs answer without looking at their arguments.
    for (int32_t index : {17, 29, 35, 39, 43, 50, 56, 60, 65})
        EXPECT_EQ(0, reinterpret_cast<int32_t (*)()>(CALL_GetCall(table, index))()) << index;
    EXPECT_EQ(-1, reinterpret_cast<int32_t (*)()>(CALL_GetCall(table, 52))());
    EXPECT_EQ(CALL_GetCall(table, 0), CALL_GetCall(table, 15));
    EXPECT_EQ(CALL_GetCall(table, 7), CALL_GetCall(table, 16));
}

// Run-length rows: the run count, lengths and the values moved to the front.
TEST(SymtblRunLength, EncodesRowsInPlace) {
    auto f = [](float v) {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        return bits;
    };
    const uint32_t nan = f(std::numeric_limits<float>::quiet_NaN());
    struct Case {
        const char* name;
        int32_t selector;
        std::vector<uint32_t> cells;
        int32_t answer;
    };
    const Case cases[] = {
        {"integers", 1, {7, 7, 3, 3, 3}, 1},
        {"signed zeros are one float run", 2, {f(0.0f), f(-0.0f), f(1.5f)}, 1},
        {"NaN never joins", 2, {nan, nan}, 1},
        {"no cells", 1, {}, 1},
        {"bad selector", 3, {1, 1}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> values = c.cells;
        std::vector<int32_t> lengths(values.size() + 1, -5);
        int32_t count = -5;
        ASSERT_EQ(c.answer, dalk::EncodeRuns(static_cast<int32_t>(values.size()), c.selector, &count, lengths.data(),
                                             values.data()));
        if (c.answer < 0) {
            EXPECT_EQ(-5, count);
            continue;
        }
        // Reference: expand the runs and compare with the input cell by cell.
        std::vector<uint32_t> expanded;
        for (int32_t run = 0; run < count; ++run)
            for (int32_t k = 0; k < lengths[static_cast<size_t>(run)]; ++k) expanded.push_back(values[static_cast<size_t>(run)]);
        ASSERT_EQ(c.cells.size(), expanded.size());
        int32_t expectedRuns = c.cells.empty() ? 0 : 1;
        for (size_t i = 1; i < c.cells.size(); ++i) {
            float a, b;
            std::memcpy(&a, &c.cells[i - 1], 4);
            std::memcpy(&b, &c.cells[i], 4);
            const bool same = c.selector == 1 ? c.cells[i - 1] == c.cells[i] : a == b;
            if (!same) ++expectedRuns;
            if (c.selector == 1) {
                EXPECT_EQ(c.cells[i], expanded[i]);
            }
        }
        EXPECT_EQ(expectedRuns, count);
    }
}


template <class Fn>
Fn Slot(int32_t index) {
    return reinterpret_cast<Fn>(CALL_GetCall(SYMTBL_Call(), index));
}

// A fresh thread's symbol table and manager, held for the test, with the slots installed.
struct SlotFixture {
    ComPtr<IVUSymbolTable> symbols = Thread<IVUSymbolTable>(dalk::kClsidVUSymbolTable);
    ComPtr<IVURasterSymbolTable> rasters = Thread<IVURasterSymbolTable>(dalk::kClsidVUSymbolTable);
    ComPtr<IVUCallbackManager> manager = Thread<IVUCallbackManager>(dalk::kClsidVUCallbackManager);
    ComPtr<IVURasterIOCallbacks> io = Thread<IVURasterIOCallbacks>(dalk::kClsidVUCallbackManager);
    SlotFixture() { dalk::InstallLegacyEngineHooks(); }
    int32_t IdOf(const dalk::test::TestRaster& raster, std::string* symbol = nullptr) {
        BString name;
        EXPECT_EQ(S_OK, rasters->AddRasterSymbol(raster.raster.Get(), 0, raster.dataset.Get(), nullptr, nullptr, &name));
        LONG kind = dalk::kSymbolRaster, index = -1, id = -1;
        EXPECT_EQ(S_OK, symbols->Find(name, &kind, &index));
        EXPECT_EQ(S_OK, rasters->IdFromIndex(index, &id));
        if (symbol) *symbol = String816Helper::convert(name.c_str());
        return id;
    }
};

template <class Fn>
void OnFreshThread(Fn fn) {
    std::thread worker(fn);
    worker.join();
}

TEST(SymtblWindow, SnapsTheBoxAndMapsPointsToCells) {
    OnFreshThread([] {
        SlotFixture f;
        // SetWindow snaps from the lower left corner, with no minimum of one cell.
        struct Snap {
            double box[4];
            double expected[4];
        };
        const Snap snaps[] = {{{0, 0, 10.4, 10.6}, {0, 0, 10, 11}}, {{5, 5, 5.2, 6}, {5, 5, 5, 6}}};
        for (const Snap& s : snaps) {
            const double cell[2] = {1, 1};
            double out[4] = {};
            ASSERT_EQ(1, Slot<SYMTBL_SetWindowFn>(18)(s.box, cell, out));
            for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(s.expected[i], out[i]) << i;
        }
        const double box[4] = {0, 0, 8, 6}, cell[2] = {1, 1};
        double out[4];
        ASSERT_EQ(1, Slot<SYMTBL_SetWindowFn>(18)(box, cell, out));
        auto raster = dalk::test::MakeMemRaster(PT_LONG, 4, 3, std::vector<double>(12, 1.0));
        const int32_t id = f.IdOf(raster);
        EXPECT_EQ(8, Slot<SYMTBL_IdFn>(22)(id));
        EXPECT_EQ(6, Slot<SYMTBL_IdFn>(23)(id));
        EXPECT_EQ(-1, Slot<SYMTBL_IdFn>(22)(id + 1));   // unknown raster id
        using MapFn = int32_t (*)(int32_t, double, double, int32_t*, int32_t*);
        struct Point {
            double x, y;
            int32_t column, row;
        };
        // Edges: xmax is the last column, ymax row 0, ymin the last row; outside is not clamped.
        const Point points[] = {{0, 6, 0, 0}, {8, 0, 7, 5}, {3.5, 2.5, 3, 3}, {-0.5, 3, -1, 2}, {8.5, 6.5, 8, -1}};
        for (const Point& p : points) {
            int32_t column = 99, row = 99;
            ASSERT_EQ(1, Slot<MapFn>(26)(id, p.x, p.y, &column, &row));
            EXPECT_EQ(p.column, column) << p.x << "," << p.y;
            EXPECT_EQ(p.row, row) << p.x << "," << p.y;
        }
    });
}

TEST(SymtblRows, ReadByCoordinatesOnTheWindowAndWriteCellsBack) {
    OnFreshThread([] {
        SlotFixture f;
        // 5 x 4 cells of 1 from (10, 24); the window starts a cell to the left of it.
        std::vector<double> values;
        std::vector<uint8_t> valid;
        for (int i = 0; i < 20; ++i) {
            values.push_back(i * 3);
            valid.push_back(i == 7 ? 0 : 1);
        }
        auto raster = dalk::test::MakeMemRaster(PT_LONG, 5, 4, values, valid, dalk::test::RasterOptions().Origin(10, 24));
        const int32_t id = f.IdOf(raster);
        const double box[4] = {9, 20, 15, 24}, cell[2] = {1, 1};
        double out[4];
        ASSERT_EQ(1, Slot<SYMTBL_SetWindowFn>(18)(box, cell, out));
        for (int32_t row = 0; row < 4; ++row) {
            std::vector<int32_t> line(6, 0);
            ASSERT_EQ(1, Slot<SYMTBL_RowFn>(37)(id, row, line.data()));
            for (int32_t c = 0; c < 6; ++c) {
                const int32_t source = c - 1;   // the raster starts one cell right of the window
                const size_t at = static_cast<size_t>(row * 5 + source);
                const int32_t expected =
                    source < 0 || !valid[at] ? -2147483647 : static_cast<int32_t>(values[at]);
                EXPECT_EQ(expected, line[static_cast<size_t>(c)]) << row << "," << c;
            }
        }
        // Cells outside the window read as NoData; a cell read goes through the same block.
        using CellFn = int32_t (*)(int32_t, int32_t, int32_t, void*);
        int32_t value = 0;
        ASSERT_EQ(1, Slot<CellFn>(45)(id, 3, 2, &value));
        EXPECT_EQ(static_cast<int32_t>(values[2 * 5 + 2]), value);
        ASSERT_EQ(1, Slot<CellFn>(45)(id, 6, 0, &value));
        EXPECT_EQ(-2147483647, value);
        // A float read of an integer raster gives the same numbers as floats.
        std::vector<float> floats(6);
        ASSERT_EQ(1, Slot<SYMTBL_RowFn>(38)(id, 0, floats.data()));
        EXPECT_EQ(-FLT_MAX, floats[0]);
        EXPECT_EQ(static_cast<float>(values[0]), floats[1]);
        // A negative or too large row fails.
        EXPECT_EQ(-1, Slot<SYMTBL_RowFn>(37)(id, 4, floats.data()));
        // Run-length row of integers: 41 reads and encodes.
        using RunFn = int32_t (*)(int32_t, int32_t, int32_t*, int32_t*, void*);
        std::vector<int32_t> cells(6), lengths(6);
        int32_t count = 0;
        ASSERT_EQ(1, Slot<RunFn>(41)(id, 0, &count, lengths.data(), cells.data()));
        EXPECT_EQ(6, count);   // NoData then five different values
        // Statistics request: a number below the raster range answers -1.
        EXPECT_EQ(-1, Slot<SYMTBL_IdFn>(4)(999999));
        EXPECT_EQ(1, Slot<SYMTBL_IdFn>(4)(id));
    });
}

}  // namespace

namespace {

TEST(SymtblRows, AFailedReadLeavesNoBlockStandingForTheNewRows) {
    OnFreshThread([] {
        SlotFixture f;
        std::vector<double> values;
        for (int i = 0; i < 3 * 300; ++i) values.push_back(i);
        auto raster = dalk::test::MakeMemRaster(PT_LONG, 3, 300, values);
        const int32_t id = f.IdOf(raster);
        LONG index = -1;
        ASSERT_EQ(S_OK, f.rasters->IndexFromId(id, &index));
        auto* failing = new FailingRaster(raster.raster);
        ComPtr<IRaster> held = ComPtr<IRaster>::Attach(static_cast<IRaster*>(failing));
        ASSERT_EQ(S_OK, f.rasters->SetRasterAt(index, held.Get()));
        const double box[4] = {0, 0, 3, 300}, cell[2] = {1, 1};
        double out[4];
        ASSERT_EQ(1, Slot<SYMTBL_SetWindowFn>(18)(box, cell, out));
        std::vector<int32_t> line(3);
        ASSERT_EQ(1, Slot<SYMTBL_RowFn>(37)(id, 0, line.data()));
        EXPECT_EQ(0, line[0]);
        failing->fail = true;
        EXPECT_EQ(-1, Slot<SYMTBL_RowFn>(37)(id, 250, line.data()));
        failing->fail = false;
        // The row now comes from a read of its own block, not from the block of row 0.
        const int readsBefore = failing->reads;
        ASSERT_EQ(1, Slot<SYMTBL_RowFn>(37)(id, 250, line.data()));
        EXPECT_EQ(readsBefore + 1, failing->reads);
        for (int c = 0; c < 3; ++c) EXPECT_EQ(static_cast<int32_t>(values[250 * 3 + c]), line[c]);
    });
}

}  // namespace

namespace {

TEST(SymtblNames, SplitsSymbolNamesAndLeavesOthersToTheGridLibrary) {
    OnFreshThread([] {
        SlotFixture f;
        using SplitFn = int32_t (*)(const char*, char*, char*);
        auto split = Slot<SplitFn>(14);
        char name[256], item[256];
        std::string symbol;
        auto raster = dalk::test::MakeMemRaster(PT_LONG, 2, 2, {1, 2, 3, 4});
        f.IdOf(raster, &symbol);
        ASSERT_EQ(1, split(symbol.c_str(), name, item));
        EXPECT_EQ(symbol, name);
        EXPECT_STREQ("VALUE", item);
        // Not a raster symbol (a table id, a path): the grid library's split.
        struct Case {
            const char* text;
            const char* name;
            const char* item;
        };
        const Case cases[] = {{"__90001", "__90001", "VALUE"},
                              {"/data/dem.tif", "/data/dem.tif", "VALUE"},
                              {"/data/zones.zone", "/data/zones", "zone"},
                              {"soils", "soils", "VALUE"}};
        for (const Case& c : cases) {
            ASSERT_EQ(1, split(c.text, name, item)) << c.text;
            EXPECT_STREQ(c.name, name) << c.text;
            EXPECT_STREQ(c.item, item) << c.text;
        }
        const std::string tooLong(300, 'a');
        EXPECT_EQ(-1, split(tooLong.c_str(), name, item));
    });
}

TEST(SymtblSettings, BlockSizeAndOutputOption) {
    OnFreshThread([] {
        SlotFixture f;
        using SizeFn = void (*)(int32_t, int32_t);
        using OptionFn = void (*)(int32_t);
        using BlockFn = int32_t (*)(int32_t, int32_t*, int32_t*);
        LONG option = -1;
        struct OptionCase {
            int32_t given;
            LONG stored;
        };
        for (const OptionCase& c : {OptionCase{7, 0}, OptionCase{2, 2}, OptionCase{0, 0}, OptionCase{3, 3}}) {
            Slot<OptionFn>(95)(c.given);
            ASSERT_EQ(S_OK, f.io->GetOutputOption(&option));
            EXPECT_EQ(c.stored, option) << c.given;
        }
        // The engine's own block size wins without asking the symbol table, even for an id
        // it does not know; a size of 0 rows is no size.
        Slot<SizeFn>(94)(256, 32);
        int32_t columns = 0, rows = 0;
        EXPECT_EQ(1, Slot<BlockFn>(13)(1234567, &columns, &rows));
        EXPECT_EQ(256, columns);
        EXPECT_EQ(32, rows);
        Slot<SizeFn>(94)(256, 0);
        EXPECT_EQ(-1, Slot<BlockFn>(13)(1234567, &columns, &rows));
    });
}

}  // namespace

namespace {

// An output written through cell lists and a window: every cell where it was put, the
// rest NoData, read back after the statistics request wrote the last block.
TEST(SymtblRows, CellListsAndWindowsLandWhereTheyAreAimed) {
    OnFreshThread([] {
        SlotFixture f;
        const double box[4] = {0, 0, 5, 200}, cell[2] = {1, 1};
        double out[4];
        ASSERT_EQ(1, Slot<SYMTBL_SetWindowFn>(18)(box, cell, out));
        BString symbol;
        dalk::VariantHolder none;
        ASSERT_EQ(S_OK, f.rasters->AddRaster(dalk::host::InMemoryWorkspace().Get(), BString(L"cell_lists"), 1, -1, none, &symbol));
        int32_t description[64] = {};
        description[4] = 1;
        const std::string name = String816Helper::convert(symbol.c_str());
        const int32_t id = Slot<SYMTBL_CreateFn>(2)(name.c_str(), 4, 4, description, 0, 0);
        ASSERT_GE(id, 1000000);
        using ListFn = int32_t (*)(int32_t, int32_t, int32_t, const int32_t*, const void*);
        std::vector<std::vector<int32_t>> expected(200, std::vector<int32_t>(5, -2147483647));
        for (int32_t row : {3, 70, 150, 199}) {   // rows inside blocks, not at their start; every block touched
            const int32_t lengths[2] = {2, 3}, values[2] = {row, -row};
            ASSERT_EQ(1, Slot<ListFn>(51)(id, row, 2, lengths, values));
            expected[row] = {row, row, -row, -row, -row};
        }
        const int32_t overflow[1] = {6}, value[1] = {1};
        EXPECT_EQ(-1, Slot<ListFn>(51)(id, 4, 1, overflow, value));
        using WindowFn = int32_t (*)(int32_t, int32_t, int32_t, int32_t, int32_t, void**);
        int32_t a[2] = {7, 8}, b[2] = {9, 10};
        void* rows[2] = {a, b};
        ASSERT_EQ(1, Slot<WindowFn>(48)(id, 3, 149, 2, 2, rows));   // over row 150's cells
        expected[149][3] = 7;
        expected[149][4] = 8;
        expected[150][3] = 9;
        expected[150][4] = 10;
        ASSERT_EQ(1, Slot<SYMTBL_IdFn>(5)(id));
        LONG kind = dalk::kSymbolRaster, index = -1;
        ASSERT_EQ(S_OK, f.symbols->Find(symbol, &kind, &index));
        ComPtr<IUnknown> object;
        ASSERT_EQ(S_OK, f.symbols->GetObjectAt(index, dalk::kSymbolRaster, &object));
        const dalk::test::Cells cells = dalk::test::GdalBand(object.Get());
        ASSERT_EQ(1000u, cells.values.size());
        for (int32_t r = 0; r < 200; ++r)
            for (int32_t c = 0; c < 5; ++c) {
                const size_t at = static_cast<size_t>(r * 5 + c);
                const bool valid = expected[r][c] != -2147483647;
                ASSERT_EQ(valid, cells.valid[at] != 0) << r << "," << c;
                if (valid) {
                    ASSERT_EQ(expected[r][c], cells.values[at]) << r << "," << c;
                }
            }
    });
}

}  // namespace

namespace {

// Windows of a raster opened for windows (access mode 6): one block at the window's corner,
// of the engine's block size (slot 94) or else of the first window's size, kept; cells
// outside the analysis window and beyond the window's width and height are NoData; a window
// larger than the block fails instead of filling only part of the caller's rows.
TEST(SymtblWindows, ModeSixServesBlocksAtTheWindowCorner) {
    OnFreshThread([] {
        SlotFixture f;
        const int32_t columns = 10, rows = 6;
        std::vector<double> values;
        std::vector<uint8_t> valid;
        for (int i = 0; i < columns * rows; ++i) {
            values.push_back(i * 7 - 20);
            valid.push_back(i % 9 == 4 ? 0 : 1);
        }
        auto raster = dalk::test::MakeMemRaster(PT_LONG, columns, rows, values, valid,
                                                dalk::test::RasterOptions().Origin(100, 50));
        std::string symbol;
        const int32_t id = f.IdOf(raster, &symbol);
        const double box[4] = {100, 44, 110, 50}, cell[2] = {1, 1};
        double out[4];
        ASSERT_EQ(1, Slot<SYMTBL_SetWindowFn>(18)(box, cell, out));
        int32_t type = 0, description[64] = {};
        double size[2] = {0, 0};
        ASSERT_EQ(id, Slot<SYMTBL_OpenFn>(1)(symbol.c_str(), 0, 6, 6, &type, description, size));
        using WindowFn = int32_t (*)(int32_t, int32_t, int32_t, int32_t, int32_t, void**);
        using BlockSizeFn = void (*)(int32_t, int32_t);
        // The cell of the raster at window column c, row r, as the engine must see it.
        auto expected = [&](int32_t c, int32_t r) {
            if (c < 0 || r < 0 || c >= columns || r >= rows) return -2147483647;
            const size_t at = static_cast<size_t>(r * columns + c);
            return valid[at] ? static_cast<int32_t>(values[at]) : -2147483647;
        };
        auto read = [&](int32_t x, int32_t y, int32_t width, int32_t height, int32_t bw, int32_t bh,
                        std::vector<int32_t>& cells) {
            cells.assign(static_cast<size_t>(bw * bh), 12345);
            std::vector<void*> pointers;
            for (int32_t r = 0; r < bh; ++r) pointers.push_back(cells.data() + r * bw);
            return Slot<WindowFn>(31)(id, x, y, width, height, pointers.data());
        };
        std::vector<int32_t> cells;
        // A block of 16 x 4 from the engine; the window starts above and left of the raster.
        Slot<BlockSizeFn>(94)(16, 4);
        ASSERT_EQ(1, read(-2, -1, 12, 3, 16, 4, cells));
        for (int32_t r = 0; r < 4; ++r)
            for (int32_t c = 0; c < 16; ++c) {
                const int32_t want = r < 3 && c < 12 ? expected(c - 2, r - 1) : -2147483647;
                EXPECT_EQ(want, cells[static_cast<size_t>(r * 16 + c)]) << c << "," << r;
            }
        // No engine block size: the first window's size is the block from then on.
        Slot<BlockSizeFn>(94)(0, 0);
        ASSERT_EQ(1, read(0, 2, 10, 4, 10, 4, cells));
        for (int32_t r = 0; r < 4; ++r)
            for (int32_t c = 0; c < 10; ++c) EXPECT_EQ(expected(c, r + 2), cells[static_cast<size_t>(r * 10 + c)]);
        ASSERT_EQ(1, read(3, 0, 5, 2, 10, 4, cells));
        for (int32_t r = 0; r < 4; ++r)
            for (int32_t c = 0; c < 10; ++c)
                EXPECT_EQ(r < 2 && c < 5 ? expected(c + 3, r) : -2147483647, cells[static_cast<size_t>(r * 10 + c)]);
        std::vector<int32_t> wide;
        EXPECT_EQ(-1, read(0, 0, 11, 4, 11, 4, wide));
        EXPECT_EQ(-1, read(0, 0, 10, 5, 10, 5, wide));
    });
}

}  // namespace
