// The grid object's counting tables: its operands are grids (evaluated first, read by their
// paths) or rasters (read by their datasets' paths); its tables go to its output workspace.
#include "grid/counting_face.h"
#include "grid/dalk_grid.h"

#include "platform/com/utf16.h"
#include "platform/host/host.h"
#include "platform/host/raster.h"
#include "platform/host/table/table_host.h"
#include "platform/pramlet/pramlet.h"

#include <algorithm>

namespace dalk {

namespace {

using namespace analysis::counting;

// The path the counters read and the raster behind an operand of the grid object.
HRESULT GridInput(IUnknown* object, CountInput& input) {
    // An operand that is a grid is read through its expression text, which stands for its path
    // once it is evaluated; any other object goes to RasterInput.
    if (!object) return E_POINTER;
    std::wstring path;
    ComPtr<IGrid> grid;
    if (SUCCEEDED(QueryTo(object, &grid)) && grid) {
        const OperandView view(grid.Get());
        const LONG state = view.State();
        HRESULT hr = S_OK;
        // Only an open or complete grid still has to run. A grid in another state is read as it
        // stands, so an executed one is not computed twice.
        if ((state == operand::kStateOpen || state == operand::kStateComplete) && FAILED(hr = view.Evaluate())) return hr;
        BSTR text = nullptr;
        hr = view.GetExpressionText(&text);
        path = text ? text : L"";
        SysFreeString(text);
        // Tested after the text is freed, so a failure does not leak it.
        if (FAILED(hr)) return hr;
    } else {
        return RasterInput(object, input);
    }
    return PathInput(path, input);
}

// The values of a count: a raster descriptor counts its field (through the raster of a number
// field other than VALUE), anything else is read as an operand.
HRESULT ValueInput(IUnknown* object, CountInput& input, std::vector<std::string>& scratch) {
    return DescribedInputOr(object, input, scratch, GridInput);
}

}  // namespace

// Reads the input as one or more operands, counts each into its own table and returns the tables
// in an array in operand order. The array is handed out at the very end, so after any failure the
// caller has null.
HRESULT DalkGrid::HistogramTable(IUnknown* input, LONG classMode, IUnknown* remap, IUnknown* shapes, IUnknown** tables) {
    if (!tables) return E_POINTER;
    *tables = nullptr;
    return host::detail::Guard([&]() -> HRESULT {
        put_FunctionName(BString(L"HISTOGRAM"));
        // Declared before the operands, so it is destroyed after them and the files it lists
        // outlast everything that reads them.
        ScratchFiles scratch;
        // One table per band: a grid is one band, a raster has its own.
        std::vector<CountInput> operands;
        HRESULT hr = S_OK;
        ComPtr<IGrid> grid;
        // A raster descriptor names the field whose values are the classes.
        ComPtr<IUnknown> described;
        std::wstring field = L"VALUE";
        bool text = false;
        // Three outcomes: a failure ends the call, S_OK means the input is a descriptor and its
        // source is in `described`, and any other success code means an ordinary grid or raster,
        // tried next.
        const HRESULT descriptor = DescriptorField(input, described, field, text);
        if (FAILED(descriptor)) return descriptor;
        if (descriptor == S_OK) {
            hr = BandInputs(described.Get(), operands, scratch.files);
        } else if (input && SUCCEEDED(QueryTo(input, &grid)) && grid) {
            operands.emplace_back();
            hr = GridInput(input, operands.back());
        } else {
            // A null input that gets this far becomes E_POINTER, which the next test turns into a
            // posted message.
            hr = input ? BandInputs(input, operands, scratch.files) : E_POINTER;
        }
        // The two general codes are replaced by a message; a more specific code is returned
        // unchanged.
        if (FAILED(hr)) return hr == E_POINTER || hr == E_FAIL ? VUErrorMgr::SetGpmMessage(hr, 10024, kClsidDalkGrid) : hr;
        // Without a descriptor the field keeps its default, VALUE, and is not treated as text.
        for (CountInput& operand : operands)
            if (FAILED(hr = ApplyDescriptorField(operand, field, text, scratch.files))) return hr;
        std::wstring folder;
        if (FAILED(hr = OutputFolder(folder))) return hr;
        const CountingFace face = MakeCountingFace(*this, kClsidDalkGrid, analysis::GridTraits::kProcessLockFormat);
        ComPtr<IArray> array = host::table::CreateArray();
        if (!array) return E_OUTOFMEMORY;
        for (const CountInput& operand : operands) {
            ComPtr<ITable> table;
            // Captures the operand by reference, so it is valid within this turn of the loop only.
            // The attribute texts are read when the count calls it.
            const TextsOf texts = [&](ClassTexts& out) { return AttributeTexts(operand.raster.Get(), operand.fieldName, out); };
            hr = HistogramTableOf32(face, operand, classMode, remap, shapes, folder, texts, table.GetAddressOf());
            if (FAILED(hr)) return hr;
            if (FAILED(hr = array->Add(table.Get()))) return hr;
        }
        *tables = array.Detach();
        return S_OK;
    });
}

// The values are read first, because both the classes and the zones are worked out against them.
// The output folder is looked up once all inputs are known to be good.
HRESULT DalkGrid::ZonalHistogram(IUnknown* zones, IUnknown* values, IUnknown* classSource, BSTR* labelField,
                                 ITable** table) {
    if (!zones || !values || !labelField || !table) return E_POINTER;
    *labelField = nullptr;
    *table = nullptr;
    return host::detail::Guard([&]() -> HRESULT {
        put_FunctionName(BString(L"ZONALHISTOGRAM"));
        ScratchFiles scratch;
        ZonalHistogramRequest request;
        const CountingFace face = MakeCountingFace(*this, kClsidDalkGrid, analysis::GridTraits::kProcessLockFormat);
        HRESULT hr = ValueInput(values, request.values, scratch.files);
        if (FAILED(hr)) return hr == E_POINTER || hr == E_FAIL ? VUErrorMgr::SetGpmMessage(hr, 10024, kClsidDalkGrid) : hr;
        if (FAILED(hr = ValueClassesOf(face, classSource, request.values, false, request.classes))) return hr;
        // A class mode of 0 leaves the label field null, which tells the caller that the table has
        // no label field to use.
        if (request.classes.classMode) *labelField = SysAllocString(L"LABEL");
        if (FAILED(hr = ZoneInputOr(face, m_settings.Get(), zones, request.values, scratch, request.zones, GridInput)))
            return hr == E_POINTER || hr == E_FAIL ? VUErrorMgr::SetGpmMessage(hr, 10024, kClsidDalkGrid) : hr;
        std::wstring folder;
        if (FAILED(hr = OutputFolder(folder))) return hr;
        request.path = NewTablePath(folder, L"zhist");
        return ZonalHistogramOf32(face, request, table);
    });
}

// Both inputs are required, and a missing one is reported by a message naming the interface, where
// ZonalHistogram returns a plain E_POINTER.
HRESULT DalkGrid::CrossTabulate(IGeoDataset* zones, IGeoDataset* classes, ITable** table) {
    if (!table) return E_POINTER;
    *table = nullptr;
    if (!zones || !classes)
        return VUErrorMgr::SetGpmMessageString(analysis::kStateMessageResult, analysis::kMsgNoEngine, kClsidDalkGrid,
                                               L"IGeoDataset");
    return host::detail::Guard([&]() -> HRESULT {
        CrossTabRequest request;
        HRESULT hr = S_OK;
        const CountingFace face = MakeCountingFace(*this, kClsidDalkGrid, analysis::GridTraits::kProcessLockFormat);
        ScratchFiles scratch;
        // A raster layer counts as its raster descriptor; a descriptor by its field.
        ComPtr<IUnknown> zoneInput, classInput;
        // One reader for both inputs, so zones and classes given as descriptors are each counted
        // by their own field. It also serves as the fallback reader handed to ZoneInputOr.
        const auto read = [&](IUnknown* object, CountInput& input) { return ValueInput(object, input, scratch.files); };
        // The chain stops at the first failure and leaves its code in hr. The order matters: the
        // layers are resolved to descriptors before they are read, and the classes are read before
        // the zones, which are fitted to them.
        if (FAILED(hr = DescriptorOfLayer(zones, zoneInput)) || FAILED(hr = DescriptorOfLayer(classes, classInput)) ||
            FAILED(hr = read(classInput.Get(), request.classes)) ||
            FAILED(hr = ZoneInputOr(face, m_settings.Get(), zoneInput.Get(), request.classes, scratch, request.zones, read)))
            return hr == E_POINTER || hr == E_FAIL ? VUErrorMgr::SetGpmMessage(hr, 10024, kClsidDalkGrid) : hr;
        // Needs both inputs already read, since the area is taken from the settings together with
        // the zones and classes.
        request.cellArea = CellAreaOf(m_settings.Get(), request.zones, request.classes);
        std::wstring folder;
        if (FAILED(hr = OutputFolder(folder))) return hr;
        request.path = NewTablePath(folder, L"vu_tmp");
        return CrossTabulateOf32(face, request, table);
    });
}


}  // namespace dalk
