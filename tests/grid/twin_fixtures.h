// The grid object and the band as twins of the typed tests: a fixture folder with two
// small rasters, and for each twin how a test makes a face, an input operand over a file,
// an operand over another face, and reads an evaluated face's cells.
#pragma once

#include "band/vu_band.h"
#include "engine/vu_symbol_util.h"
#include "grid/dalk_grid.h"
#include "grid/engine_state.h"
#include "platform/com/utf16.h"
#include "platform/host/dataset.h"
#include "platform/host/environment.h"
#include "platform/host/host.h"
#include "platform/host/object.h"
#include "platform/host/table/arrays.h"
#include "platform/legacy/lumbro/lumbro.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_map.h"
#include "tests/grid/twin_setup.h"
#include "tests/support/host_rasters.h"
#include "tests/support/info_locks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace op = dalk::operand;
using dalk::analysis::kStateMessageResult;

std::wstring W(const std::string& s) { return dalk::Utf8ToWide(s); }

template <class Face>
LONG StateOf(Face* face) {
    LONG state = -9;
    EXPECT_EQ(S_OK, face->get_State(&state));
    return state;
}

template <class Face>
std::wstring TextOf(Face* face) {
    BSTR text = nullptr;
    if (FAILED(face->get_ExpressionText(&text))) return L"<failed>";
    std::wstring result = text ? text : L"";
    SysFreeString(text);
    return result;
}

// A fixture folder with an output workspace and an analysis environment over it; a test's
// own rasters are written into `folder` by the fixture that derives from it.
struct TwinFolder {
    TwinFolder() {
        dalk::test::StartLibrary();
        folder = dalk::test::TempFolder();
        dalk::gridtest::OpenOutputs(folder, workspace, environment);
    }
    std::vector<std::string> Entries() const { return dalk::test::FolderEntries(folder); }
    std::string folder;
    ComPtr<IWorkspace> workspace;
    ComPtr<IRasterAnalysisEnvironment> environment;
};

// The rasters of every test: two 3 x 2 float rasters on one grid of 10-unit cells.
struct Files : TwinFolder {
    Files() {
        for (int i = 0; i < 6; ++i) {
            a.push_back(0.5 * i - 1);
            b.push_back(4.0 * i + 0.25);
        }
        dalk::test::MakeGeoTiff(folder + "/a.tif", PT_FLOAT, 3, 2, a, {}, dalk::test::RasterOptions().Cell(10).Origin(0, 20));
        dalk::test::MakeGeoTiff(folder + "/b.tif", PT_FLOAT, 3, 2, b, {}, dalk::test::RasterOptions().Cell(10).Origin(0, 20));
    }
    std::vector<double> a, b;
};

// The grid object: operands are grids bound to paths.
struct GridTwin {
    using Face = IGrid;
    using Core = dalk::DalkGrid;
    using Operand = ComPtr<IGrid>;
    static constexpr bool kIsGrid = true;
    static constexpr CLSID kClsid = dalk::kClsidDalkGrid;
    explicit GridTwin(TwinFolder& f) : files(f) {}

    ComPtr<IGrid> NewFace() {
        ComPtr<IGrid> grid;
        EXPECT_EQ(S_OK, YbCreateInstance(dalk::kClsidDalkGrid, nullptr, 23, uuidof<IGrid>(), grid.AsVoid()));
        if (grid) {
            EXPECT_EQ(S_OK, grid->putref_Environment(files.environment.Get()));
        }
        return grid;
    }
    Operand Input(const std::string& file) {
        ComPtr<IGrid> grid = NewFace();
        BString path(W(files.folder + "/" + file).c_str());
        EXPECT_EQ(S_OK, grid->BindPath(path.Get(), VARIANT_FALSE, nullptr));
        return grid;
    }
    std::wstring InputText(const std::string& file) { return W(files.folder + "/" + file); }
    Operand Wrap(const ComPtr<IGrid>& face) { return face; }
    static IGrid* Raw(const Operand& o) { return o.Get(); }
    // The cells of an evaluated face's output.
    dalk::test::Cells Output(IGrid* face) {
        ComPtr<IRasterDataset> result;
        EXPECT_EQ(S_OK, dalk::host::OpenRasterDataset(dalk::WideToUtf8(TextOf(face)), &result));
        return dalk::test::GdalBand(result.Get());
    }
    void Use(IGrid* face, IGridEngine* engine) { static_cast<dalk::DalkGrid*>(face)->UseEngine(engine); }
    // The dataset argument of the dataset calls, and how the call names it.
    IUnknown* DatasetArg(const std::string& file) {
        ComPtr<IRasterDataset> dataset;
        EXPECT_EQ(S_OK, dalk::host::OpenRasterDataset(files.folder + "/" + file, &dataset));
        datasets.push_back(dataset);
        return dataset.Get();
    }
    std::wstring DatasetText(const std::string& file) { return InputText(file); }
    static HRESULT DatasetOptions(IGrid* face, BSTR name, IUnknown* dataset, BSTR options) {
        return face->FunctionWithDataset2(name, dataset, options);
    }
    static HRESULT DatasetArgs(IGrid* face, BSTR name, IUnknown* dataset, BSTR text) {
        return face->FunctionWithDatasetArgs(name, dataset, text);
    }
    static HRESULT DatasetArgs2(IGrid* face, BSTR name, IUnknown* dataset, BSTR text1, BSTR text2) {
        return face->FunctionWithDatasetArgs2(name, dataset, text1, text2);
    }
    TwinFolder& files;
    std::vector<ComPtr<IRasterDataset>> datasets;
};

