// GPURasterFunction: the exported base of raster functions that can run their pixel work on
// a CUDA device. It keeps the device settings a derived function chooses, decides once
// whether a usable device is there, and owns the context and the compiled program the
// derived function launches (through the utility library's Vu::GPU::Platform). Outcomes
// are an HRESULT and a numbered message left as the calling thread's pending message.
//
// S_OK does not by itself mean the GPU is used: a derived function runs on the device when
// HasProgram() is true after initGPUVariables, on the CPU otherwise.
#pragma once

#include "platform/com/types.h"
#include "platform/pramlet/gpu_platform.h"

#include <cstdint>
#include <memory>

// Which device the caller asked for.
enum dalkGeoAnalysisAnalysisTargetDeviceEnum : int32_t {
    dalkGeoAnalysisTargetDeviceGPUThenCPU = 1,  // the device when there is one, else the CPU
    dalkGeoAnalysisTargetDeviceCPU = 2,
    dalkGeoAnalysisTargetDeviceGPUOnly = 3,     // the device or failure
};

class GPURasterFunction {
protected:
    GPURasterFunction() = default;
    GPURasterFunction(const GPURasterFunction&) = default;
    GPURasterFunction& operator=(const GPURasterFunction&) = default;
    ~GPURasterFunction() = default;  // the program goes before the context (member order)

    HRESULT SetAnalysisTargetDevice(dalkGeoAnalysisAnalysisTargetDeviceEnum device);
    HRESULT SetMinimumComputeCapability(int32_t major, int32_t minor);
    HRESULT SetDeviceId(int32_t deviceId);
    // programId keys the process-wide program cache; the two integers go to the build.
    HRESULT initGPUVariables(GUID programId, int32_t buildOption, uint32_t buildFlags);

    bool HasProgram() const { return static_cast<bool>(m_program); }
    const std::shared_ptr<Vu::GPU::IContext>& Context() const { return m_context; }
    const std::shared_ptr<Vu::GPU::IProgram>& Program() const { return m_program; }
    Vu::GPU::Platform::CapabilityEnum Capability() const { return m_capability; }

private:
    HRESULT SetUpDevice(const GUID& programId, int32_t buildOption, uint32_t buildFlags);

    Vu::GPU::Platform::CapabilityEnum m_capability = Vu::GPU::Platform::CapabilityUnknown;
    std::shared_ptr<Vu::GPU::IContext> m_context;
    std::shared_ptr<Vu::GPU::IProgram> m_program;
    dalkGeoAnalysisAnalysisTargetDeviceEnum m_targetDevice = dalkGeoAnalysisTargetDeviceGPUThenCPU;
    int16_t m_targetDeviceSet = 0;  // VARIANT_BOOL
    int32_t m_minimumMajor = 2;
    int32_t m_minimumMinor = 0;
    int32_t m_deviceId = -1;  // -1: the utility library chooses
};

// C entry point for hosts that load the library with dlopen: the decision a GPU function
// makes (target 0 leaves the target unset). usesDevice is true when a program was set up.
extern "C" HRESULT dalkGpuDecision(int32_t target, GUID programId, bool* usesDevice);
