// The band's counting tables: its operands are symbols of the calling thread (the counters
// read them by name) or rasters; it counts in 64 bits, its histogram under the grid object's
// process lock, its zonal histogram and cross-tabulation under its own.
#include "band/vu_band.h"
#include "band/band_zone_values.h"
#include "grid/counting_face.h"
#include "engine/vu_symbol_table.h"
#include "engine/vu_symbol_table_interfaces.h"

#include "platform/com/utf16.h"
#include "platform/host/table/table_host.h"
#include "platform/pramlet/pramlet.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <unordered_map>

namespace dalk {

namespace {

using namespace analysis::counting;

// A symbol is read by its name, with its band as the raster; anything else by its path.
HRESULT BandInput(IUnknown* object, CountInput& input) {
    if (!object) return E_POINTER;
    ComPtr<IVUSymbol> symbol;
    if (SUCCEEDED(QueryTo(object, &symbol)) && symbol) {
        BString name;
        ComPtr<IUnknown> band;
        HRESULT hr = symbol->get_Name(&name);
        if (FAILED(hr) || !name.c_str()[0]) return FAILED(hr) ? hr : E_INVALIDARG;
        if (FAILED(hr = symbol->get_Band(band.GetAddressOf())) || !band) return FAILED(hr) ? hr : E_INVALIDARG;
        input.legacyName = WideToUtf8(name.c_str());
        input.dataName = name.c_str();
        input.raster = band;
        return S_OK;
    }
    return RasterInput(object, input);
}

// The object behind a symbol (its second object in the thread's symbol table) names, when it
// is a raster descriptor, the field whose values are the classes; a number field other than
// VALUE is counted on the raster of that field, read by the descriptor raster's path.
HRESULT SymbolField(CountInput& input, std::vector<std::string>& scratch) {
    ComPtr<IVUSymbolTable> symbols = ThreadSymbolTable();
    LONG kind = 0, index = -1;
    ComPtr<IUnknown> behind;
    if (!symbols || symbols->Find(BString(Utf8ToWide(input.legacyName).c_str()), &kind, &index) != S_OK || index < 0 ||
        FAILED(symbols->GetSecondObjectAt(index, kind, behind.GetAddressOf())) || !behind)
        return S_OK;
    ComPtr<IUnknown> described;
    std::wstring field;
    bool text = false;
    HRESULT hr = DescriptorField(behind.Get(), described, field, text);
    if (hr != S_OK) return FAILED(hr) ? hr : S_OK;
    if (!text && field != L"VALUE") {
        CountInput byPath;
        if (FAILED(hr = RasterInput(described.Get(), byPath))) return hr;
        byPath.dataName = input.dataName;
        input = std::move(byPath);
    }
    return ApplyDescriptorField(input, field, text, scratch);
}

// The selection of rows a raster descriptor holds (null for anything else).
ComPtr<ISelectionSet> SelectionOf(IUnknown* input) {
    ComPtr<IRasterDescriptor> descriptor;
    ComPtr<ISelectionSet> rows;
    if (GEOUTIL_IsRasterDescriptor(input) && SUCCEEDED(QueryTo(input, &descriptor)) && descriptor &&
        FAILED(descriptor->get_SelectionSet(rows.GetAddressOf())))
        rows.Reset();
    return rows;
}

// One input of a cross-tabulation as the caller gave it, the rows its descriptor selects,
// and its values once they are known.
struct CrossTabSide {
    IUnknown* caller;
    ISelectionSet* rows;
    std::optional<BandValueList> list;
};

// The band's own enumeration of one input: of the caller's input (features, a descriptor) or
// of the raster read; a raster without a table and without a selection is read by its cells
// (S_FALSE).
HRESULT SideValues(const CountInput& input, const CrossTabSide& side, BandValueList& band,
                   std::unordered_map<int64_t, double>* codes) {
    const bool features = GEOUTIL_IsFeatureClassData(side.caller);
    IUnknown* source = features || GEOUTIL_IsRasterDescriptor(side.caller) ? side.caller : input.raster.Get();
    if (!features && !side.rows) {
        ComPtr<ITable> table;
        if (FAILED(GEOUTIL_GetRasterTableAndWorkspace(source, table.GetAddressOf(), nullptr)) || !table) return S_FALSE;
    }
    const HRESULT hr =
        EnumerateBandVatValues(source, input.raster.Get(), side.rows, input.fieldName, input.textField, band, codes);
    return hr == E_POINTER || hr == E_FAIL ? VUErrorMgr::SetGpmMessage(hr, 10005, kClsidVUBand) : hr;
}

// The band's zonal histogram reads its symbols as whole numbers, which would class rounded
// cells: a symbol of fractional cells over a one-band file without a pixel filter is read
// by the file's path instead, as the grid object reads it.
void ReadFractionsByPath(CountInput& input) {
    ComPtr<IRaster> raster;
    ComPtr<IRaster2> raster2;
    ComPtr<IRasterDataset> dataset;
    ComPtr<IUnknown> filter;
    SHORT isInteger = 1;
    if (!input.raster || FAILED(GEOUTIL_GetRaster(input.raster.Get(), &raster, 0)) || !raster ||
        FAILED(GEOUTIL_GetRasterInfo(raster.Get(), 0, nullptr, nullptr, &isInteger, nullptr, nullptr, nullptr)) ||
        isInteger != 0 || FAILED(GEOUTIL_GetRasterTableFilter(raster.Get(), filter.GetAddressOf())) || filter ||
        FAILED(QueryTo(raster.Get(), &raster2)) || FAILED(raster2->get_RasterDataset(&dataset)) || !dataset ||
        GEOUTIL_GetBandCount(dataset.Get()) != 1)
        return;
    CountInput byPath;
    if (FAILED(RasterInput(input.raster.Get(), byPath))) return;
    byPath.dataName = input.dataName;
    byPath.fieldName = input.fieldName;
    byPath.textField = input.textField;
    input = std::move(byPath);
}

// The band's tables go beside its output: the given path, else a new one in its workspace.
HRESULT TablePath(VUBand& band, BSTR outputPath, const wchar_t* prefix, std::wstring& path) {
    if (outputPath && outputPath[0]) {
        path = outputPath;
        return S_OK;
    }
    std::wstring folder;
    HRESULT hr = band.OutputFolder(folder);
    if (FAILED(hr)) return hr;
    path = NewTablePath(folder, prefix);
    return path.empty() ? E_FAIL : S_OK;
}

}  // namespace

HRESULT VUBand::HistogramTable(IVUSymbol* operand, LONG classMode, IUnknown* remap, IUnknown* shapes, ITable** table) {
    if (!table) return E_POINTER;
    *table = nullptr;
    if (!operand) return E_POINTER;
    return host::detail::Guard([&]() -> HRESULT {
        SetErrorInfo(0, nullptr);
        put_FunctionName(BString(L"HISTOGRAM"));
        CountInput input;
        HRESULT hr = BandInput(operand, input);
        if (FAILED(hr)) return hr;
        ScratchFiles scratch;
        if (FAILED(hr = SymbolField(input, scratch.files))) return hr;
        std::wstring folder;
        if (FAILED(hr = OutputFolder(folder))) return hr;
        // The band counts under the grid object's lock.
        const CountingFace face = MakeCountingFace(*this, kClsidVUBand, analysis::GridTraits::kProcessLockFormat);
        const TextsOf texts = [&](ClassTexts& out) { return FilterTexts(input.raster.Get(), out); };
        hr = HistogramTableOf64(face, input, classMode, remap, shapes, folder, texts, table);
        if (FAILED(hr) && analysis::Cancelled()) hr = Post(analysis::kMsgCancelled);
        return hr;
    });
}

HRESULT VUBand::ZonalHistogramDefault(IUnknown* zones, IUnknown* values, IUnknown* classSource, BSTR outputPath,
                                      BSTR* labelField, ITable** table) {
    return ZonalHistogram(zones, values, classSource, outputPath, VARIANT_FALSE, nullptr, labelField, nullptr, table);
}

HRESULT VUBand::ZonalHistogram(IUnknown* zones, IUnknown* values, IUnknown* classSource, BSTR outputPath,
                               VARIANT_BOOL classesAsFields, IUnknown* /*messages*/, BSTR* labelField,
                               IUnknown** classLabels, ITable** table) {
    if (!zones || !values || !labelField || !table) return E_POINTER;
    *labelField = nullptr;
    *table = nullptr;
    if (classLabels) *classLabels = nullptr;
    return host::detail::Guard([&]() -> HRESULT {
        put_FunctionName(BString(L"ZONALHISTOGRAM"));
        ScratchFiles scratch;
        ZonalHistogramRequest request;
        request.classesAsFields = classesAsFields == VARIANT_TRUE;
        request.checkClassWidth = false;
        std::vector<std::wstring> written;
        request.writtenLabels = &written;
        const CountingFace face = MakeCountingFace(*this, kClsidVUBand, analysis::BandTraits::kProcessLockFormat);
        HRESULT hr = S_OK;
        if (FAILED(hr = BandInput(values, request.values))) return hr;
        ComPtr<IVUSymbol> symbol;
        const std::string symbolName =
            SUCCEEDED(QueryTo(values, &symbol)) && symbol ? request.values.legacyName : std::string();
        if (FAILED(hr = SymbolField(request.values, scratch.files))) return hr;
        if (!symbolName.empty() && request.values.legacyName == symbolName) ReadFractionsByPath(request.values);
        if (FAILED(hr = ValueClassesOf(face, classSource, request.values, true, request.classes))) return hr;
        *labelField = SysAllocString(L"LABEL");
        if (FAILED(hr = ZoneInputOr(face, m_settings.Get(), zones, request.values, scratch, request.zones, BandInput)))
            return hr;
        if (FAILED(hr = TablePath(*this, outputPath, L"zhist", request.path))) return hr;
        ComPtr<IStringArray> labels = host::table::CreateStringArray();
        hr = ZonalHistogramOf64(face, request, table);
        if (FAILED(hr)) return hr;
        if (classLabels && labels) {
            if (request.classesAsFields)
                for (const std::wstring& label : written) labels->Add(BString(label.c_str()));
            *classLabels = labels.Detach();
        }
        return S_OK;
    });
}

HRESULT VUBand::CrossTabulate(IGeoDataset* zones, IGeoDataset* classes, ITable** table) {
    if (!table) return E_POINTER;
    *table = nullptr;
    if (!zones || !classes)
        return VUErrorMgr::SetGpmMessageString(analysis::kStateMessageResult, analysis::kMsgNoEngine, kClsidVUBand,
                                               L"IGeoDataset");
    return host::detail::Guard([&]() -> HRESULT {
        CrossTabRequest request;
        HRESULT hr = S_OK;
        const CountingFace face = MakeCountingFace(*this, kClsidVUBand, analysis::BandTraits::kProcessLockFormat);
        ScratchFiles scratch;
        // A raster layer counts as its raster descriptor; a descriptor by its field, and its
        // selection of rows restricts the zones (classes) to those rows.
        ComPtr<IUnknown> zoneInput, classInput;
        if (FAILED(hr = DescriptorOfLayer(zones, zoneInput)) || FAILED(hr = DescriptorOfLayer(classes, classInput)))
            return hr;
        const ComPtr<ISelectionSet> zoneRows = SelectionOf(zoneInput.Get()), classRows = SelectionOf(classInput.Get());
        const auto read = [&](IUnknown* object, CountInput& input) {
            return DescribedInputOr(object, input, scratch.files, BandInput);
        };
        if (FAILED(hr = read(classInput.Get(), request.classes)) ||
            FAILED(hr = ZoneInputOr(face, m_settings.Get(), zoneInput.Get(), request.classes, scratch, request.zones, read)))
            return hr;
        request.cellArea = CellAreaOf(m_settings.Get(), request.zones, request.classes);
        CrossTabSide zoneSide{zoneInput.Get(), zoneRows.Get(), {}}, classSide{classInput.Get(), classRows.Get(), {}};
        // A raster's text field numbers its texts: its cells are counted as those numbers.
        for (auto [input, side] : {std::pair{&request.zones, &zoneSide}, std::pair{&request.classes, &classSide}}) {
            if (!input->textField || GEOUTIL_IsFeatureClassData(side->caller)) continue;
            BandValueList band;
            std::unordered_map<int64_t, double> codes;
            if (FAILED(hr = SideValues(*input, *side, band, &codes))) return hr;
            if (hr != S_OK) continue;
            CountInput numbered;
            if (FAILED(hr = CodeRasterInput(*input, codes, numbered, scratch.files))) return hr;
            numbered.fieldName = input->fieldName;
            numbered.textField = true;
            *input = std::move(numbered);
            side->list = std::move(band);
        }
        request.valuesOf = [&](const CountInput& input, ValueList& list) -> HRESULT {
            const CrossTabSide& side = &input == &request.zones ? zoneSide : classSide;
            BandValueList band;
            if (side.list) {
                band = *side.list;
            } else if (HRESULT found = SideValues(input, side, band, nullptr); found != S_OK) {
                return found;
            }
            for (size_t i = 0; i < band.offsets.size(); ++i) {
                const int64_t value = int64_t(band.offsets[i]) + band.minimum;
                list.values.push_back(value);
                if (i < band.texts.size()) list.texts.emplace(value, band.texts[i]);
            }
            std::sort(list.values.begin(), list.values.end());
            return S_OK;
        };
        if (FAILED(hr = TablePath(*this, nullptr, L"vu_tmp", request.path))) return hr;
        return CrossTabulateOf64(face, request, table);
    });
}

}  // namespace dalk
