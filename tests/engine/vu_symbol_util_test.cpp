/*
 * Drives the symbol utility through its COM interface and checks what each call leaves behind:
 * entries in the symbol table, datasets on disk, posted messages and reference counts. The test
 * bodies run on threads of their own, because the symbol table and the messages are fetched per
 * thread and the expected indexes, such as 0 for the first raster, hold only in a table that
 * starts empty. A call under test hands back a symbol object, whose name the helpers look up in
 * that table to reach the dataset name. Anything that reads the table or the messages therefore
 * has to run in the same thread body as the utility call.
 */
#include "engine/vu_symbol_table.h"
#include "engine/vu_symbol_util.h"
#include "platform/misc/analysis_operands.h"

#include "platform/host/function/function_raster.h"
#include "platform/host/host.h"
#include "platform/host/table/table_host.h"
#include "platform/pramlet/output_names.h"
#include "platform/pramlet/symbol_object.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_map.h"
#include "tests/support/host_rasters.h"
#include "tests/support/table_literal.h"

#include <gtest/gtest.h>

#include <gdal_priv.h>

#include <atomic>
#include <cfloat>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

// The caller's analysis settings: a host environment for the output workspace, and the
// overwrite switch and mode. Counts its references so tests see everything let go.
class Settings final : public IVUOverwriteSettings {
public:
    Settings(SHORT keep, LONG mode) : keep(keep), mode(mode) {}
    // Clears the result first, so that a refused interface leaves the caller with null and not
    // with an old pointer.
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid == uuidof<IUnknown>() || riid == uuidof<IVUOverwriteSettings>()) {
            *ppv = static_cast<IVUOverwriteSettings*>(this);
            AddRef();
            return S_OK;
        }
        // The environment is a separate object with its own count, so a reference handed out here
        // does not show in refs.
        if (riid == uuidof<IRasterAnalysisEnvironment>()) return environment->QueryInterface(riid, ppv);
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    // Does not delete at zero: the tests keep Settings on the stack, and its scope ends its life.
    ULONG Release() override { return --refs; }
    HRESULT get_KeepExistingOutputs(SHORT* value) override { *value = keep; return S_OK; }
    HRESULT get_OverwriteMode(LONG* value) override { *value = mode; return S_OK; }

    // Starts at 1 for the test's own hold on the object. A reading of 1 at the end of a test
    // therefore means that every reference taken by the utility has been given back.
    std::atomic<ULONG> refs{1};
    SHORT keep;
    LONG mode;
    ComPtr<IRasterAnalysisEnvironment> environment = dalk::host::CreateEnvironment();
};

// Joins before returning, so a body may capture the caller's locals by reference. A failing ASSERT
// inside the body leaves only that body: in a table of cases the loop goes on with the next case.
template <class Fn> void OnFreshThread(Fn fn) {
    std::thread worker(fn);
    worker.join();
}

// Uses EXPECT because an ASSERT cannot return from a function with a result. If creation fails,
// the failure is recorded and the caller gets a null pointer.
ComPtr<IVUSymbolUtil> MakeUtil() {
    ComPtr<IVUSymbolUtil> util;
    EXPECT_EQ(S_OK, YbCreateInstance(dalk::kClsidVUSymbolUtil, util.GetAddressOf(), 23));
    return util;
}

// Callers often pass Folder(path).Get() straight into a call. The temporary pointer lives until
// the end of that full statement, so the workspace stays valid during the call.
ComPtr<IWorkspace> Folder(const std::string& path) {
    ComPtr<IWorkspace> workspace;
    EXPECT_EQ(S_OK, dalk::host::OpenFileWorkspace(path, &workspace));
    return workspace;
}

// The argument must be a live symbol object: neither the query nor the getter is checked here. The
// result is the symbol's name, which is the key into the table and not the dataset name.
std::wstring NameOf(IUnknown* symbolObject) {
    ComPtr<IVUSymbol> symbol;
    symbolObject->QueryInterface(uuidof<IVUSymbol>(), symbol.AsVoid());
    BString name;
    symbol->get_Name(&name);
    return name.c_str();
}

SHORT PermanenceOf(IUnknown* symbolObject) {
    ComPtr<IVUSymbol> symbol;
    symbolObject->QueryInterface(uuidof<IVUSymbol>(), symbol.AsVoid());
    // 7 is neither of the values the tests expect, 0 for temporary and -1 for permanent, so a
    // getter that writes nothing makes the comparison fail.
    SHORT permanence = 7;
    symbol->get_Permanence(&permanence);
    return permanence;
}

