// Small host collections: an array of objects, of 32-bit integers, of doubles and of
// texts. Zonal characterization reads its entries through them and the rasteriser's
// overlap information hands out its codes in them.
#pragma once

#include "platform/com/unknown.h"
#include "platform/com/variant_types.h"

DALK_INTERFACE_(IArray, IUnknown, "{AAFB54D9-AAF8-11D2-87F3-0000F8751720}") {
    virtual HRESULT get_Count(LONG* count) = 0;                        // 3
    virtual HRESULT get_Element(LONG index, IUnknown** element) = 0;   // 4: E_INVALIDARG out of range
    virtual HRESULT Add(IUnknown* element) = 0;                        // 5
    virtual HRESULT Insert(LONG index, IUnknown* element) = 0;         // 6
    virtual HRESULT Remove(LONG index) = 0;                            // 7
    virtual HRESULT RemoveAll() = 0;                                   // 8
};

DALK_INTERFACE_(ILongArray, IUnknown, "{2B6B8A4E-5C2E-4D7B-9E38-6C1F0D1A7301}") {
    virtual HRESULT get_Count(LONG* count) = 0;                        // 3
    virtual HRESULT Add(LONG value) = 0;                               // 4
    virtual HRESULT RemoveAll() = 0;                                   // 5
    virtual HRESULT get_Element(LONG index, LONG* value) = 0;          // 6
    virtual HRESULT put_Element(LONG index, LONG value) = 0;           // 7
};

DALK_INTERFACE_(IDoubleArray, IUnknown, "{60C06CA6-E09E-11D2-9F7B-00C04F8ECE27}") {
    virtual HRESULT get_Count(LONG* count) = 0;                        // 3
    virtual HRESULT Add(double value) = 0;                             // 4
    virtual HRESULT RemoveAll() = 0;                                   // 5
    virtual HRESULT get_Element(LONG index, double* value) = 0;        // 6
    virtual HRESULT put_Element(LONG index, double value) = 0;         // 7
};

DALK_INTERFACE_(IStringArray, IUnknown, "{2B6B8A4E-5C2E-4D7B-9E38-6C1F0D1A7302}") {
    virtual HRESULT get_Count(LONG* count) = 0;                        // 3
    virtual HRESULT get_Element(LONG index, BSTR* value) = 0;          // 4
    virtual HRESULT Add(BSTR value) = 0;                               // 5
    virtual HRESULT RemoveAll() = 0;                                   // 6
    virtual HRESULT put_Element(LONG index, BSTR value) = 0;           // 7
};

namespace dalk::host::table {

inline constexpr CLSID CLSID_Array = dalk::ParseGuid("{8F2B6061-AB00-11D2-87F4-0000F8751720}");
inline constexpr CLSID CLSID_LongArray = dalk::ParseGuid("{2B6B8A4E-5C2E-4D7B-9E38-6C1F0D1A7311}");
inline constexpr CLSID CLSID_DoubleArray = dalk::ParseGuid("{2B6B8A4E-5C2E-4D7B-9E38-6C1F0D1A7312}");
inline constexpr CLSID CLSID_StringArray = dalk::ParseGuid("{2B6B8A4E-5C2E-4D7B-9E38-6C1F0D1A7313}");

ComPtr<IArray> CreateArray();
ComPtr<ILongArray> CreateLongArray();
ComPtr<IDoubleArray> CreateDoubleArray();
ComPtr<IStringArray> CreateStringArray();

}  // namespace dalk::host::table
