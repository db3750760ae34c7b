// The utility library's GPU services: the device query, the CUDA context and the compiled
// program of a GPU function, the process-wide program cache, the staging interface that
// copies host records for a device, and the exception every GPU call may throw. The GPU
// raster function decides with them whether to run on a device; the sphere stager stages
// through IStager.
//
// No device exists on this platform: the default backend answers capability 1 (no usable
// device) and makes no contexts. Tests install a scripted backend (SetBackend) to walk the
// device branches.
#pragma once

#include "platform/com/types.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace Vu::GPU {

class GpuException : public std::runtime_error {
public:
    GpuException(const std::wstring& text, int32_t code, const std::wstring& detail)
        : std::runtime_error("GPU error"), m_text(text), m_code(code), m_detail(detail) {}
    const std::wstring& Text() const noexcept { return m_text; }
    int32_t Code() const noexcept { return m_code; }
    const std::wstring& Detail() const noexcept { return m_detail; }

private:
    std::wstring m_text;
    int32_t m_code;
    std::wstring m_detail;
};

class IProgram {
public:
    virtual ~IProgram() = default;
};

class IContext {
public:
    virtual ~IContext() = default;
    // Builds the GPU program held in a loaded module; may give an empty program.
    virtual std::shared_ptr<IProgram> BuildProgramFromModule(HMODULE module, int32_t option, uint32_t flags,
                                                             bool verbose) = 0;
    virtual void SetConfiguration(int32_t setting) = 0;
};

// Copies a host record to and from a device buffer.
class IStager {
public:
    virtual ~IStager() = default;
    virtual uint64_t DeviceSize(std::shared_ptr<IContext> context) = 0;
    virtual void StageH2D(std::shared_ptr<IContext> context, void* hostBuffer, uint64_t& size) = 0;
    virtual void StageD2H(std::shared_ptr<IContext> context, void* hostBuffer, uint64_t& size) = 0;
};

// What the platform asks of the device side; the default reports no device.
class PlatformBackend {
public:
    virtual ~PlatformBackend() = default;
    virtual void ReInitializeCuda() {}
    virtual int32_t CudaCapability(int32_t /*major*/, int32_t /*minor*/, int32_t /*deviceId*/) { return 1; }
    virtual std::shared_ptr<IContext> CreateDefaultCudaContext() { return nullptr; }
    // The handle of an already-loaded module, never loading it.
    virtual HMODULE FindLoadedModule(const wchar_t* name);
};

class Platform {
public:
    // 0 not queried, 1 no usable device, 2 a device below the recommended capability
    // (usable with a warning), 3 and above a capable device.
    enum CapabilityEnum : int32_t {
        CapabilityUnknown = 0,
        CapabilityNone = 1,
        CapabilityBelowRecommended = 2,
        CapabilityCapable = 3,
    };

    static void s_ReInitializeCuda();
    static CapabilityEnum s_CudaCapability(int32_t major, int32_t minor, int32_t deviceId);
    static std::shared_ptr<IContext> s_CreateDefaultCudaContext();
    static std::shared_ptr<IProgram> s_CreateProgramFromCache(std::shared_ptr<IContext> context, const GUID& id);
    static void s_AddProgramToCache(const GUID& id, std::shared_ptr<IProgram> program);
    static HMODULE s_FindLoadedModule(const wchar_t* name);

    // Tests: replace the device side (null restores the default) and empty the cache.
    static void SetBackend(std::shared_ptr<PlatformBackend> backend);
    static void ClearProgramCache();
};

}  // namespace Vu::GPU
