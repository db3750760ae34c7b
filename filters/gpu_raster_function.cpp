// The CPU-or-GPU decision of GPU raster functions and the set-up of their device program.
#include "filters/gpu_raster_function.h"

#include "callbacks/vu_callback_manager.h"
#include "platform/com/bstr.h"
#include "platform/host/services.h"
#include "platform/host/clsids.h"
#include "platform/tolvek/create_instance.h"
#include "platform/win/registry.h"
#include "platform/win/thread.h"
#include "server/class_map.h"

#include <cwctype>
#include <string>

namespace {

constexpr DWORD kClassContext = 23;
constexpr int32_t kDeviceConfiguration = 2;
constexpr wchar_t kSurfaceModule[] = L"Brackwell.dll";

constexpr LONG kNoDevice = 10452;
constexpr LONG kBelowRecommended = 10453;
constexpr LONG kGpuError = 10514;
constexpr LONG kGpuRequired = 10688;
constexpr LONG kDevicesHidden = 10689;

// The catalogue's text of a message; empty when there is none.
std::wstring LookedUp(LONG number) {
    ComPtr<IMessageLookup> lookup;
    if (FAILED(YbCreateInstance(dalk::host::CLSID_MessageLookup, nullptr, kClassContext, uuidof<IMessageLookup>(),
                                lookup.AsVoid())) ||
        !lookup)
        return {};
    BSTR text = nullptr;
    if (FAILED(lookup->GetMessageText(number, &text)) || !text) return {};
    // The copy takes the BSTR's own length, so it does not stop at an embedded null character, and
    // it is made before the BSTR is freed.
    std::wstring out(text, SysStringLen(text));
    SysFreeString(text);
    return out;
}

// Leaves the pending message of this thread's callback manager; nothing when it cannot be
// reached (the call's result stays as it is).
void LeaveMessage(LONG kind, LONG number, const std::wstring& text1, const std::wstring& text2) {
    ComPtr<IUnknown> unknown;
    if (FAILED(YbCreateInstance(dalk::kClsidVUCallbackManager, nullptr, kClassContext, uuidof<IUnknown>(),
                                unknown.AsVoid())) ||
        !unknown)
        return;
    ComPtr<IVUCallbackManager> manager;
    if (FAILED(QueryTo(unknown.Get(), &manager)) || !manager) return;
    BSTR t1 = SysAllocStringLen(text1.data(), static_cast<UINT>(text1.size()));
    BSTR t2 = SysAllocStringLen(text2.data(), static_cast<UINT>(text2.size()));
    manager->SetMessage(kind, number, t1, t2);
    SysFreeString(t1);
    SysFreeString(t2);
}

// "CUDA_VISIBLE_DEVICES" read into three characters: exactly "-1" hides every device.
bool DevicesHidden() {
    wchar_t buffer[3] = {0, 0, 0};
    // On success the call returns the length without the terminator, so "-1" gives 2; a longer
    // value such as "0,1" gives the needed size with the terminator, 4, and an unset variable
    // gives 0.
    const DWORD read = GetEnvironmentVariableW(L"CUDA_VISIBLE_DEVICES", buffer, 3);
    return read == 2 && buffer[0] == L'-' && buffer[1] == L'1';
}

}  // namespace

HRESULT GPURasterFunction::SetAnalysisTargetDevice(dalkGeoAnalysisAnalysisTargetDeviceEnum device) {
    m_targetDevice = device;
    // -1 is VARIANT_TRUE. The flag keeps an explicit choice apart from the default: after a
    // GpuException an explicit GPUThenCPU falls back to the CPU with S_OK, while an unset target
    // fails.
    m_targetDeviceSet = -1;
    return S_OK;
}

// Like the device id, these values are read only while no program exists, so they must be set
// before initGPUVariables succeeds in building one.
HRESULT GPURasterFunction::SetMinimumComputeCapability(int32_t major, int32_t minor) {
    m_minimumMajor = major;
    m_minimumMinor = minor;
    return S_OK;
}

HRESULT GPURasterFunction::SetDeviceId(int32_t deviceId) {
    m_deviceId = deviceId;
    return S_OK;
}

