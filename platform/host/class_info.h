// The colour-class information of a layer's renderer: the classes a zonal histogram counts
// by. The renderer is stood in for by a small class file (see README: "Class files") or a
// table of VALUE and LABEL; which flag interfaces the object answers tells its kind.
#pragma once

#include "platform/com/unknown.h"
#include "platform/com/variant_types.h"

#include <string>
#include <vector>

struct ITable;

DALK_INTERFACE_(IRasterColorizerClassInfo, IUnknown, "{A0B9A528-C998-4140-8B53-2B6DE5B950D5}") {
    virtual HRESULT get_ClassCount(LONG* count) = 0;
    // VARIANT_TRUE when the classes carry number values (unique numbers, breaks).
    virtual HRESULT get_HasValues(VARIANT_BOOL* hasValues) = 0;
    // The values of a class: a unique value gives one, a break its low and high.
    virtual HRESULT get_ValueCount(LONG index, LONG* count) = 0;
    virtual HRESULT get_Value(LONG index, LONG which, double* value) = 0;
    // The text value of a unique class without numbers (empty otherwise).
    virtual HRESULT get_TextValue(LONG index, BSTR* text) = 0;
    // The field whose values the classes hold; empty means VALUE.
    virtual HRESULT get_ValueField(BSTR* field) = 0;
};

// Unique values: a class per value.
DALK_INTERFACE_(IUniqueValueClassInfo, IUnknown, "{B37D4BAC-D613-4859-8AAA-BA5901BF47DC}") {
    virtual HRESULT get_UniqueValueField(BSTR* field) = 0;
};

// Stretched: no classes of its own, the cell values are the classes.
DALK_INTERFACE_(IValueModeClassInfo, IUnknown, "{D0C0BBF8-9F17-4799-8657-96D4248D0254}") {
    virtual HRESULT get_IsStretched(VARIANT_BOOL* stretched) = 0;
};

// Classified: classes by breaks.
DALK_INTERFACE_(IClassifiedClassInfo, IUnknown, "{996B77FD-F58D-48AB-8085-680907174825}") {
    virtual HRESULT get_BreakCount(LONG* count) = 0;
    virtual HRESULT get_ClassifiedLabel(LONG index, BSTR* label) = 0;
};

// Labels of unique values under headings (heading 0 holds every class).
DALK_INTERFACE_(ILabelledUniqueValues, IUnknown, "{279369A8-57DA-11D2-AAB1-00C04FA33416}") {
    virtual HRESULT get_HeadingCount(LONG* count) = 0;
    virtual HRESULT get_HeadingLabel(LONG heading, LONG index, BSTR* label) = 0;
};

// Labels of classes.
DALK_INTERFACE_(ILabelledClasses, IUnknown, "{4DE26F22-A01F-11D2-AAE7-00C04FA33416}") {
    virtual HRESULT get_ClassLabel(LONG index, BSTR* label) = 0;
};

namespace dalk::host {

// What a class-information object holds.
struct ClassInfoData {
    enum class Kind { Unique, Classified, Stretched };
    Kind kind = Kind::Stretched;
    // Interfaces answered besides IRasterColorizerClassInfo; the kind's own set when left at
    // kKindDefault (tests choose others).
    enum : unsigned {
        kUnique = 1,
        kValueMode = 2,
        kClassified = 4,
        kLabelledUnique = 8,
        kLabelledClasses = 16,
        kKindDefault = 0x80000000u,
    };
    unsigned interfaces = kKindDefault;
    std::wstring field;
    bool hasValues = false;
    struct Class {
        std::vector<double> values;  // unique: {value}; classified: {low, high}
        std::wstring text;           // unique text value
        std::wstring label;
    };
    std::vector<Class> classes;
};

// The interfaces the data's object answers.
unsigned InterfacesOf(const ClassInfoData& data);

// A class-information object over the data.
ComPtr<IRasterColorizerClassInfo> CreateClassInfo(ClassInfoData data);

// Limits of a class file: its size, a line's length, the number of classes.
inline constexpr size_t kClassFileMaxBytes = size_t(16) << 20;
inline constexpr size_t kClassFileMaxLine = 4096;
inline constexpr size_t kClassFileMaxClasses = 65536;

// Parses a class file's text; E_INVALIDARG with the reason (and line) in `error`.
HRESULT ParseClassFile(const std::string& text, ClassInfoData& data, std::string& error);
// Reads and parses a class file (E_FAIL with the reason when it cannot be read).
HRESULT ReadClassFile(const std::string& path, ComPtr<IRasterColorizerClassInfo>& info, std::string& error);
// Unique-value class information of a table of VALUE (numbers) and LABEL: a class per row
// with a value, in ascending value order, the first row of a value kept. E_INVALIDARG
// (reason in `error`) without both fields, a value that is no whole 32-bit number, or rows.
HRESULT ClassInfoFromTable(ITable* table, ComPtr<IRasterColorizerClassInfo>& info, std::string& error);

}  // namespace dalk::host
