// Whether a grid or band holds a Lookup of a text field, and that field.
#pragma once

#include "platform/com/com.h"
#include "platform/host/table/table.h"

namespace dalk::analysis {

inline HRESULT HasLookupField(const ComPtr<IUnknown>& field, VARIANT_BOOL* has) {
    if (!has) return E_POINTER;
    *has = field ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

inline HRESULT LookupFieldOf(const ComPtr<IUnknown>& field, IUnknown** table) {
    if (!table) return E_POINTER;
    *table = nullptr;
    if (!field) return S_OK;
    return field->QueryInterface(uuidof<IField>(), reinterpret_cast<void**>(table));
}

}  // namespace dalk::analysis
