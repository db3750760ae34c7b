// The host's small collections.
#include "platform/host/table/table_impl.h"

#include <vector>

namespace dalk::host::table {
namespace {

using detail::Guard;
using detail::Object;

template <class Vec>
bool InRange(const Vec& items, LONG index) {
    return index >= 0 && static_cast<size_t>(index) < items.size();
}

class Array final : public Object<IArray> {
public:
    HRESULT get_Count(LONG* count) override {
        if (!count) return E_POINTER;
        *count = static_cast<LONG>(m_items.size());
        return S_OK;
    }
    HRESULT get_Element(LONG index, IUnknown** element) override {
        if (!element) return E_POINTER;
        *element = nullptr;
        if (!InRange(m_items, index)) return E_INVALIDARG;
        *element = ComPtr<IUnknown>(m_items[static_cast<size_t>(index)]).Detach();
        return S_OK;
    }
    HRESULT Add(IUnknown* element) override {
        return Guard([&] { m_items.emplace_back(element); return S_OK; });
    }
    HRESULT Insert(LONG index, IUnknown* element) override {
        if (index < 0 || static_cast<size_t>(index) > m_items.size()) return E_INVALIDARG;
        return Guard([&] { m_items.insert(m_items.begin() + index, ComPtr<IUnknown>(element)); return S_OK; });
    }
    HRESULT Remove(LONG index) override {
        if (!InRange(m_items, index)) return E_INVALIDARG;
        m_items.erase(m_items.begin() + index);
        return S_OK;
    }
    HRESULT RemoveAll() override { m_items.clear(); return S_OK; }

private:
    std::vector<ComPtr<IUnknown>> m_items;
};

template <class Itf, class T>
class ValueArray final : public Object<Itf> {
public:
    HRESULT get_Count(LONG* count) override {
        if (!count) return E_POINTER;
        *count = static_cast<LONG>(m_items.size());
        return S_OK;
    }
    HRESULT Add(T value) override { return Guard([&] { m_items.push_back(value); return S_OK; }); }
    HRESULT RemoveAll() override { m_items.clear(); return S_OK; }
    HRESULT get_Element(LONG index, T* value) override {
        if (!value) return E_POINTER;
        if (!InRange(m_items, index)) return E_INVALIDARG;
        *value = m_items[static_cast<size_t>(index)];
        return S_OK;
    }
    HRESULT put_Element(LONG index, T value) override {
        if (!InRange(m_items, index)) return E_INVALIDARG;
        m_items[static_cast<size_t>(index)] = value;
        return S_OK;
    }

private:
    std::vector<T> m_items;
};

class StringArray final : public Object<IStringArray> {
public:
    HRESULT get_Count(LONG* count) override {
        if (!count) return E_POINTER;
        *count = static_cast<LONG>(m_items.size());
        return S_OK;
    }
    HRESULT get_Element(LONG index, BSTR* value) override {
        if (!value) return E_POINTER;
        *value = nullptr;
        if (!InRange(m_items, index)) return E_INVALIDARG;
        return detail::ReturnBstr(m_items[static_cast<size_t>(index)], value);
    }
    HRESULT Add(BSTR value) override {
        return Guard([&] { m_items.push_back(detail::FromBstr(value)); return S_OK; });
    }
    HRESULT RemoveAll() override { m_items.clear(); return S_OK; }
    HRESULT put_Element(LONG index, BSTR value) override {
        if (!InRange(m_items, index)) return E_INVALIDARG;
        return Guard([&] { m_items[static_cast<size_t>(index)] = detail::FromBstr(value); return S_OK; });
    }

private:
    std::vector<std::wstring> m_items;
};

using LongArray = ValueArray<ILongArray, LONG>;
using DoubleArray = ValueArray<IDoubleArray, double>;

template <class I, class T>
ComPtr<I> Make() {
    ComPtr<I> out;
    detail::CreateAs<T>(uuidof<I>(), out.AsVoid());
    return out;
}

}  // namespace

HRESULT CreateArrayObject(REFIID riid, void** ppv) { return detail::CreateAs<Array>(riid, ppv); }
HRESULT CreateLongArrayObject(REFIID riid, void** ppv) { return detail::CreateAs<LongArray>(riid, ppv); }
HRESULT CreateDoubleArrayObject(REFIID riid, void** ppv) { return detail::CreateAs<DoubleArray>(riid, ppv); }
HRESULT CreateStringArrayObject(REFIID riid, void** ppv) { return detail::CreateAs<StringArray>(riid, ppv); }

ComPtr<IArray> CreateArray() { return Make<IArray, Array>(); }
ComPtr<ILongArray> CreateLongArray() { return Make<ILongArray, LongArray>(); }
ComPtr<IDoubleArray> CreateDoubleArray() { return Make<IDoubleArray, DoubleArray>(); }
ComPtr<IStringArray> CreateStringArray() { return Make<IStringArray, StringArray>(); }

}  // namespace dalk::host::table
