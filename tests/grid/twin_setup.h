// Set-up the grid tests share: an output workspace with an analysis environment over a
// folder, and the band's operands as symbols of the thread's symbol table (every name
// entered is removed again when the symbols go).
#pragma once

#include "band/vu_band.h"
#include "engine/vu_symbol_table_interfaces.h"
#include "engine/vu_symbol_util.h"
#include "platform/com/variant.h"
#include "platform/host/clsids.h"
#include "platform/host/dataset.h"
#include "platform/host/environment.h"
#include "platform/host/host.h"
#include "platform/pramlet/symbol_object.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_map.h"
#include "tests/support/host_rasters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dalk::gridtest {

// A file workspace over `folder` and an analysis environment that writes there; false when
// either could not be made.
inline bool OpenOutputs(const std::string& folder, ComPtr<IWorkspace>& workspace,
                        ComPtr<IRasterAnalysisEnvironment>& environment) {
    EXPECT_EQ(S_OK, dalk::host::OpenFileWorkspace(folder, &workspace));
    EXPECT_EQ(S_OK, YbCreateInstance(dalk::host::CLSID_RasterAnalysisEnvironment, nullptr, 23,
                                     uuidof<IRasterAnalysisEnvironment>(), environment.AsVoid()));
    if (!workspace || !environment) return false;
    const HRESULT put = environment->putref_OutWorkspace(workspace.Get());
    EXPECT_EQ(S_OK, put);
    return put == S_OK;
}

// Files entered as raster symbols and output bands named by the symbol utility, as a host
// hands them to the band.
struct BandSymbols {
    BandSymbols() {
        EXPECT_EQ(S_OK, YbCreateInstance(dalk::kClsidVUSymbolTable, nullptr, 23, uuidof<IVURasterSymbolTable>(),
                                         rasters.AsVoid()));
        EXPECT_EQ(S_OK, YbCreateInstance(dalk::kClsidVUSymbolUtil, nullptr, 23, uuidof<IVUSymbolUtil>(),
                                         util.AsVoid()));
    }
    ~BandSymbols() {
        ComPtr<IVUSymbolTable> table;
        if (rasters && SUCCEEDED(QueryTo(rasters.Get(), &table)))
            for (const auto& name : entered) table->Remove(BString(name.c_str()).Get(), dalk::kSymbolRaster, nullptr);
    }
    BandSymbols(const BandSymbols&) = delete;
    BandSymbols& operator=(const BandSymbols&) = delete;

    // A symbol over the default raster of the file at `path`, entered in the table under the
    // name it returns in `name`; null when the file or the entry failed.
    ComPtr<IVUSymbol> Enter(const std::string& path, std::wstring* name = nullptr) {
        ComPtr<IRasterDataset> dataset;
        EXPECT_EQ(S_OK, dalk::host::OpenRasterDataset(path, &dataset)) << path;
        if (!dataset || !rasters) return {};
        held.push_back(dataset);
        ComPtr<IRaster> raster = dalk::host::DefaultRaster(dataset.Get());
        BSTR entry = nullptr;
        EXPECT_EQ(S_OK, rasters->AddRasterSymbol(raster.Get(), 0, dataset.Get(), nullptr, nullptr, &entry)) << path;
        if (!entry) return {};
        const std::wstring symbolName = entry;
        SysFreeString(entry);
        entered.push_back(symbolName);
        if (name) *name = symbolName;
        ComPtr<IVUSymbol> symbol = dalk::CreateSymbolObject();
        symbol->put_Name(BString(symbolName.c_str()).Get());
        symbol->putref_Band(raster.Get());
        return symbol;
    }
    // A band made from a symbol, as a function takes its band input.
    static ComPtr<IVUBand> BandOver(IVUSymbol* symbol) {
        ComPtr<IVUBand> band;
        EXPECT_EQ(S_OK, YbCreateInstance(dalk::kClsidVUBand, nullptr, 23, uuidof<IVUBand>(), band.AsVoid()));
        if (band) {
            EXPECT_EQ(S_OK, band->InitFromBand(symbol, nullptr, nullptr));
        }
        return band;
    }
    // An output band named `file` in `workspace`, under `environment` when one is given; its
    // entry goes with the rest.
    ComPtr<IVUBand> Output(IWorkspace* workspace, const std::wstring& file,
                           IRasterAnalysisEnvironment* environment = nullptr) {
        ComPtr<IUnknown> symbol, band;
        dalk::VariantHolder none;
        EXPECT_EQ(S_OK, util->CheckOutputName(workspace, BString(file.c_str()).Get(), dalk::kSymbolRaster, -1, none,
                                              nullptr, nullptr, &symbol, &band));
        ComPtr<IVUBand> face;
        if (band) QueryTo(band.Get(), &face);
        if (face && environment) {
            EXPECT_EQ(S_OK, face->putref_Environment(environment));
        }
        BSTR entry = nullptr;
        if (face && SUCCEEDED(face->get_OutputName(&entry)) && entry) entered.emplace_back(entry);
        SysFreeString(entry);
        return face;
    }

    ComPtr<IVURasterSymbolTable> rasters;
    ComPtr<IVUSymbolUtil> util;
    std::vector<ComPtr<IRasterDataset>> held;
    std::vector<std::wstring> entered;
};

}  // namespace dalk::gridtest