// The entry's own name (the dataset name) of a symbol.
std::wstring EntryName(const std::wstring& symbolName) {
    ComPtr<IVUSymbolTable> table = dalk::ThreadSymbolTable();
    LONG kind = 0, index = -1;
    // Find turns the symbol name into a kind and an index, and both are needed to read the entry's
    // name. The placeholder text lets a test assert that there is no entry.
    if (FAILED(table->Find(BString(symbolName.c_str()), &kind, &index))) return L"<none>";
    BString name;
    table->GetNameAt(index, kind, &name);
    return name.c_str();
}

// The stream is a temporary and closes at the end of the statement, so the file is on disk when
// the function returns. Its content is no real raster; these files only need to exist.
void WriteFile(const fs::path& path) { std::ofstream(path) << "x"; }

std::vector<dalk::host::PostedMessage> Messages() { return dalk::host::TakeThreadMessages(); }

}  // namespace

TEST(VUSymbolUtil, TemporaryRasterNamesInTheOutputFolder) {
    OnFreshThread([] {
        std::string folder = dalk::test::NewTempFolder();
        Settings settings(-1, 1);
        // The utility learns the folder only from here: CreateTempRasterName gets no path and has
        // to reach the environment through the settings object.
        settings.environment->putref_OutWorkspace(Folder(folder).Get());
        ComPtr<IVUSymbolUtil> util = MakeUtil();
        ASSERT_TRUE(util);
        WriteFile(fs::path(folder) / "t_t0.tif");  // taken: the next free number is used
        ComPtr<IUnknown> symbol;
        VARIANT empty{};
        ASSERT_EQ(S_OK, util->CreateTempRasterName(nullptr, 0, -1, empty, &settings, nullptr, &symbol, nullptr));
        std::wstring name = EntryName(NameOf(symbol.Get()));
        EXPECT_EQ(L"t_t1.tif", name);
        EXPECT_EQ(0, PermanenceOf(symbol.Get()));

        // A name from the caller's list: a permanent symbol named after the dataset.
        ComPtr<IArray> names = dalk::host::table::CreateArray();
        names->Add(dalk::host::CreateRasterDatasetName(Folder(folder).Get(), L"elev").Get());
        ComPtr<IUnknown> listed;
        ASSERT_EQ(S_OK, util->CreateTempRasterName(names.Get(), 0, -1, empty, &settings, nullptr, &listed, nullptr));
        EXPECT_EQ(L"elev", EntryName(NameOf(listed.Get())));
        EXPECT_EQ(-1, PermanenceOf(listed.Get()));

        // Feature outputs get "y_y" shapefile names.
        ComPtr<IUnknown> features;
        ASSERT_EQ(S_OK, util->CreateTempOutputName(nullptr, 0, 2, -1, empty, &settings, nullptr, &features, nullptr));
        // The number is 0 although t_t0.tif and t_t1.tif are already in use, so raster names do
        // not use up numbers for shapefiles.
        EXPECT_EQ(L"y_y0.shp", EntryName(NameOf(features.Get())));
        // These objects were declared after settings and would otherwise outlive the check below.
        // All are released first, so that any reference they hold is gone when the count is read.
        symbol.Reset();
        listed.Reset();
        features.Reset();
        util.Reset();
        EXPECT_EQ(1u, settings.refs.load());
    });
}