// Steps that may throw GpuException: the device query, the context and the program.
HRESULT GPURasterFunction::SetUpDevice(const GUID& programId, int32_t buildOption, uint32_t buildFlags) {
    using Vu::GPU::Platform;
    const bool gpuOnly = m_targetDeviceSet != 0 && m_targetDevice == dalkGeoAnalysisTargetDeviceGPUOnly;
    // Tested ahead of the early return below, so a GPU-only request fails under hidden devices
    // even when this object already holds a program.
    if (m_targetDeviceSet != 0 && DevicesHidden() && m_targetDevice == dalkGeoAnalysisTargetDeviceGPUOnly) {
        LeaveMessage(dalk::kMessageError, kDevicesHidden, LookedUp(kDevicesHidden), {});
        return E_FAIL;
    }
    if (m_program) return S_OK;
    Platform::s_ReInitializeCuda();
    m_capability = Platform::s_CudaCapability(m_minimumMajor, m_minimumMinor, m_deviceId);
    // A GPU-only request gets no message here, because initGPUVariables leaves the kGpuRequired
    // error for it.
    if (m_capability == Platform::CapabilityNone && !gpuOnly)
        LeaveMessage(dalk::kMessageInformation, kNoDevice, LookedUp(kNoDevice), {});
    // S_FALSE passes the caller's FAILED test: without a program the work goes to the CPU, unless
    // the target is GPU only, which initGPUVariables turns into E_FAIL.
    if (m_capability <= Platform::CapabilityNone) return S_FALSE;
    if (m_capability == Platform::CapabilityBelowRecommended)
        LeaveMessage(dalk::kMessageWarning, kBelowRecommended, {}, {});
    m_context = Platform::s_CreateDefaultCudaContext();
    // Without a context there is nothing to build on: the CPU path.
    if (!m_context) return S_FALSE;
    // The cache is asked first, so objects with the same programId share one build; a miss builds
    // the program and stores it for the next one.
    m_program = Platform::s_CreateProgramFromCache(m_context, programId);
    if (!m_program) {
        // The device code lives in the surface-operation library, found only if loaded.
        HMODULE module = Platform::s_FindLoadedModule(kSurfaceModule);
        if (!module) {
            // The context goes too, so no context is kept without a program on this path.
            m_context.reset();
            return S_FALSE;
        }
        m_program = m_context->BuildProgramFromModule(module, buildOption, buildFlags, false);
        Platform::s_AddProgramToCache(programId, m_program);
    }
    m_context->SetConfiguration(kDeviceConfiguration);
    return S_OK;
}

// Runs the device set-up unless UseCPUForVU is non-zero in the user's registry, then checks the
// outcome against the target. With that value set, a fresh object has no program, so a GPU-only
// request fails and other targets get S_OK.
HRESULT GPURasterFunction::initGPUVariables(GUID programId, int32_t buildOption, uint32_t buildFlags) {
    const bool gpuOnly = m_targetDeviceSet != 0 && m_targetDevice == dalkGeoAnalysisTargetDeviceGPUOnly;
    if (GetRegInt(HKEY_CURRENT_USER, L"Software\\DALK", L"UseCPUForVU", 0) == 0) {
        try {
            if (FAILED(SetUpDevice(programId, buildOption, buildFlags))) return E_FAIL;
        } catch (const Vu::GPU::GpuException& error) {
            // A half-configured device is never used: back to no context and no program.
            m_program.reset();
            m_context.reset();
            if (m_targetDeviceSet != 0 && m_targetDevice == dalkGeoAnalysisTargetDeviceGPUThenCPU) {
                LeaveMessage(dalk::kMessageInformation, kNoDevice, LookedUp(kNoDevice), {});
                return S_OK;
            }
            if (gpuOnly) {
                LeaveMessage(dalk::kMessageError, kGpuRequired, LookedUp(kGpuRequired), {});
                return E_FAIL;
            }
            const std::wstring detail = error.Detail() + L" (" + std::to_wstring(error.Code()) + L")";
            LeaveMessage(dalk::kMessageError, kGpuError, error.Text(), detail);
            return E_FAIL;
        }
    }
    // Catches the quiet S_FALSE returns of SetUpDevice and the registry switch, neither of which
    // throws.
    if (gpuOnly && (m_capability <= Vu::GPU::Platform::CapabilityNone || !m_program)) {
        LeaveMessage(dalk::kMessageError, kGpuRequired, LookedUp(kGpuRequired), {});
        return E_FAIL;
    }
    return S_OK;
}

namespace {
// Derives from GPURasterFunction because its set-up methods and HasProgram are protected.
class DecisionProbe final : public GPURasterFunction {
public:
    HRESULT Run(int32_t target, const GUID& programId, bool* usesDevice) {
        if (target != 0) SetAnalysisTargetDevice(static_cast<dalkGeoAnalysisAnalysisTargetDeviceEnum>(target));
        const HRESULT hr = initGPUVariables(programId, 0, 0);
        *usesDevice = HasProgram();
        return hr;
    }
};
}  // namespace

extern "C" HRESULT dalkGpuDecision(int32_t target, GUID programId, bool* usesDevice) {
    if (!usesDevice) return E_POINTER;
    *usesDevice = false;
    // No exception may cross the C boundary, so what initGPUVariables does not catch becomes an
    // HRESULT here. The probe is a temporary, and its context and program references go before the
    // function returns.
    try {
        return DecisionProbe().Run(target, programId, usesDevice);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}
