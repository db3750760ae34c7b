// What the grid object and the band hand the counting operations: their CLSID and lock, and
// the settling of the engine's analysis window for a count. The mask is removed, when a count
// asks for that, on a copy of the object's settings, so neither the object's environment nor
// the caller's ever loses it.
#pragma once

#include "grid/counting_ops.h"
#include "grid/statement_core.h"
#include "platform/host/clsids.h"
#include "platform/host/environment.h"

namespace dalk::analysis::counting {

template <class Owner>
CountingFace MakeCountingFace(Owner& owner, const GUID& source, const wchar_t* lockFormat) {
    CountingFace face{source, kClsidDalkGrid, lockFormat, {}};
    face.settle = [&owner](bool withoutMask) -> HRESULT {
        if (!owner.m_engine) return owner.CreateEngine();
        if (!withoutMask) return owner.EnsureAnalysisExtent(false);
        ComPtr<IRasterAnalysisEnvironment> copy =
            Owner::template CreateInstanceOf<IRasterAnalysisEnvironment>(host::CLSID_RasterAnalysisEnvironment);
        ComPtr<IRasterAnalysisSettings> settings;
        if (!copy || FAILED(QueryTo(copy.Get(), &settings)) || !settings) return E_OUTOFMEMORY;
        HRESULT hr = owner.m_settings ? settings->CopySettings(owner.m_settings.Get()) : S_OK;
        if (FAILED(hr) || FAILED(hr = copy->putref_Mask(nullptr))) return hr;
        // The band's callbacks serve its symbols on the settings BeforeSetup hands them.
        ComPtr<IRasterAnalysisEnvironmentBase> kept = owner.m_settings;
        owner.m_settings = ComPtr<IRasterAnalysisEnvironmentBase>(copy.Get());
        owner.BeforeSetup();
        owner.m_settings = kept;
        return owner.m_engine->SetAnalysisEnvironment(copy.Get());
    };
    return face;
}

}  // namespace dalk::analysis::counting