TEST(VUSymbolUtil, ExistingOutputUnderEachOverwriteSetting) {
    // The first four fields set up the case; asked and removed are the expected outcome. The value
    // of answer matters only where hasAnswerer is set.
    struct Case { SHORT keep; LONG mode; bool hasAnswerer; bool answer; bool asked; bool removed; };
    const Case cases[] = {
        {-1, 1, true, true, false, false},  // the switch keeps every output, nobody is asked
        {0, 1, true, true, false, true},    // remove without asking
        {0, 2, true, true, true, true},     // ask: yes
        {0, 2, true, false, true, false},   // ask: no
        {0, 2, false, false, false, false}, // nobody to ask: "no"
        {0, 3, true, true, false, false},   // never remove
    };
    for (const Case& c : cases) {
        OnFreshThread([&] {
            std::string folder = dalk::test::NewTempFolder();
            fs::path output = fs::path(folder) / "out.tif";
            // A real raster is written here, since the case in which the dataset is deleted should
            // work on something that can be opened as one.
            dalk::test::MakeGeoTiff(output.string(), PT_FLOAT, 2, 2, {1, 2, 3, 4});
            ASSERT_TRUE(fs::exists(output));
            std::vector<std::wstring> questions;
            RasterAnalysisMsg::SetYesNoAnswerer(
                c.hasAnswerer ? RasterAnalysisMsg::Answerer([&](const std::wstring& q) {
                    // Runs during CheckOutputName and records each question, so the test can tell
                    // "not asked" from "asked and refused", which both leave the file in place.
                    questions.push_back(q);
                    return c.answer;
                })
                              : RasterAnalysisMsg::Answerer());
            Settings settings(c.keep, c.mode);
            ComPtr<IVUSymbolUtil> util = MakeUtil();
            ComPtr<IUnknown> symbol;
            VARIANT empty{};
            ASSERT_EQ(S_OK, util->CheckOutputName(Folder(folder).Get(), BString(L"out.tif"), 1, -1, empty, &settings,
                                                  nullptr, &symbol, nullptr));
            // The answerer refers to questions and c, which belong to this case, so it is taken
            // out before they go away.
            RasterAnalysisMsg::SetYesNoAnswerer({});
            EXPECT_EQ(c.removed, !fs::exists(output)) << c.keep << " " << c.mode;
            EXPECT_EQ(c.asked ? 1u : 0u, questions.size());
            // Guards the element access: in the cases where nobody is asked the list is empty.
            if (!questions.empty()) {
                EXPECT_EQ(L"Do you want to delete the output dataset?", questions[0]);
            }
            EXPECT_EQ(L"out.tif", EntryName(NameOf(symbol.Get())));  // entered whatever happened
            EXPECT_TRUE(Messages().empty());
        });
    }
}

TEST(VUSymbolUtil, TooLongOutputPathIsRefusedAndNothingIsTouched) {
    OnFreshThread([] {
        std::string folder = dalk::test::NewTempFolder();
        // With the switch off and mode 1, an existing output is removed without a question. The
        // file that survives below thus shows that the length is checked before anything is
        // deleted.
        Settings settings(0, 1);
        ComPtr<IVUSymbolUtil> util = MakeUtil();
        ComPtr<IVUSymbolTable> table = dalk::ThreadSymbolTable();
        // The characters left for the file name after the folder and one separator. If the limit
        // were 260 and the folder had 50 characters, room would be 209: a name of 208 gives a path
        // of 259 and passes, while 209 gives exactly 260 and is refused.
        size_t room = kDatasetPathLimit - (folder.size() + 1);
        for (size_t length : {room - 1, room}) {
            // Four characters are kept back for ".tif", so the whole file name has the wanted
            // length.
            std::string stem(length - 4, 'a');
            fs::path output = fs::path(folder) / (stem + ".tif");
            WriteFile(output);
            ComPtr<IUnknown> symbol;
            VARIANT empty{};
            HRESULT hr = util->CheckOutputName(Folder(folder).Get(), BString(output.filename().wstring().c_str()), 1,
                                               -1, empty, &settings, nullptr, &symbol, nullptr);
            bool tooLong = output.string().size() >= kDatasetPathLimit;
            // Checks the test's own arithmetic: only the longer of the two names may reach the
            // limit.
            EXPECT_EQ(tooLong, length == room);
            auto posted = Messages();
            if (tooLong) {
                EXPECT_EQ(E_FAIL, hr);
                EXPECT_FALSE(symbol);
                EXPECT_TRUE(fs::exists(output));  // not removed
                ASSERT_EQ(1u, posted.size());
                EXPECT_EQ(10424, posted[0].number);
                // The message carries the full path, not just the file name.
                EXPECT_EQ(std::wstring(E_FAIL == hr ? output.wstring() : L""), posted[0].args.at(0));
                LONG kind = 0, index = -1;
                // A refused output must not leave an entry in the table either.
                EXPECT_EQ(E_FAIL, table->Find(BString(output.filename().wstring().c_str()), &kind, &index));
            } else {
                EXPECT_EQ(S_OK, hr);
                EXPECT_TRUE(posted.empty());
            }
        }
        util.Reset();
        EXPECT_EQ(1u, settings.refs.load());
    });
}

