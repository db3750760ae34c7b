// The band's cut and fill: the difference of two surfaces, its sign classes, the connected
// regions of one sign, and each region's cell count, area and volume in the region grid's
// value-attribute table. The band ends up as the region raster. Each step is another part
// of the band: a difference statement, the sign slice, a REGIONGROUP statement and the
// zonal sum of the difference per region, written to a scratch table and turned into area
// and volume items.
#include "band/vu_band.h"

#include "band/band_cutfill.h"
#include "engine/vu_symbol_util.h"
#include "platform/com/variant.h"
#include "platform/host/clsids.h"
#include "platform/host/dataset.h"
#include "platform/host/table/table_host.h"
#include "platform/pramlet/grid_string_options.h"
#include "platform/pramlet/output_names.h"
#include "zonal/zonal_op.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>

namespace dalk {

namespace {

// The in-memory store the scratch tables of cut and fill live in; it goes after each run.
constexpr wchar_t kScratchStore[] = L"cutfill_scratch";
constexpr CLSID kObjectClass = ParseGuid("{7A566981-C114-11D2-8A28-006097AFF44E}");

std::wstring NameOf(IVUSymbol* symbol) { return NameOfSymbol(symbol); }

template <class T>
ComPtr<T> As(IUnknown* object) {
    ComPtr<T> typed;
    if (object) QueryTo(object, &typed);
    return typed;
}

}  // namespace

namespace cutfill {

std::wstring DifferenceText(const std::wstring& before, const std::wstring& after, double zFactor) {
    std::wstring text = L"(" + before + L" - " + after + L" ) ";
    // A NaN is not 1.0 either.
    if (!(zFactor == 1.0)) text += L" * " + StatementNumber(zFactor);
    return text;
}

std::wstring RegionGroupOptions() {
    String options;
    for (const wchar_t* option : {L"#", L"FOUR", L"WITHIN", L"#", L"NOLINK"}) GRID_StringAddString(options, String(option));
    return options.str();
}

}  // namespace cutfill

// The bands, symbols and objects of one run, released on every way out; the scratch table
// and the temporary rasters go with them.
struct VUBand::CutFillRun {
    ComPtr<IVUSymbolUtil> util;
    ComPtr<IVUSymbol> s1, s2, s3;
    ComPtr<IVUBand> d, c, r;
    ComPtr<IRasterAnalysisEnvironment> e2;
    ComPtr<IRasterDataset> r1, r3;
    ComPtr<ITable> table;
    std::unique_ptr<ZonalOpImpl> zonal;
    IVUSymbolTable* symbols = nullptr;
    ComPtr<IWorkspace> scratch;
    bool scratchOpened = false;

    ~CutFillRun() {
        zonal.reset();
        // A table that exists goes whatever the run gave: the host keeps tables of a memory
        // store for as long as the store lives, so the store goes with them.
        if (ComPtr<IDataset> dataset = As<IDataset>(table.Get())) dataset->Delete();
        table.Reset();
        scratch.Reset();
        if (scratchOpened) host::table::RemoveMemoryWorkspace(WideToUtf8(kScratchStore));
        r3.Reset();
        ComPtr<IRasterDataset> c1;
        if (symbols) {
            // D and C are temporary outputs of this run: their files and entries go now.
            if (ComPtr<IVURasterSymbolTable> rasters = As<IVURasterSymbolTable>(symbols); rasters && s2) {
                ComPtr<IUnknown> opened;
                if (SUCCEEDED(rasters->OpenDatasetByName(BString(NameOf(s2.Get()).c_str()), &opened)))
                    c1 = As<IRasterDataset>(opened.Get());
            }
        }
        d.Reset();
        c.Reset();
        r.Reset();
        for (IRasterDataset* dataset : {r1.Get(), c1.Get()})
            if (ComPtr<IDataset> named = As<IDataset>(dataset)) named->Delete();
        r1.Reset();
        c1.Reset();
        if (symbols)
            for (IVUSymbol* symbol : {s1.Get(), s2.Get(), s3.Get()})
                if (symbol) symbols->Remove(BString(NameOf(symbol).c_str()), kSymbolRaster, nullptr);
    }

