/*
 * Makes native stacks from lists of grid paths, opens a stack as a host raster, and finds or
 * creates the stack behind a raster. ParseStackList feeds MakeStackFromList, which copies the
 * names into fixed-size rows for StackMake. ExistingStackPath and SaveAsStack work as a pair for
 * StackPathOf in the header: S_FALSE from the first leads to a save by the second, and the saved
 * dataset is then looked up again by the first. No state is kept between calls, and failures go
 * back as HRESULTs, some after a message is posted.
 */
#include "grid/stacks.h"

#include "platform/com/utf16.h"
#include "platform/host/clsids.h"
#include "platform/host/dataset.h"
#include "platform/host/host.h"
#include "platform/legacy/dravis/dravis.h"
#include "platform/legacy/dravis/raster_conversion.h"
#include "platform/pramlet/info_mutex.h"
#include "platform/pramlet/geoutil_text.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"

#include <array>
#include <cwctype>
#include <filesystem>

namespace dalk::analysis {

namespace {

// Text of blanks only gives an empty string: for two blanks `begin` stops at 2, `end` stays 2, and
// substr(2, 0) is still valid.
std::wstring Trim(const std::wstring& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && std::iswspace(text[begin])) ++begin;
    while (end > begin && std::iswspace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

std::wstring Lower(std::wstring text) {
    for (auto& c : text) c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

}  // namespace

// On a refusal `names` may already hold the items read before the bad one, so use it only when the
// result is true.
bool ParseStackList(const std::wstring& list, LONG count, std::vector<std::string>& names, std::wstring& reason) {
    names.clear();
    if (count <= 0) {
        reason = L"a stack of " + std::to_wstring(count) + L" grids";
        return false;
    }
    std::wstring rest = list;
    // Stops at `count` items and leaves the remaining text unchecked: "a;b;c" with count 2 gives a
    // and b, but with count 3 it is refused because c has no ";". "a;b;" with count 3 ends early
    // with two names.
    while (static_cast<LONG>(names.size()) < count) {
        rest = Trim(rest);
        if (rest.empty()) break;
        const size_t end = rest.find(L';');
        if (end == std::wstring::npos) {
            reason = L"the item '" + rest + L"' does not end with ';'";
            return false;
        }
        const std::wstring item = Trim(rest.substr(0, end));
        if (item.empty()) {
            reason = L"an empty item";
            return false;
        }
        // The limit applies to the shortened UTF-8 form, where one character may take several
        // bytes. A name that passes leaves room for a terminating null in its row.
        std::string name = WideToUtf8(GEOUTIL_GetShortenDataPath(item));
        if (name.size() >= kLegacyPathBytes) {
            reason = L"the name '" + item + L"' needs 260 bytes or more";
            return false;
        }
        names.push_back(std::move(name));
        rest = rest.substr(end + 1);
    }
    if (names.empty()) {
        reason = L"no grid in the list";
        return false;
    }
    return true;
}

HRESULT MakeStackFromList(BSTR stack, LONG count, BSTR list, const CLSID& source) {
    // A null BSTR is a valid empty string, so it is turned into an empty path instead of being
    // read.
    const std::wstring stackPath = stack ? std::wstring(stack, SysStringLen(stack)) : std::wstring();
    std::vector<std::string> names;
    std::wstring reason;
    if (stackPath.empty()) reason = L"no stack path";
    if (!stackPath.empty() && ParseStackList(list ? std::wstring(list, SysStringLen(list)) : std::wstring(), count,
                                             names, reason)) {
        // One contiguous block of equal rows, the layout the cast to char(*)[kLegacyPathBytes]
        // below depends on. The zero fill terminates each name.
        std::vector<std::array<char, kLegacyPathBytes>> buffers(names.size());
        for (size_t i = 0; i < names.size(); ++i) {
            buffers[i].fill('\0');
            std::copy(names[i].begin(), names[i].end(), buffers[i].begin());
        }
        int32_t word = 0;
        const std::string narrow = WideToUtf8(GEOUTIL_GetShortenDataPath(stackPath));
        // Passes the number of names parsed, not `count`, so a short list never makes StackMake
        // read past the rows.
        if (StackMake(narrow.c_str(), "Index", 1, static_cast<int32_t>(names.size()), &word,
                      reinterpret_cast<char(*)[kLegacyPathBytes]>(buffers.data())) >= 0)
            return S_OK;
        reason = L"the grids could not be written as one stack";
    }
    return VUErrorMgr::SetGpmMessageString(E_FAIL, kMsgCreateStack, source, stackPath + L": " + reason);
}

HRESULT OpenStackRaster(BSTR path, const CLSID& source, IGeoDataset** raster, ComPtr<IRasterDataset>& dataset) {
    if (!raster) return E_POINTER;
    *raster = nullptr;
    const std::wstring text = path ? std::wstring(path, SysStringLen(path)) : std::wstring();
    dataset.Reset();
    HRESULT hr = text.empty() ? E_FAIL : host::OpenRasterDataset(WideToUtf8(text), &dataset);
    if (FAILED(hr) || !dataset) {
        // Success without a dataset is turned into E_FAIL. Only E_FAIL and E_POINTER post the
        // message; other codes go back unchanged.
        if (SUCCEEDED(hr)) hr = E_FAIL;
        return hr == E_FAIL || hr == E_POINTER ? VUErrorMgr::SetGpmMessageString(hr, kMsgOpenStack, source, text) : hr;
    }
    ComPtr<IRasterBandCollection> made, bands;
    if (FAILED(hr = YbCreateInstance(host::CLSID_Raster, nullptr, 23, uuidof<IRasterBandCollection>(), made.AsVoid())))
        return hr;
    if (FAILED(hr = dataset.As(bands)) || FAILED(hr = made->AppendBands(bands.Get()))) return hr;
    ComPtr<IDataset> isDataset;
    // Only posts a message: its result is dropped and the raster is still handed out.
    if (FAILED(dataset.As(isDataset))) VUErrorMgr::SetGpmMessageString(kStateMessageResult, kMsgStackMemberNotDataset, source, text);
    return made->QueryInterface(uuidof<IGeoDataset>(), reinterpret_cast<void**>(raster));
}

HRESULT ExistingStackPath(IUnknown* raster, const std::wstring& workspace, std::wstring& path) {
    path.clear();
    if (!GEOUTIL_IsDalkStack(raster)) return S_FALSE;
    ComPtr<IRasterDataset> dataset;
    ComPtr<IRaster2> asRaster;
    ComPtr<IRasterBand> band;
    // The object may be a dataset, a raster or a band; the last two are asked for the dataset they
    // belong to.
    if (FAILED(QueryTo(raster, &dataset)) || !dataset) {
        if (SUCCEEDED(QueryTo(raster, &asRaster)) && asRaster) asRaster->get_RasterDataset(&dataset);
        else if (SUCCEEDED(QueryTo(raster, &band)) && band) band->get_RasterDataset(&dataset);
    }
    if (!dataset) return S_FALSE;
    BSTR complete = nullptr;
    HRESULT hr = dataset->get_CompleteName(&complete);
    const std::wstring full = complete ? std::wstring(complete, SysStringLen(complete)) : std::wstring();
    // Freed before the result is tested so that the failure path does not leak it.
    SysFreeString(complete);
    if (FAILED(hr)) return hr;
    const std::filesystem::path file(full);
    std::error_code error;
    const auto folder = std::filesystem::weakly_canonical(file.parent_path(), error);
    const auto wanted = std::filesystem::weakly_canonical(std::filesystem::path(workspace), error);
    // S_FALSE lets StackPathOf save a new stack in the right folder, whereas the missing table
    // below is a failure that ends its work. For a stack C:\out\s1 that table is
    // C:\out\s1.stk.dbf, the suffix being added to the whole name.
    if (Lower(folder.wstring()) != Lower(wanted.wstring())) return S_FALSE;
    // The stack's table must be there.
    if (!std::filesystem::is_regular_file(file.wstring() + L".stk.dbf", error)) return E_FAIL;
    path = GEOUTIL_GetShortenDataPath(file.wstring());
    return S_OK;
}

HRESULT SaveAsStack(IUnknown* raster, IRasterAnalysisEnvironment* environment, IWorkspace* workspace,
                    const std::wstring& prefix, const CLSID& source, ComPtr<IRasterDataset>& saved) {
    saved.Reset();
    std::wstring folder;
    HRESULT hr = GEOUTIL_GetWorkspacePathName(workspace, folder);
    if (FAILED(hr)) return hr;
    ComPtr<IGeoDataset> input;
    ComPtr<IRasterStackConversion> conversion;
    if (FAILED(hr = QueryTo(raster, &input))) return hr;
    if (FAILED(hr = YbCreateInstance(dravis::CLSID_RasterConversion, nullptr, 23, uuidof<IRasterStackConversion>(),
                                     conversion.AsVoid())))
        return hr;
    conversion->putref_Environment(environment);
    // Only the last part of the generated path is kept, as SaveAs gets the workspace separately:
    // C:\out\s1 becomes s1.
    const std::wstring name = std::filesystem::path(GEOUTIL_CreateTempNameShort(folder, prefix, 9)).filename().wstring();
    ::BString text(name.c_str()), format(L"GRID Stack 7.x");
    hr = name.empty() ? E_FAIL : conversion->SaveAs(input.Get(), workspace, text.Get(), format.Get(), &saved);
    if (SUCCEEDED(hr) && !saved) hr = E_FAIL;
    if (SUCCEEDED(hr)) return S_OK;
    if (hr != E_FAIL && hr != E_POINTER) return hr;
    // The first post's return value decides whether the second is made; any other failure code it
    // returns is passed on as it is.
    hr = VUErrorMgr::SetGpmMessageString(hr, kMsgCannotConvert, source, folder);
    if (hr == E_FAIL || hr == E_POINTER || SUCCEEDED(hr))
        hr = VUErrorMgr::SetGpmMessageString(hr, kMsgStackMemberNotDataset, source, folder);
    return hr;
}

}  // namespace dalk::analysis