TEST(VUSymbolUtil, OutputRasterDatasetsOfBothCellKinds) {
    // The integer field selects the cell kind asked for, and native says whether the name gives a
    // native grid. In these cases the name without an extension does and the .tif name does not.
    struct Case { const wchar_t* name; bool integer; LONG pixelType; LONG noDataType; bool native; };
    const Case cases[] = {
        {L"grid", true, PT_LONG, 1, true},
        {L"image.tif", false, PT_FLOAT, 2, false},
    };
    for (const Case& c : cases) {
        OnFreshThread([&] {
            std::string folder = dalk::test::NewTempFolder();
            ComPtr<IVUSymbolUtil> util = MakeUtil();
            ComPtr<IVUSymbolTable> table = dalk::ThreadSymbolTable();
            // A second interface on the same table, so a row has the same index through both
            // pointers.
            ComPtr<IVURasterSymbolTable> rasters = table.As<IVURasterSymbolTable>();
            BString symbol;
            VARIANT empty{};
            // The entry has to exist before the dataset is made: CreateOutputRasterDataset refers
            // to it by index, which is 0 for the first raster on this thread.
            ASSERT_EQ(S_OK, rasters->AddRaster(Folder(folder).Get(), BString(c.name), 1, -1, empty, &symbol));
            ComPtr<IRasterAnalysisEnvironment> environment = dalk::host::CreateEnvironment();
            // Differs from the cell size of 10 passed to the call, so a cell size left behind in
            // the environment would be noticed.
            dalk::VariantHolder oldCell(7.0);
            environment->SetCellSize(RSK_AS_SPECIFIED, &oldCell, nullptr);
            const LONG description[5] = {0, 0, 0, 0, c.integer ? 1 : 2};
            const double cell = 10.0;
            // The order is left, bottom, right, top. With a cell of 10 this gives (140 - 100) / 10
            // = 4 columns and (230 - 200) / 10 = 3 rows.
            const double extent[4] = {100, 200, 140, 230};
            LONG id = 0;
            ASSERT_EQ(S_OK, util->CreateOutputRasterDataset(0, 2, 4, 1, 0, environment.Get(), description, &cell,
                                                            extent, &id));
            EXPECT_EQ(1000000, id);
            LONG pixelType = 0, type = 0, bits = 0, ioMode = 0, flag = 0;
            rasters->get_PixelType(0, &pixelType);
            dalk::VariantHolder noData;
            rasters->GetNoDataValue(0, &type, &noData);
            rasters->get_StoredValueBits(0, &bits);
            rasters->get_IOMode(0, &ioMode);
            table->get_IntegerFlag(0, 1, &flag);
            EXPECT_EQ(c.native ? c.pixelType : -1, pixelType);  // kept for native grids only
            EXPECT_EQ(c.noDataType, type);
            // The no-data value comes in a VARIANT, so the member read has to match the cell kind.
            // The integer value is one above the lowest 32-bit number, -2147483648.
            if (c.integer) {
                EXPECT_EQ(-2147483647, noData.lVal);
            } else {
                EXPECT_EQ(-FLT_MAX, noData.fltVal);
            }
            EXPECT_EQ(32, bits);
            EXPECT_EQ(4, ioMode);
            EXPECT_EQ(c.integer ? 1 : 2, flag);
            VARIANT_BOOL native = 0;
            rasters->IsNativeGrid(0, &native);
            EXPECT_EQ(c.native ? VARIANT_TRUE : VARIANT_FALSE, native);
            // The environment is as it was.
            LONG kind = 0;
            double size = 0;
            environment->GetCellSize(&kind, &size, nullptr);
            EXPECT_EQ(7.0, size);
            ComPtr<IEnvelope> after;
            environment->GetExtent(&kind, &after);
            // No extent was set before the call, so null here means the one passed in was not left
            // in the environment.
            EXPECT_FALSE(after);
            // The file on disk covers the extent at the cell size.
            ComPtr<IUnknown> object;
            ASSERT_EQ(S_OK, table->GetObjectAt(0, 1, &object));
            // The dataset is used through a plain pointer, so object stays in scope for all the
            // checks that follow.
            auto* gdal = static_cast<GDALDataset*>(dalk::host::GdalDatasetOf(object.Get()));
            ASSERT_NE(nullptr, gdal);
            EXPECT_EQ(int((extent[2] - extent[0]) / cell), gdal->GetRasterXSize());
            EXPECT_EQ(int((extent[3] - extent[1]) / cell), gdal->GetRasterYSize());
            double transform[6] = {};
            gdal->GetGeoTransform(transform);
            // GDAL keeps the upper left corner in elements 0 and 3, here 100 and 230, so the
            // second check uses the top of the extent and not its bottom.
            EXPECT_EQ(extent[0], transform[0]);
            EXPECT_EQ(extent[3], transform[3]);
            EXPECT_EQ(c.integer ? GDT_Int32 : GDT_Float32, gdal->GetRasterBand(1)->GetRasterDataType());

            // Index 3 has no entry. The call has to fail and also overwrite the id with -1, which
            // is why it starts at 0.
            LONG none = 0;
            EXPECT_EQ(E_FAIL, util->CreateOutputRasterDataset(3, 2, 4, 1, 0, environment.Get(), description, &cell,
                                                              extent, &none));
            EXPECT_EQ(-1, none);
        });
    }
}