    // A new band with its symbol from the symbol utility; no band is E_FAIL.
    static HRESULT Made(HRESULT hr, ComPtr<IUnknown>& symbol, ComPtr<IUnknown>& band, ComPtr<IVUSymbol>& s,
                        ComPtr<IVUBand>& b) {
        if (FAILED(hr)) return hr;
        if (symbol) QueryTo(symbol.Get(), &s);
        if (band) QueryTo(band.Get(), &b);
        return b && s ? S_OK : E_FAIL;
    }
};

HRESULT VUBand::CutFill(IVUSymbol* before, IVUSymbol* after, IUnknown* /*unused*/, double zFactor) {
    if (!before || !after) return E_POINTER;
    return host::detail::Guard([&]() -> HRESULT { return RunCutFill(before, after, zFactor); });
}

HRESULT VUBand::RunCutFill(IVUSymbol* before, IVUSymbol* after, double zFactor) {
    CutFillRun run;
    run.symbols = m_symbolTable.Get();
    AddOperandAt(before, 0);
    AddOperandAt(after, 0);
    put_FunctionName(BString(L"CutFill"));
    const std::wstring difference = cutfill::DifferenceText(NameOf(before), NameOf(after), zFactor);

    // The window of both surfaces, fixed for every step.
    ComPtr<IEnvelope> extent;
    get_Extent(&extent);
    if (extent) {
        VariantHolder box;
        box.vt = VT_UNKNOWN;
        box.punkVal = ComPtr<IUnknown>(extent.Get()).Detach();
        VariantHolder missing;
        missing.vt = VT_ERROR;
        missing.scode = DISP_E_PARAMNOTFOUND;
        if (m_settings) m_settings->SetExtent(analysis::kKindExplicit, &box, &missing);
        if (m_environment && static_cast<IUnknown*>(m_environment.Get()) != static_cast<IUnknown*>(m_settings.Get()))
            m_environment->SetExtent(analysis::kKindExplicit, &box, &missing);
    }

    run.util = CreateInstanceOf<IVUSymbolUtil>(kClsidVUSymbolUtil);
    if (!run.util || !m_symbolTable) return E_FAIL;
    VariantHolder none;
    HRESULT hr = S_OK;

    // D: the difference.
    {
        ComPtr<IUnknown> symbol, band;
        hr = run.util->CreateTempRasterName(nullptr, 0, -1, none, m_environment.Get(), m_environment.Get(), &symbol,
                                            &band);
        if (FAILED(hr = CutFillRun::Made(hr, symbol, band, run.s1, run.d))) return hr;
        run.d->put_ExpressionText(BString(difference.c_str()));
        if (FAILED(hr = run.d->Evaluate())) return hr;
    }

    // The class and region steps run on an environment of their own, without the mask.
    run.e2 = CreateInstanceOf<IRasterAnalysisEnvironment>(host::CLSID_RasterAnalysisEnvironment);
    if (run.e2 && m_outputWorkspace) run.e2->putref_OutWorkspace(m_outputWorkspace.Get());
    if (m_environment) m_environment->putref_Mask(nullptr);
    if (m_settings) m_settings->putref_Mask(nullptr);

    // C: 1, 0 and 2 for a negative, zero and positive difference.
    {
        ComPtr<IUnknown> symbol, band;
        hr = run.util->CreateTempRasterName(nullptr, 0, -1, none, run.e2.Get(), m_environment.Get(), &symbol, &band);
        if (FAILED(hr = CutFillRun::Made(hr, symbol, band, run.s2, run.c))) return hr;
        if (FAILED(hr = run.c->SignSlice(run.d.Get()))) return hr;
    }

    // R: the regions, written as this band's own output.
    {
        std::wstring ownName;
        if (FAILED(hr = SymbolName(ownName))) return hr;
        LONG kind = 0, index = -1;
        m_symbolTable->Find(BString(ownName.c_str()), &kind, &index);
        ComPtr<IWorkspace> workspace;
        BSTR entryName = nullptr;
        m_symbolTable->GetDatasetAt(index, kind, &workspace);
        m_symbolTable->GetNameAt(index, kind, &entryName);
        BString name(entryName ? entryName : L"");
        SysFreeString(entryName);
        ComPtr<IUnknown> symbol, band;
        hr = run.util->CheckOutputName(workspace.Get(), name, kSymbolRaster, -1, none, run.e2.Get(), m_environment.Get(),
                                       &symbol, &band);
        if (FAILED(hr = CutFillRun::Made(hr, symbol, band, run.s3, run.r))) return hr;
        const BString options(cutfill::RegionGroupOptions().c_str());
        if (FAILED(hr = run.r->Function1(BString(L"REGIONGROUP"), run.s2.Get(), options))) return hr;
        if (FAILED(hr = run.r->Evaluate())) return hr;
    }

    // The rasters of the regions and of the difference.
    if (FAILED(hr = OpenSymbolRaster(run.s3.Get(), run.r3))) return hr;
    {
        host::table::InMemoryTables inMemory;
        if (FAILED(hr = cutfill::WriteRegionTable(run.r3.Get()))) return hr;
    }
    if (FAILED(hr = OpenSymbolRaster(run.s1.Get(), run.r1))) return hr;
    ComPtr<IGeoDataset> zones = As<IGeoDataset>(run.r3.Get());
    ComPtr<IGeoDataset> values = As<IGeoDataset>(run.r1.Get());
    if (!zones || !values) return E_NOINTERFACE;

    // The scratch workspace of the sums table, and a name free in it.
    if (FAILED(hr = OpenScratchWorkspace(run.scratch))) return hr;
    run.scratchOpened = true;
    ComPtr<IWorkspace>& scratch = run.scratch;
    ComPtr<IFeatureWorkspace> tables;
    if (FAILED(hr = host::table::FeatureWorkspaceOf(scratch.Get(), &tables))) return hr;
    std::wstring tableName;
    for (int number = 1; number < 100000 && tableName.empty(); ++number) {
        const std::wstring candidate = L"cftab" + std::to_wstring(number);
        ComPtr<ITable> existing;
        if (tables->OpenTable(BString(candidate.c_str()), &existing) != S_OK || !existing) tableName = candidate;
    }
    if (tableName.empty()) return E_FAIL;

    // The sums of the difference per region (both rasters lie on one grid).
    run.zonal = std::make_unique<ZonalOpImpl>(values.Get(), zones.Get(), run.e2.Get(), true,
                                              ZonalOpImpl::dalkGeoAnalysisStatsSumBit,
                                              static_cast<dalkGPRasterizeOverlapPolicy>(1));
    if (FAILED(hr = run.zonal->ComputeZonalStats1(nullptr))) return hr;
    if (FAILED(hr = run.zonal->ComputeZonalStats2())) return hr;
    ComPtr<IFields> fields;
    run.zonal->GenerateZoneTableFields(zones.Get(), scratch.Get(), &fields);
    if (FAILED(hr = tables->CreateTable(BString(tableName.c_str()), fields.Get(), &kObjectClass, nullptr, BString(L""),
                                        &run.table)))
        return hr;
    if (!run.table) return E_FAIL;
    if (FAILED(hr = run.zonal->WriteZonalStatsTable(run.table.Get()))) return hr;
    if (cutfill::FailingAfterSumsTable()) return E_FAIL;
    // "AREA" and "VOLUME" of each region into its table, from the sums; the table is worked
    // on in memory and written back at the update's flush.
    {
        host::table::InMemoryTables inMemory;
        if (FAILED(hr = run.r->ZonalAreaVolume(run.table.Get()))) return hr;
    }

    // This band takes over the region raster and its symbol, whose entry then stays.
    if (FAILED(hr = OpenByName(run.r.Get()))) return hr;
    run.s3.Reset();
    return hr;
}

HRESULT VUBand::OpenSymbolRaster(IVUSymbol* symbol, ComPtr<IRasterDataset>& dataset) {
    const std::wstring name = NameOf(symbol);
    ComPtr<IVURasterSymbolTable> rasters = As<IVURasterSymbolTable>(m_symbolTable.Get());
    ComPtr<IUnknown> opened;
    HRESULT hr = rasters ? rasters->OpenDatasetByName(BString(name.c_str()), &opened) : E_POINTER;
    if (SUCCEEDED(hr) && !(dataset = As<IRasterDataset>(opened.Get()))) hr = E_FAIL;
    if (FAILED(hr) && (hr == E_FAIL || hr == E_POINTER)) {
        std::wstring shown;
        SymbolName(shown);
        return VUErrorMgr::SetGpmMessageString(hr, analysis::kMsgCannotOpenOutput, kClsidVUBand, shown);
    }
    return hr;
}

HRESULT VUBand::OpenScratchWorkspace(ComPtr<IWorkspace>& workspace) {
    return host::table::OpenMemoryWorkspace(WideToUtf8(kScratchStore), &workspace);
}

}  // namespace dalk
