#include "platform/com/class_registry.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace {

struct Registration {
    DWORD cookie;
    CLSID clsid;
    IUnknown* factory;  // one reference held
};

struct Registry {
    std::mutex mutex;
    std::vector<Registration> objects;  // in registration order; later ones win
    // Copied on change, so that a creation takes the list with one reference count and calls
    // the providers without the lock (creations far outnumber registrations).
    std::shared_ptr<const std::vector<dalk::com::GetClassObjectFn>> noProviders =
        std::make_shared<const std::vector<dalk::com::GetClassObjectFn>>();
    std::shared_ptr<const std::vector<dalk::com::GetClassObjectFn>> providers = noProviders;
    DWORD nextCookie = 1;
};

// Never destroyed: modules may unregister from their own destructors at process exit.
Registry& TheRegistry() {
    static Registry* registry = new Registry();
    return *registry;
}

}  // namespace

namespace dalk::com {

HRESULT RegisterClassObject(REFCLSID clsid, IUnknown* factory, DWORD* cookie) {
    if (!factory || !cookie) return E_INVALIDARG;
    *cookie = 0;
    Registry& registry = TheRegistry();
    try {
        std::lock_guard lock(registry.mutex);
        DWORD id = registry.nextCookie++;
        if (registry.nextCookie == 0) registry.nextCookie = 1;
        registry.objects.push_back({id, clsid, factory});
        factory->AddRef();
        *cookie = id;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT RevokeClassObject(DWORD cookie) {
    Registry& registry = TheRegistry();
    IUnknown* factory = nullptr;
    {
        std::lock_guard lock(registry.mutex);
        auto it = std::find_if(registry.objects.begin(), registry.objects.end(),
                               [cookie](const Registration& r) { return r.cookie == cookie; });
        if (it == registry.objects.end()) return E_INVALIDARG;
        factory = it->factory;
        registry.objects.erase(it);
    }
    factory->Release();  // outside the lock: the factory may call back into the registry
    return S_OK;
}

void RegisterClassProvider(GetClassObjectFn fn) {
    if (!fn) return;
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    const auto& current = *registry.providers;
    if (std::find(current.begin(), current.end(), fn) != current.end()) return;
    try {
        auto next = std::make_shared<std::vector<GetClassObjectFn>>(current);
        next->push_back(fn);
        registry.providers = std::move(next);
    } catch (const std::bad_alloc&) {
        // out of memory at load time: the module's classes stay unknown (REGDB_E_CLASSNOTREG)
    }
}

void UnregisterClassProvider(GetClassObjectFn fn) {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    try {
        auto next = std::make_shared<std::vector<GetClassObjectFn>>(*registry.providers);
        next->erase(std::remove(next->begin(), next->end(), fn), next->end());
        registry.providers = std::move(next);
    } catch (const std::bad_alloc&) {
        // An unloading module must never be called again: forget every provider instead.
        registry.providers = registry.noProviders;
    }
}

}  // namespace dalk::com

HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsctx, void* /*reserved*/, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!(clsctx & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
    Registry& registry = TheRegistry();
    IUnknown* factory = nullptr;
    std::shared_ptr<const std::vector<dalk::com::GetClassObjectFn>> providers;
    {
        std::lock_guard lock(registry.mutex);
        for (auto it = registry.objects.rbegin(); it != registry.objects.rend(); ++it) {
            if (it->clsid == clsid) {
                factory = it->factory;
                factory->AddRef();
                break;
            }
        }
        if (!factory) providers = registry.providers;
    }
    // Calls out happen without the lock, so factories may create objects themselves.
    if (factory) {
        HRESULT hr = factory->QueryInterface(riid, ppv);
        factory->Release();
        return hr;
    }
    for (auto fn : *providers) {
        void* object = nullptr;
        HRESULT hr = fn(clsid, riid, &object);
        if (SUCCEEDED(hr) && object) {
            *ppv = object;
            return hr;
        }
        // A provider that knows the class but fails for another reason answers for it.
        if (FAILED(hr) && hr != CLASS_E_CLASSNOTAVAILABLE && hr != REGDB_E_CLASSNOTREG) return hr;
    }
    return REGDB_E_CLASSNOTREG;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsctx, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer && riid != uuidof<IUnknown>()) return CLASS_E_NOAGGREGATION;
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(clsid, clsctx, nullptr, uuidof<IClassFactory>(), reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    hr = factory->CreateInstance(outer, riid, ppv);
    factory->Release();
    return hr;
}