TEST(VUSymbolUtil, DerivedSymbolsWithoutABandSucceed) {
    OnFreshThread([] {
        std::string folder = dalk::test::NewTempFolder();
        ComPtr<IVUSymbolUtil> util = MakeUtil();
        ComPtr<IUnknown> parent;
        VARIANT empty{};
        ASSERT_EQ(S_OK, util->CheckOutputName(Folder(folder).Get(), BString(L"stack"), 1, -1, empty, nullptr, nullptr,
                                              &parent, nullptr));
        ComPtr<IUnknown> derived;
        // The last argument is null, so no band is asked for and the call can succeed without one.
        ASSERT_EQ(S_OK, util->CreateDerivedSymbol(parent.Get(), 1, nullptr, nullptr, &derived, nullptr));
        ComPtr<IVUSymbol> copy;
        derived->QueryInterface(uuidof<IVUSymbol>(), copy.AsVoid());
        ComPtr<IUnknown> source;
        copy->get_SourceSymbol(&source);
        // Compares object identity: the derived symbol refers to the very object it was made from,
        // not to another one with the same name.
        EXPECT_EQ(parent.Get(), source.Get());
        EXPECT_EQ(-1, PermanenceOf(derived.Get()));
        ComPtr<IVUSymbolTable> table = dalk::ThreadSymbolTable();
        LONG kind = 0, index = -1, linked = -1;
        ASSERT_EQ(S_OK, table->Find(BString(NameOf(derived.Get()).c_str()), &kind, &index));
        ASSERT_EQ(S_OK, table->GetSymbolInfo(index, 1, &linked, nullptr, nullptr, nullptr));
        LONG parentIndex = -1;
        table->Find(BString(NameOf(parent.Get()).c_str()), &kind, &parentIndex);
        // The link is kept in the table too, as the index of the parent's entry, so it has to
        // agree with the object's source symbol.
        EXPECT_EQ(parentIndex, linked);
        EXPECT_TRUE(Messages().empty());
    });
}

TEST(VUSymbolUtil, UnknownSymbolsFailWithTheirMessages) {
    OnFreshThread([] {
        ComPtr<IVUSymbolUtil> util = MakeUtil();
        // Made directly and only given a name, so the table has no entry for it and both calls
        // below fail in their lookup.
        ComPtr<IVUSymbol> ghost = dalk::CreateSymbolObject();
        ghost->put_Name(BString(L"__1000042"));
        ComPtr<IUnknown> out;
        EXPECT_EQ(E_FAIL, util->CreateRasterFromSymbolDataset(ghost.Get(), &out));
        EXPECT_EQ(E_FAIL, util->CheckSpatialReference(ghost.Get(), nullptr, &out));
        EXPECT_FALSE(out);
        auto posted = Messages();
        ASSERT_EQ(2u, posted.size());
        // The messages come in the order of the calls: the first number belongs to the raster
        // request, the second to the spatial reference check.
        EXPECT_EQ(10162, posted[0].number);
        EXPECT_EQ(10157, posted[1].number);
        EXPECT_EQ(L"__1000042", posted[0].args.at(0));
        // Null arguments are answered with E_POINTER. These calls come after the messages were
        // taken, so they have no part in the count above.
        EXPECT_EQ(E_POINTER, util->CreateRasterFromSymbolDataset(nullptr, &out));
        LONG id = 0;
        EXPECT_EQ(E_POINTER, util->CreateOutputRasterDataset(0, 0, 0, 1, 0, nullptr, nullptr, nullptr, nullptr, &id));
    });
}

