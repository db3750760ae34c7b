// What the grid object adds to one statement: naming the output, the analysis set-up, the
// process mutex and the engine lock, slot 32 and the engine workspace, binding the output and
// the cleanup, measured with an engine that does no cell work (it copies a prepared 4 x 4
// GeoTIFF to the output path). BM_CopyOnly is that copy alone, so the difference is the layer.
#include "grid/dalk_grid.h"
#include "platform/com/utf16.h"
#include "platform/host/environment.h"
#include "platform/host/host.h"
#include "platform/host/object.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_map.h"
#include "server/module.h"

#include <benchmark/benchmark.h>
#include <gdal.h>

#include <filesystem>



namespace {

namespace fs = std::filesystem;

struct Data {
    Data() {
        IClassFactory* factory = nullptr;
        DllGetClassObject(dalk::kClsidGridEngine, uuidof<IClassFactory>(), reinterpret_cast<void**>(&factory));
        if (factory) factory->Release();
        folder = (fs::temp_directory_path() / ("dalk_overhead_" + std::to_string(::getpid()))).string();
        fs::create_directories(folder);
        GDALAllRegister();
        for (const char* name : {"a.tif", "b.tif", "template.tif"}) {
            GDALDatasetH d = GDALCreate(GDALGetDriverByName("GTiff"), (folder + "/" + name).c_str(), 4, 4, 1,
                                        GDT_Float32, nullptr);
            double transform[6] = {0, 10, 0, 40, 0, -10};
            GDALSetGeoTransform(d, transform);
            GDALClose(d);
        }
    }
    ~Data() { fs::remove_all(folder); }
    std::string folder;
};

Data& TheData() {
    static Data data;
    return data;
}

// The statement's output appears at once: the prepared file copied to its path.
class InstantEngine final : public dalk::host::detail::Object<IGridEngine> {
public:
    HRESULT SetAnalysisEnvironment(IRasterAnalysisEnvironmentBase*) override { return S_OK; }
    HRESULT ExecuteCommand(BSTR statement) override {
        const std::wstring text(statement);
        const std::string out = dalk::WideToUtf8(text.substr(0, text.find(L" = ")));
        std::error_code ec;
        fs::copy_file(TheData().folder + "/template.tif", out, fs::copy_options::overwrite_existing, ec);
        return ec ? E_FAIL : S_OK;
    }
};

void BM_GridStatementOverhead(benchmark::State& state) {
    Data& data = TheData();
    ComPtr<IRasterAnalysisEnvironment> environment = dalk::host::CreateEnvironment();
    ComPtr<IWorkspace> workspace;
    dalk::host::OpenFileWorkspace(data.folder, &workspace);
    environment->putref_OutWorkspace(workspace.Get());
    ComPtr<InstantEngine> engine = ComPtr<InstantEngine>::Attach(new InstantEngine);
    auto bound = [&](const char* name) {
        ComPtr<IGrid> grid;
        YbCreateInstance(dalk::kClsidDalkGrid, nullptr, 23, uuidof<IGrid>(), grid.AsVoid());
        grid->putref_Environment(environment.Get());
        grid->BindPath(BString(dalk::Utf8ToWide(data.folder + "/" + name).c_str()).Get(), VARIANT_FALSE, nullptr);
        return grid;
    };
    ComPtr<IGrid> a = bound("a.tif"), b = bound("b.tif");
    BString plus(L"+");
    for (auto _ : state) {
        ComPtr<IGrid> sum;
        YbCreateInstance(dalk::kClsidDalkGrid, nullptr, 23, uuidof<IGrid>(), sum.AsVoid());
        sum->putref_Environment(environment.Get());
        static_cast<dalk::DalkGrid*>(sum.Get())->UseEngine(engine.Get());
        sum->BinaryOperator(plus.Get(), a.Get(), b.Get());
        if (sum->Evaluate() != S_OK) state.SkipWithError("evaluation failed");
    }
}
BENCHMARK(BM_GridStatementOverhead)->Unit(benchmark::kMicrosecond);

void BM_CopyOnly(benchmark::State& state) {
    Data& data = TheData();
    int n = 0;
    for (auto _ : state) {
        const std::string out = data.folder + "/copy" + std::to_string(++n % 8);
        fs::copy_file(data.folder + "/template.tif", out, fs::copy_options::overwrite_existing);
        fs::remove(out);
    }
}
BENCHMARK(BM_CopyOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
