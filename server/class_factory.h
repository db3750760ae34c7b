// The class factories of the library's COM classes. ClassFactory<T> makes a new object on
// every request and supports aggregation; SingletonClassFactory<T> keeps one instance per
// calling thread (every request on a thread answers the same object);
// SingletonClassFactoryAuto<T> also lets the instance leave the factory as soon as only
// the factory holds it (T derives from dalk::UnknownSingletonAuto).
//
// T is a dalk::Unknown with a constructor T(IUnknown* outer). Constructors may throw:
// std::bad_alloc becomes E_OUTOFMEMORY, anything else E_FAIL, and nothing is kept.
// UnavailableClassFactory stands in for a class that is not built yet.
#pragma once

#include "platform/com/types.h"
#include "platform/com/unknown.h"
#include "platform/win/sync.h"
#include "platform/win/thread.h"
#include "server/unknown.h"

#include <atomic>
#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

namespace dalk {

// Creates a T in the COM way; shared by the factories.
template <class T>
HRESULT ConstructObject(IUnknown* outer, T** object) noexcept {
    *object = nullptr;
    try {
        *object = new T(outer);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

// IUnknown and LockServer of every factory.
class ClassFactoryBase : public IClassFactory {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == uuidof<IUnknown>() || riid == uuidof<IClassFactory>()) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++m_refCount; }
    ULONG Release() override {
        ULONG count = --m_refCount;
        if (count == 0) delete this;
        return count;
    }
    HRESULT LockServer(BOOL lock) override {
        if (lock) LockModule();
        else UnlockModule();
        return S_OK;
    }
    virtual ~ClassFactoryBase() = default;

private:
    std::atomic<ULONG> m_refCount{1};  // the map row's reference
};

template <class T>
class ClassFactory : public ClassFactoryBase {
public:
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (outer && riid != uuidof<IUnknown>()) return CLASS_E_NOAGGREGATION;
        T* object = nullptr;
        HRESULT hr = ConstructObject(outer, &object);
        if (FAILED(hr)) return hr;
        if (outer) {
            // The outer object keeps the construction reference on the inner unknown.
            *ppv = object->GetNonDelegatingUnknown();
            return S_OK;
        }
        hr = object->NonDelegatingQueryInterface(riid, ppv);
        if (FAILED(hr)) {
            delete static_cast<IDALKInternalUnknown*>(object);
            return hr;
        }
        object->NonDelegatingRelease();
        return hr;
    }
};

// A row whose class is not built yet: every request is answered "class not available".
class UnavailableClassFactory final : public ClassFactoryBase {
public:
    HRESULT CreateInstance(IUnknown*, REFIID, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        return CLASS_E_CLASSNOTAVAILABLE;
    }
};

// The per-thread instances of one singleton factory: 17 buckets, a node per thread in
// bucket (thread id >> 4) mod 17, each chain in ascending key order.
class SingletonThreadMap {
public:
    struct Holder {
        IDALKInternalUnknown* instance;
        ULONG refCountAtConstruction;
    };
    struct Node {
        DWORD threadId;
        Holder* holder;
        Node* next;
        DWORD key;
    };
    static constexpr DWORD kBucketCount = 17;

    SingletonThreadMap() = default;
    SingletonThreadMap(const SingletonThreadMap&) = delete;
    SingletonThreadMap& operator=(const SingletonThreadMap&) = delete;
    ~SingletonThreadMap() {
        for (Node*& head : m_buckets) {
            while (Node* node = head) {
                head = node->next;
                delete node->holder;
                delete node;
            }
        }
    }

    Node* Find(DWORD threadId) const {
        DWORD key = threadId >> 4;
        for (Node* node = m_buckets[key % kBucketCount]; node && node->key <= key; node = node->next)
            if (node->key == key && node->threadId == threadId) return node;
        return nullptr;
    }
    // The node is allocated by the caller (so that insertion cannot fail).
    void Insert(Node* node) {
        node->key = node->threadId >> 4;
        Node** link = &m_buckets[node->key % kBucketCount];
        while (*link && (*link)->key < node->key) link = &(*link)->next;
        node->next = *link;
        *link = node;
        ++m_nodeCount;
    }
    void Unlink(Node* target) {
        for (Node** link = &m_buckets[target->key % kBucketCount]; *link; link = &(*link)->next) {
            if (*link == target) {
                *link = target->next;
                --m_nodeCount;
                return;
            }
        }
    }
    DWORD NodeCount() const { return m_nodeCount; }
    // The nodes of one bucket in chain order (tests).
    const Node* BucketHead(DWORD bucket) const { return m_buckets[bucket % kBucketCount]; }