TEST(VUSymbolUtil, DeletingAnExistingFileFollowsTheMode) {
    // When settings is false a null pointer is passed and mode has no effect; the expected result
    // is then that the files stay.
    struct Case { bool settings; LONG mode; bool removed; };
    const Case cases[] = {{true, 1, true}, {true, 3, false}, {false, 0, false}};
    for (const Case& c : cases) {
        OnFreshThread([&] {
            std::string folder = dalk::test::NewTempFolder();
            fs::path data = fs::path(folder) / "t_tgrid.flt";
            fs::path header = fs::path(folder) / "t_tgrid.hdr";
            WriteFile(data);
            WriteFile(header);
            Settings settings(0, c.mode);
            ComPtr<IVUSymbolUtil> util = MakeUtil();
            ComPtr<IUnknown> symbol;
            ASSERT_EQ(S_OK, util->DeleteExistingOutput(BString(data.wstring().c_str()), c.settings ? &settings : nullptr,
                                                       nullptr, &symbol, nullptr));
            EXPECT_EQ(c.removed, !fs::exists(data));
            EXPECT_EQ(c.removed, !fs::exists(header));  // the header goes with its data only
            // The symbol is handed back as temporary whether or not the files were removed.
            EXPECT_EQ(0, PermanenceOf(symbol.Get()));
        });
    }
}

TEST(VUSymbolUtil, TemporaryWorkspaceEntersANewRaster) {
    OnFreshThread([] {
        std::string folder = dalk::test::NewTempFolder();
        ComPtr<IVUSymbolUtil> util = MakeUtil();
        BString name;
        // Returns a symbol name, which EntryName turns into the dataset name. The folder is new
        // and empty, so the numbering starts at 0.
        ASSERT_EQ(S_OK, util->OpenTempWorkspace(BString(fs::path(folder).wstring().c_str()), &name));
        EXPECT_EQ(L"t_t0.tif", EntryName(name.c_str()));
        EXPECT_EQ(E_POINTER, util->OpenTempWorkspace(nullptr, nullptr));
    });
}

TEST(VUSymbolUtil, AskingForABandFailsUntilTheBandExistsAndLeavesNoEntry) {
    OnFreshThread([] {
        std::string folder = dalk::test::NewTempFolder();
        ComPtr<IVUSymbolUtil> util = MakeUtil();
        ComPtr<IUnknown> probe;
        // Finds out whether the band class can be created at all. The test covers both outcomes,
        // and the result is also the error expected from the utility if it cannot.
        HRESULT bandClass = YbCreateInstance(dalk::kClsidVUBand, nullptr, 23, uuidof<IUnknown>(), probe.AsVoid());
        ComPtr<IUnknown> symbol, band;
        VARIANT empty{};
        // Passing a pointer for the band is what makes the call create one; the other tests pass
        // null there.
        HRESULT hr = util->CheckOutputName(Folder(folder).Get(), BString(L"out.tif"), 1, -1, empty, nullptr, nullptr,
                                           &symbol, &band);
        if (SUCCEEDED(bandClass)) {
            // The band the utility makes is bound to the symbol it made: it names its output by it.
            ASSERT_EQ(S_OK, hr);
            ComPtr<IVUBand> made;
            ComPtr<IVUSymbol> madeSymbol;
            ASSERT_EQ(S_OK, QueryTo(band.Get(), &made));
            ASSERT_EQ(S_OK, QueryTo(symbol.Get(), &madeSymbol));
            BString bandName, symbolName;
            EXPECT_EQ(S_OK, made->get_OutputName(&bandName));
            EXPECT_EQ(S_OK, madeSymbol->get_Name(&symbolName));
            EXPECT_EQ(std::wstring(symbolName.Get()), std::wstring(bandName.Get()));
            // The symbol does not hold its band back (the two would keep each other alive).
            ComPtr<IUnknown> object;
            madeSymbol->get_Band(&object);
            EXPECT_FALSE(object);
            return;
        }
        // The creation error comes back unchanged. Both results stay null and the name is not
        // found in the table, so a failed request leaves no half-made output.
        EXPECT_EQ(bandClass, hr);
        EXPECT_FALSE(symbol);
        EXPECT_FALSE(band);
        EXPECT_EQ(L"<none>", EntryName(L"out.tif"));
    });
}
