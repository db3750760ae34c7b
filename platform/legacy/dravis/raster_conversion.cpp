/*
 * Saves the bands of a raster as separate grids, has WriteStack join them into one stack, and
 * opens that stack as the returned dataset. The environment is set before SaveAs, which reads it
 * when it prepares the conversion. Grids written before a failure are removed by a scope guard
 * that is disarmed only once the stack has been opened. A factory registered while the library
 * loads creates the conversion objects.
 */
#include "platform/legacy/dravis/raster_conversion.h"

#include "platform/bexhold/basic_raster.h"
#include "platform/bexhold/bexhold.h"
#include "platform/com/class_registry.h"
#include "platform/com/utf16.h"
#include "platform/host/object.h"
#include "platform/legacy/dravis/stack_writer.h"
#include "platform/pramlet/conversion_op.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/bstring.h"

#include <filesystem>
#include <string>
#include <vector>

namespace dalk::dravis {

namespace {

namespace fs = std::filesystem;
using host::detail::Guard;

// A null BSTR becomes an empty string; the length comes from the BSTR itself, so embedded null
// characters are kept.
std::wstring Text(BSTR text) { return text ? std::wstring(text, SysStringLen(text)) : std::wstring(); }

// The files of a member grid the conversion wrote (the grid and GDAL's sidecar).
void RemoveMember(const std::string& path) {
    // The overloads with an error code do not throw for a missing or locked file, which matters
    // because this runs inside a destructor.
    std::error_code ec;
    fs::remove(path, ec);
    fs::remove(path + ".aux.xml", ec);
}

class RasterStackConversion final : public host::detail::Object<IRasterStackConversion> {
public:
    // Nothing is computed here: a changed environment takes effect at the next SaveAs.
    HRESULT putref_Environment(IRasterAnalysisEnvironment* environment) override {
        m_environment = ComPtr<IRasterAnalysisEnvironment>(environment);
        return S_OK;
    }

    HRESULT SaveAs(IGeoDataset* input, IWorkspace* workspace, BSTR name, BSTR format,
                   IRasterDataset** dataset) override {
        // The result pointer is tested first because it is cleared before any other check, so a
        // failed call leaves null in it.
        if (!dataset) return E_POINTER;
        *dataset = nullptr;
        if (!input || !workspace) return E_POINTER;
        return Guard([&]() -> HRESULT {
            const std::wstring stackName = Text(name);
            // The name has to equal its own last path part and carry no extension: "out" passes,
            // "a/out" and "out.tif" are refused.
            if (Text(format) != L"GRID Stack 7.x" || stackName.empty() ||
                fs::path(stackName).filename().wstring() != stackName || fs::path(stackName).has_extension())
                return E_INVALIDARG;
            std::wstring folder;
            HRESULT hr = GEOUTIL_GetWorkspacePathName(workspace, folder);
            if (FAILED(hr)) return hr;
            const std::string stack = (fs::path(WideToUtf8(folder)) / WideToUtf8(stackName)).string();
            std::error_code ec;
            // Both files are tested because the cleanup after a failed open deletes both, and must
            // not hit files that were there before.
            if (fs::exists(stack, ec) || fs::exists(stack + ".stk.dbf", ec))
                return ::RasterUtil::ChainError(E_FAIL, CLSID_RasterConversion,
                                           L"the stack already exists: " + Utf8ToWide(stack));
            // The input's bands on the environment's frame.
            ComPtr<IConversionOpPrivate> op;
            if (FAILED(hr = GRID_ExtSetConversionOp1(m_environment.Get(), L"", &op, input))) return hr;
            ComPtr<IRaster> framed;
            ComPtr<IRasterBandCollection> bands;
            LONG count = 0;
            // This first conversion runs before a band is chosen with put_Option and serves to
            // learn how many bands there are.
            if (FAILED(hr = op->Convert(input, &framed)) || FAILED(hr = framed.As(bands)) ||
                FAILED(hr = bands->get_Count(&count)))
                return hr;
            if (count < 1) return E_FAIL;
            std::vector<std::string> members;
            // Works on every way out, exceptions included. It refers to the vector, so paths added
            // later are covered, and it is declared after the vector, so it is destroyed before
            // it.
            struct Written {
                std::vector<std::string>& paths;
                bool keep = false;
                ~Written() {
                    if (!keep)
                        for (const std::string& path : paths) RemoveMember(path);
                }
            } written{members};
            for (LONG b = 0; b < count; ++b) {
                const std::wstring member = stackName + L"c" + std::to_wstring(b + 1);
                const std::string path = (fs::path(WideToUtf8(folder)) / WideToUtf8(member)).string();
                // A grid that was there already never enters the member list, so the cleanup
                // cannot delete it.
                if (fs::exists(path, ec))
                    return ::RasterUtil::ChainError(E_FAIL, CLSID_RasterConversion,
                                               L"the stack's grid already exists: " + Utf8ToWide(path));
                ComPtr<IRaster> band;
                ComPtr<ISaveAs> saver;
                ComPtr<IDataset> saved;
                ::BString memberText(member.c_str()), grid(L"GRID");
                // The option counts bands from 0 while the names count from 1: b = 0 writes
                // "<name>c1".
                if (FAILED(hr = op->put_Option(b)) || FAILED(hr = op->Convert(input, &band)) ||
                    FAILED(hr = band.As(saver)))
                    return hr;
                hr = saver->SaveAs(memberText.Get(), workspace, grid.Get(), &saved);
                // The path is recorded before the result is tested, so that a file left by a
                // failed save is removed too.
                if (fs::exists(path, ec)) members.push_back(path);
                if (FAILED(hr)) return hr;
            }
            std::string reason;
            if (!WriteStack(stack, members, reason))
                return ::RasterUtil::ChainError(E_FAIL, CLSID_RasterConversion, Utf8ToWide(reason));
            ComPtr<IRasterDataset> made;
            // Success without a dataset counts as a failure. The guard knows only the member
            // grids, so the stack and its table are removed by hand.
            if (FAILED(hr = host::OpenRasterDataset(stack, &made)) || !made) {
                RemoveMember(stack);
                fs::remove(stack + ".stk.dbf", ec);
                return FAILED(hr) ? hr : E_FAIL;
            }
            written.keep = true;
            *dataset = made.Detach();
            return S_OK;
        });
    }

private:
    ComPtr<IRasterAnalysisEnvironment> m_environment;
};

class Factory final : public host::detail::Object<IClassFactory> {
public:
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        return Guard([&] {
            // Attach takes over the creation reference and QueryInterface adds the caller's own,
            // so an unsupported interface id destroys the object on return.
            ComPtr<IRasterStackConversion> made = ComPtr<IRasterStackConversion>::Attach(new RasterStackConversion);
            return made->QueryInterface(riid, ppv);
        });
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

// The class exists as soon as the engine library is loaded.
[[maybe_unused]] const bool s_registered = [] {
    // Runs during static initialisation. The creation reference is given up after registering, and
    // the cookie is not kept because nothing here revokes the class.
    auto* factory = new Factory;
    DWORD cookie = 0;
    dalk::com::RegisterClassObject(CLSID_RasterConversion, factory, &cookie);
    factory->Release();
    return true;
}();

}  // namespace

}  // namespace dalk::dravis
