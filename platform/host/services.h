// Small host services: the property set, the number formatter (plain digits, no grouping,
// "C"-locale decimal point) and the marker interfaces some callers only test for.
#pragma once

#include "platform/com/unknown.h"
#include "platform/com/variant_types.h"

DALK_INTERFACE_(IPropertySet, IUnknown, "{F82B01F4-C013-4E0F-8ABC-58E38C4631A5}") {
    virtual HRESULT get_Count(LONG* count) = 0;                      // 3
    // 4: a copy of the value; E_INVALIDARG for an unknown name (names compare ignoring case).
    virtual HRESULT GetProperty(BSTR name, VARIANT* value) = 0;
    virtual HRESULT GetProperties(VARIANT* names, VARIANT* values) = 0;  // 5: two BSTR / VARIANT vectors
    virtual HRESULT IsEqual(IPropertySet* other, VARIANT_BOOL* equal) = 0;  // 6
    virtual HRESULT SetProperty(BSTR name, VARIANT value) = 0;       // 7: adds or replaces
    virtual HRESULT RemoveProperty(BSTR name) = 0;                   // 8
};

DALK_INTERFACE_(INumberFormat, IUnknown, "{7E4F470D-8E54-11D2-AAD8-000000000000}") {
    virtual HRESULT ValueToString(double value, BSTR* text) = 0;     // 3
    virtual HRESULT StringToValue(BSTR text, double* value) = 0;     // 4: DISP_E_TYPEMISMATCH if not a number
};

DALK_INTERFACE_(INumericFormat, IUnknown, "{7E4F4710-8E54-11D2-AAD8-000000000000}") {
    virtual HRESULT get_RoundingOption(LONG* option) = 0;            // 3
    virtual HRESULT put_RoundingOption(LONG option) = 0;             // 4
    virtual HRESULT get_RoundingValue(LONG* digits) = 0;             // 5
    virtual HRESULT put_RoundingValue(LONG digits) = 0;              // 6
    virtual HRESULT get_AlignmentOption(LONG* option) = 0;           // 7
    virtual HRESULT put_AlignmentOption(LONG option) = 0;            // 8
    virtual HRESULT get_AlignmentWidth(LONG* width) = 0;             // 9
    virtual HRESULT put_AlignmentWidth(LONG width) = 0;              // 10
    // 11: decimal places of ValueToString; -1 = as many as the value needs (shortest
    // round-trip form), which is the default.
    virtual HRESULT put_DecimalPlaces(LONG places) = 0;
    virtual HRESULT get_DecimalPlaces(LONG* places) = 0;             // 12
};

// The message catalogue: texts by number (lookup types 0 information, 50 warning, 100
// error), and reporting a numbered message, which goes to the calling thread's message
// channel (HRESULT E_FAIL for errors, 1 for warnings, S_OK otherwise).
DALK_INTERFACE_(IMessageLookup, IUnknown, "{A440EC5F-34B5-45B3-BCD1-AE631CF84214}") {
    virtual HRESULT GetMessageText(LONG number, BSTR* text) = 0;                  // 3: S_FALSE and null if none
    virtual HRESULT LookupMessage(LONG type, LONG number, BSTR* text) = 0;        // 4: S_FALSE and null if none
    virtual HRESULT ReportMessage(LONG type, LONG number, BSTR text, IUnknown* messages) = 0;  // 5
};

// A workspace that is a geodatabase; the host's workspaces do not answer it.
DALK_INTERFACE_(IGeodatabaseWorkspace, IUnknown, "{C8778A65-0E27-4CB5-9A50-A7471B398EA7}") {};