    template <class Fn> void ForEach(Fn fn) const {
        for (Node* head : m_buckets)
            for (Node* node = head; node; node = node->next) fn(node);
    }

private:
    DWORD m_bucketCount = kBucketCount;
    DWORD m_nodeCount = 0;
    Node* m_buckets[kBucketCount] = {};
};

template <class T, bool Auto>
class SingletonClassFactoryImpl : public ClassFactory<T>, public ISingleton {
public:
    SingletonClassFactoryImpl() { InitializeCriticalSectionAndSpinCount(&m_lock, 3500); }

    ~SingletonClassFactoryImpl() override {
        ReleaseThreadInstance();
        // Instances that only this factory still holds go with it, whatever their thread;
        // an instance somebody else holds stays theirs.
        std::vector<SingletonThreadMap::Node*> idle;
        m_threads.ForEach([&](SingletonThreadMap::Node* node) {
            if (static_cast<Unknown*>(node->holder->instance)->GetRefCount() == node->holder->refCountAtConstruction)
                idle.push_back(node);
        });
        for (SingletonThreadMap::Node* node : idle) {
            m_threads.Unlink(node);
            node->holder->instance->NonDelegatingRelease();
            delete node->holder;
            delete node;
        }
        DeleteCriticalSection(&m_lock);
    }

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (ppv && riid == uuidof<ISingleton>()) {
            *ppv = static_cast<ISingleton*>(this);
            ClassFactoryBase::AddRef();
            return S_OK;
        }
        return ClassFactoryBase::QueryInterface(riid, ppv);
    }
    ULONG AddRef() override { return ClassFactoryBase::AddRef(); }
    ULONG Release() override { return ClassFactoryBase::Release(); }

    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        std::unique_lock guard(m_lock);
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        DWORD threadId = GetCurrentThreadId();
        if (SingletonThreadMap::Node* node = m_threads.Find(threadId))
            return node->holder->instance->NonDelegatingQueryInterface(riid, ppv);

        SingletonThreadMap::Node* node = nullptr;
        SingletonThreadMap::Holder* holder = nullptr;
        try {
            node = new SingletonThreadMap::Node{threadId, nullptr, nullptr, 0};
            holder = new SingletonThreadMap::Holder{nullptr, 0};
        } catch (const std::bad_alloc&) {
            delete node;
            return E_OUTOFMEMORY;
        }
        T* object = nullptr;
        HRESULT hr = ConstructObject<T>(nullptr, &object);
        if (FAILED(hr)) {
            delete holder;
            delete node;
            return hr;
        }
        holder->instance = object;
        holder->refCountAtConstruction = object->GetRefCount();
        if constexpr (Auto) object->SetSingletonFactory(static_cast<ISingleton*>(this));
        hr = object->NonDelegatingQueryInterface(riid, ppv);
        if (FAILED(hr)) {
            guard.unlock();
            object->NonDelegatingRelease();
            delete holder;
            delete node;
            return hr;
        }
        node->holder = holder;
        m_threads.Insert(node);
        return hr;
    }

    HRESULT ReleaseThreadInstance() override {
        std::unique_lock guard(m_lock);
        SingletonThreadMap::Node* node = m_threads.Find(GetCurrentThreadId());
        if (!node) return S_OK;
        SingletonThreadMap::Holder* holder = node->holder;
        if (static_cast<Unknown*>(holder->instance)->GetRefCount() != holder->refCountAtConstruction) return S_OK;
        m_threads.Unlink(node);
        delete node;
        guard.unlock();
        holder->instance->NonDelegatingRelease();
        delete holder;
        return S_OK;
    }

    // The thread map, for tests.
    const SingletonThreadMap& Threads() const { return m_threads; }

private:
    SingletonThreadMap m_threads;
    CRITICAL_SECTION m_lock;
};

template <class T>
class SingletonClassFactory final : public SingletonClassFactoryImpl<T, false> {};

template <class T>
class SingletonClassFactoryAuto final : public SingletonClassFactoryImpl<T, true> {
    static_assert(std::is_base_of_v<UnknownSingletonAuto, T>, "an Auto singleton derives from UnknownSingletonAuto");
};

}  // namespace dalk
