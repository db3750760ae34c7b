// Stacks of a grid or band: a stack made from a list of grid paths, a stack opened as a host
// raster of all its bands, and the path of the stack that holds a raster. The list and its
// refusals are one routine for the grid's MakeIndexStack and the band's MakeStack.
#pragma once

#include "grid/statement_core.h"

#include <string>
#include <vector>

// The band's stack maker (slot 7 of its main interface), as clients outside the library reach
// it: the band answers it as a tear-off.
DALK_INTERFACE_(IBandStackMaker, IUnknown, "{C9D6A49D-416A-42DE-B370-2BC345FF4941}") {
    virtual HRESULT MakeStack(BSTR stackPath, LONG count, BSTR paths) = 0;
};

namespace dalk::analysis {

inline constexpr LONG kMsgCreateStack = 10034;
inline constexpr LONG kMsgStackMemberNotDataset = 10121;
inline constexpr LONG kMsgOpenStack = 10163;

// The members of a stack list: `count` items, each ended by ";" (blanks around the rest of
// the list trimmed before each). Refused (false, with the reason): a count of 0 or less, an
// item without its ";", a name of 260 bytes or more. Fewer items than `count` is accepted.
bool ParseStackList(const std::wstring& list, LONG count, std::vector<std::string>& names, std::wstring& reason);

// Writes the stack of the list's grids (StackMake). E_FAIL with message 10034 from `source`
// for a refused list or a failed write; nothing is written then.
HRESULT MakeStackFromList(BSTR stack, LONG count, BSTR list, const CLSID& source);

// A host raster of every band of the stack at `path`; message 10163 when it cannot be opened.
HRESULT OpenStackRaster(BSTR path, const CLSID& source, IGeoDataset** raster, ComPtr<IRasterDataset>& dataset);

// The short path of the native stack holding `raster` when it lies in the folder `workspace`
// (compared without regard to case) and its stack table is there: S_OK; S_FALSE when the
// raster is not such a stack.
HRESULT ExistingStackPath(IUnknown* raster, const std::wstring& workspace, std::wstring& path);

inline constexpr LONG kMsgCannotConvert = 10024;

// Saves `raster` as a new stack of `workspace` under a free name of `prefix` (the host's
// raster conversion, on the frame of `environment`). A failure of the save with E_FAIL or
// E_POINTER (or a save without a dataset) posts 10024 from `source`, and 10121 after it when
// that post gives back E_FAIL, E_POINTER or a success code; the last post is the result.
HRESULT SaveAsStack(IUnknown* raster, IRasterAnalysisEnvironment* environment, IWorkspace* workspace,
                    const std::wstring& prefix, const CLSID& source, ComPtr<IRasterDataset>& saved);

// The saved stack's dataset joins `stacks` (the object's stack datasets); its members take
// `prefix` (the object's temporary grid prefix).
template <class Owner, class Traits>
HRESULT StackPathOf(StatementCore<Owner, Traits>& core, IUnknown* raster, BSTR* path, const std::wstring& prefix,
                    std::vector<ComPtr<IUnknown>>& stacks) {
    if (!raster || !path) return E_POINTER;
    *path = nullptr;
    return host::detail::Guard([&]() -> HRESULT {
        std::wstring folder;
        ComPtr<IWorkspace> workspace;
        if (core.m_environment) core.m_environment->get_OutWorkspace(&workspace);
        if (!workspace) workspace = ComPtr<IWorkspace>(core.m_outputWorkspace.Get());
        if (!workspace) return E_FAIL;
        HRESULT hr = GEOUTIL_GetWorkspacePathName(workspace.Get(), folder);
        if (FAILED(hr)) return hr;
        std::wstring found;
        if (FAILED(hr = ExistingStackPath(raster, folder, found))) return hr;
        if (hr != S_OK) {
            // Saved as a new stack of the output workspace under a temporary name.
            ComPtr<IRasterDataset> saved;
            if (FAILED(hr = SaveAsStack(raster, core.m_environment.Get(), workspace.Get(), prefix, Traits::kClsid,
                                        saved)))
                return hr;
            stacks.emplace_back(saved.Get());
            if (FAILED(hr = ExistingStackPath(saved.Get(), folder, found))) return hr;
            if (hr != S_OK) return E_FAIL;
        }
        *path = SysAllocStringLen(found.data(), static_cast<UINT>(found.size()));
        return *path ? S_OK : E_OUTOFMEMORY;
    });
}

}  // namespace dalk::analysis
