// The GPU services over a replaceable device backend, and the process-wide program cache.
#include "platform/pramlet/gpu_platform.h"

#include "platform/win/module.h"

#include <cstring>
#include <map>
#include <mutex>

namespace Vu::GPU {
namespace {

// Bytewise order, which serves only to give the map consistent keys; equal GUIDs count as the same
// key.
struct GuidLess {
    bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
};

// The lock guards both backend and cache. The backend is never null: it starts as a default one,
// and SetBackend puts a default in place of null.
struct State {
    std::mutex lock;
    std::shared_ptr<PlatformBackend> backend = std::make_shared<PlatformBackend>();
    std::map<GUID, std::shared_ptr<IProgram>, GuidLess> cache;
};

State& TheState() {
    static State state;
    return state;
}

// Returns a counted copy, so the lock is not held while the backend works, and a backend swapped
// out meanwhile lives until its call ends. The mutex is not recursive, so this must not be called
// with it held.
std::shared_ptr<PlatformBackend> Backend() {
    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.backend;
}

}  // namespace

// GetModuleHandleW finds a module already in the process, without loading it or adding a
// reference.
HMODULE PlatformBackend::FindLoadedModule(const wchar_t* name) { return GetModuleHandleW(name); }

void Platform::s_ReInitializeCuda() { Backend()->ReInitializeCuda(); }

Platform::CapabilityEnum Platform::s_CudaCapability(int32_t major, int32_t minor, int32_t deviceId) {
    return static_cast<CapabilityEnum>(Backend()->CudaCapability(major, minor, deviceId));
}

std::shared_ptr<IContext> Platform::s_CreateDefaultCudaContext() { return Backend()->CreateDefaultCudaContext(); }

// Only looks up: a miss gives nullptr, nothing is built, and the context plays no part in the key.
std::shared_ptr<IProgram> Platform::s_CreateProgramFromCache(std::shared_ptr<IContext>, const GUID& id) {
    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    auto found = state.cache.find(id);
    return found == state.cache.end() ? nullptr : found->second;
}

void Platform::s_AddProgramToCache(const GUID& id, std::shared_ptr<IProgram> program) {
    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    // A program already held under this id is replaced.
    state.cache[id] = std::move(program);
}

HMODULE Platform::s_FindLoadedModule(const wchar_t* name) { return Backend()->FindLoadedModule(name); }

// Cached programs stay when the backend changes; ClearProgramCache drops them.
void Platform::SetBackend(std::shared_ptr<PlatformBackend> backend) {
    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    state.backend = backend ? std::move(backend) : std::make_shared<PlatformBackend>();
}

void Platform::ClearProgramCache() {
    State& state = TheState();
    std::lock_guard<std::mutex> guard(state.lock);
    state.cache.clear();
}

}  // namespace Vu::GPU