// The band: operands are symbols of the thread's symbol table; outputs are named by the
// symbol utility in the workspace.
struct BandTwin : dalk::gridtest::BandSymbols {
    using Face = IVUBand;
    using Core = dalk::VUBand;
    using Operand = ComPtr<IVUSymbol>;
    static constexpr bool kIsGrid = false;
    static constexpr CLSID kClsid = dalk::kClsidVUBand;
    explicit BandTwin(TwinFolder& f) : files(f) {}

    ComPtr<IVUBand> NewFace() {
        const std::wstring name = L"o" + std::to_wstring(++outputs) + L".tif";
        ComPtr<IVUBand> face = BandSymbols::Output(files.workspace.Get(), name, files.environment.Get());
        outputFiles[face.Get()] = dalk::WideToUtf8(name);
        return face;
    }
    Operand Input(const std::string& file) { return Enter(files.folder + "/" + file, &names[file]); }
    std::wstring InputText(const std::string& file) { return names[file]; }
    Operand Wrap(const ComPtr<IVUBand>& face) {
        ComPtr<IVUSymbol> symbol = dalk::CreateSymbolObject();
        symbol->putref_Band(face.Get());
        return symbol;
    }
    static IVUSymbol* Raw(const Operand& o) { return o.Get(); }
    dalk::test::Cells Output(IVUBand* face) {
        ComPtr<IRasterDataset> result;
        const std::string path = files.folder + "/" + outputFiles[face];
        EXPECT_EQ(S_OK, dalk::host::OpenRasterDataset(path, &result)) << path;
        return dalk::test::GdalBand(result.Get());
    }
    void Use(IVUBand* face, IGridEngine* engine) { static_cast<dalk::VUBand*>(face)->UseEngine(engine); }
    IVUSymbol* DatasetArg(const std::string& file) {
        symbols.push_back(Input(file));
        return symbols.back().Get();
    }
    std::wstring DatasetText(const std::string& file) { return InputText(file); }
    static HRESULT DatasetOptions(IVUBand* face, BSTR name, IVUSymbol* symbol, BSTR options) {
        return face->FunctionWithDataset(name, symbol, options);
    }
    static HRESULT DatasetArgs(IVUBand* face, BSTR name, IVUSymbol* symbol, BSTR text) {
        return face->FunctionWithDatasetArgs(name, symbol, text);
    }
    static HRESULT DatasetArgs2(IVUBand* face, BSTR name, IVUSymbol* symbol, BSTR text1, BSTR text2) {
        return face->FunctionWithDatasetArgs2(name, symbol, text1, text2);
    }
    std::vector<ComPtr<IVUSymbol>> symbols;

    TwinFolder& files;
    std::map<std::string, std::wstring> names;
    std::map<IVUBand*, std::string> outputFiles;
    int outputs = 0;
};

// A new face of the twin holding the sum of two operands.
template <class Twin>
ComPtr<typename Twin::Face> SumOf(Twin& twin, const typename Twin::Operand& x, const typename Twin::Operand& y) {
    ComPtr<typename Twin::Face> face = twin.NewFace();
    BString plus(L"+");
    EXPECT_EQ(S_OK, face->BinaryOperator(plus.Get(), Twin::Raw(x), Twin::Raw(y)));
    return face;
}

// An engine that records what a statement sees of the engine state and the set-up commands
// it was given, then runs it on the real engine, fails or throws as told.
class RecordingEngine final : public dalk::host::detail::Object<IGridEngine> {
public:
    enum class Mode { Run, Fail, Throw };
    explicit RecordingEngine(Mode m) : mode(m) {
        YbCreateInstance(dalk::kClsidGridEngine, nullptr, 23, uuidof<IGridEngine>(), real.AsVoid());
    }
    HRESULT SetAnalysisEnvironment(IRasterAnalysisEnvironmentBase* environment) override {
        setupUnderLock = LockHeldElsewhere();
        setup.assign(4, std::wstring());
        if (environment) dalk::BuildSetupCommands(environment, setup.data());
        return real->SetAnalysisEnvironment(environment);
    }
    HRESULT ExecuteCommand(BSTR statement) override {
        ++runs;
        slot32 = GridIoSlot<dravis_slots::kTempName>();
        lockHeld = LockHeldElsewhere();
        char buffer[300] = {};
        dgetC(buffer, sizeof buffer);
        workspace = buffer;
        text = statement ? statement : L"";
        if (mode == Mode::Throw) throw std::runtime_error("engine fault");
        if (mode == Mode::Fail) return E_FAIL;
        return real->ExecuteCommand(statement);
    }
    // Whether another thread finds the engine lock taken.
    static bool LockHeldElsewhere() {
        bool taken = false;
        std::thread([&] {
            if (dalk::analysis::EngineMutex().try_lock()) dalk::analysis::EngineMutex().unlock();
            else taken = true;
        }).join();
        return taken;
    }
    Mode mode;
    ComPtr<IGridEngine> real;
    int runs = 0;
    GRIDIO_TempNameFn slot32 = nullptr;
    bool lockHeld = false, setupUnderLock = false;
    std::string workspace;
    std::wstring text;
    std::vector<std::wstring> setup;  // SetCell, SetWindow, SetMask, Verify
};

}  // namespace
