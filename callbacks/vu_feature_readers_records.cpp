// The value file and dataset queries of a feature source (the engine's values stored back
// into the features, min-max ranges, tolerances, the filtered record count) and the record
// readers with item values (attribute records, points of points and multipoints, lines as
// arrays the engine owns).
#include "engine/symbol_host.h"
#include "callbacks/callback_frame.h"
#include "callbacks/feature_helpers.h"
#include "callbacks/surface_readers.h"
#include "callbacks/vu_callback_manager.h"
#include "engine/variant_format.h"
#include "platform/com/variant.h"
#include "platform/host/table/feature_load.h"
#include "platform/host/table/table_host.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/string816.h"
#include "server/class_map.h"

#include <unistd.h>

#include <cfloat>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace dalk {
namespace {

using surface::NameIs;

// Message number for both lookup failures in ComputeMinMaxRanges: the name is not in the symbol
// table, or its entry yields no feature class.
constexpr LONG kNoFeatureSymbol = 10410;

using symbol::Guarded;
using symbol::Query;


// Reads exactly `bytes` from the engine's value file; false on a short read.
bool ReadExactly(int descriptor, void* into, size_t bytes) {
    // A single read may deliver fewer bytes than asked for, so the loop continues where the last
    // one stopped: 8 bytes may arrive as 5 and then 3. End of file and a read error both give
    // false. A request for 0 bytes succeeds without touching the file, which a text item of width
    // 0 relies on.
    auto* at = static_cast<uint8_t*>(into);
    while (bytes > 0) {
        const ssize_t got = ::read(descriptor, at, bytes);
        if (got <= 0) return false;
        at += got;
        bytes -= static_cast<size_t>(got);
    }
    return true;
}

// These helpers set the type tag and the matching union member together, so a value can't be
// stored under the wrong tag.
VariantHolder I4(int32_t v) {
    VariantHolder out;
    out.vt = VT_I4;
    out.lVal = v;
    return out;
}
VariantHolder R4(float v) {
    VariantHolder out;
    out.vt = VT_R4;
    out.fltVal = v;
    return out;
}
VariantHolder R8(double v) {
    VariantHolder out;
    out.vt = VT_R8;
    out.dblVal = v;
    return out;
}
VariantHolder Null() {
    VariantHolder out;
    out.vt = VT_NULL;
    return out;
}

HRESULT ItemName(IStringArray* items, LONG index, BString& name) {
    if (!items) return E_FAIL;
    return items->get_Element(index, name.GetAddress());
}

// The item values of a row: for each flagged entry 1..count-1 the value of the field of
// that name, or flag 0 when the field is text or its value is empty or null. With
// `shapeNames`, "Shape", "Shape.Z" and "Shape.M" take `pointValue` instead.
void FillItemValues(IUnknown* row, IStringArray* items, LONG* flags, double* itemValues, bool shapeNames,
                    double pointValue) {
    // `flags` is both input and output: 1 on entry asks for a value, and 0 on return says there
    // was none. Without flags, names, an output array or a row nothing is changed, so callers may
    // pass null for items they don't want.
    if (!items || !flags || !itemValues || !row) return;
    LONG count = 0;
    items->get_Count(&count);
    ComPtr<IRowBuffer> buffer = Query<IRowBuffer>(row);
    ComPtr<IFeatureValues> values = Query<IFeatureValues>(row);
    ComPtr<IFields> fields;
    if (buffer) buffer->get_Fields(&fields);
    for (LONG i = 1; i < count; ++i) {
        if (flags[i] != 1) continue;
        BString name;
        if (FAILED(ItemName(items, i, name))) continue;
        if (shapeNames && IsShapeFieldName(name.c_str(), false)) {
            itemValues[i] = pointValue;
            continue;
        }
        LONG fieldIndex = -1;
        // A name that matches no field leaves both the flag and the value as they were, unlike a
        // field that exists but holds no number, whose flag drops to 0.
        if (!fields || FAILED(fields->FindField(name.Get(), &fieldIndex)) || fieldIndex < 0) continue;
        ComPtr<IField> field;
        LONG type = -1;
        if (SUCCEEDED(fields->get_Field(fieldIndex, &field)) && field) field->get_Type(&type);
        VariantHolder raw;
        if (values) values->get_Value(fieldIndex, &raw);
        VariantHolder number;
        // The field type is tested before the conversion because text such as "12" could convert
        // to a number, yet text fields must never count as numeric items. If the type can't be
        // read it stays -1 and the value alone decides.
        if (type == dalkFieldTypeString || GEOUTIL_IsVariantNothing(raw) ||
            FAILED(VariantChangeTypeFormatted(&number, &raw, 0, VT_R8))) {
            flags[i] = 0;
            continue;
        }
        itemValues[i] = number.dblVal;
    }
}

// The arrays leave this code as raw pointers through release(), so they come from calloc and pair
// with free, not with delete[]. Until release() this deleter frees them on every early return.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using CArray = std::unique_ptr<T[], FreeDeleter>;
template <class T>
CArray<T> Calloc(size_t count) {
    // calloc may return null for a size of 0, which callers would take for a failed allocation, so
    // at least one element is requested. The zero fill matters too: vertex values that are never
    // written read as 0.
    return CArray<T>(static_cast<T*>(std::calloc(count ? count : 1, sizeof(T))));
}

}  // namespace

// ---- the value file --------------------------------------------------------------------------

HRESULT VUCallbackManager::ReadValueFile(LONG featureId, BSTR mainField, LONG fileDescriptor, LONG itemCount,
                                         IStringArray* itemNames, const ItemDefinition* items, LONG matchValue) {
    // The file carries no feature ids, so its records must follow the order of the update cursor.
    // A record is a 4-byte main value, if the main field is numeric, followed by the item values
    // in `items` order. Features with an unusable shape have no record, and a record whose main
    // value equals `matchValue` has no items. Any difference between writer and reader in these
    // rules shifts every value after it.
    return Guarded([&]() -> HRESULT {
        LONG index = -1;
        ComPtr<IFeatureClass> featureClass;
        if (!m_featureSymbols || FAILED(m_featureSymbols->IndexFromId(featureId, &index)) || index < 0) return E_FAIL;
        if (FAILED(m_featureSymbols->GetFeatureClass(index, &featureClass)) || !featureClass) return E_FAIL;
        ComPtr<IFields> fields;
        featureClass->get_Fields(&fields);
        if (!fields) return E_FAIL;
        LONG mainIndex = -1;
        fields->FindField(mainField, &mainIndex);
        if (mainIndex < 0) return E_FAIL;
        ComPtr<IField> main;
        LONG mainType = -1;
        if (SUCCEEDED(fields->get_Field(mainIndex, &main)) && main) main->get_Type(&mainType);

        const LONG count = itemCount > 0 ? itemCount : 0;
        // Index -1 marks an item that is not stored. It covers names that can't be read, fields
        // the class lacks, and VALUE and COUNT, which are passed over even if the class has fields
        // of those names.
        std::vector<LONG> fieldIndexes(static_cast<size_t>(count), -1);
        for (LONG i = 0; i < count; ++i) {
            BString name;
            if (FAILED(ItemName(itemNames, i, name))) continue;
            if (NameIs(name.c_str(), L"VALUE") || NameIs(name.c_str(), L"COUNT")) continue;
            fields->FindField(name.Get(), &fieldIndexes[static_cast<size_t>(i)]);
            if (fieldIndexes[static_cast<size_t>(i)] < 0) fieldIndexes[static_cast<size_t>(i)] = -1;
        }
        ComPtr<IQueryFilter> filter = callbacks::Create<IQueryFilter>(host::table::CLSID_QueryFilter);
        ComPtr<IFeatureCursor> cursor;
        if (FAILED(featureClass->Update(filter.Get(), VARIANT_FALSE, &cursor)) || !cursor) return E_FAIL;
        LONG kind = 0;
        m_featureSymbols->GetWorkspaceKind(index, &kind);
        // For workspace kinds 2 and 3 a main value equal to `matchValue` is stored as the number
        // itself; for the other kinds it becomes null. The item values are skipped in both cases.
        const bool storeMatchAsRead = kind == 2 || kind == 3;
        ::lseek(fileDescriptor, 0, SEEK_SET);

        // Every read is checked: a short file would otherwise store stale bytes as values.
        ComPtr<IFeature> feature;
        while (cursor->NextFeature(&feature) == S_OK && feature) {
            ComPtr<IGeometry> shape;
            feature->get_Shape(&shape);
            if (IsUnusableShape(this, shape.Get())) {
                feature.Reset();
                continue;
            }
            bool readItems = true;
            HRESULT hr = S_OK;
            // The main value takes 4 bytes whatever the field's width: a small integer field is
            // still read as an int32, and a double field further down as a float. For any other
            // field type no main value is read and the items follow directly.
            if (mainType == dalkFieldTypeSmallInteger || mainType == dalkFieldTypeInteger) {
                int32_t v = 0;
                if (!ReadExactly(fileDescriptor, &v, 4)) return E_FAIL;
                const bool match = v == matchValue;
                hr = feature->put_Value(mainIndex, match && !storeMatchAsRead ? Null() : I4(v));
                readItems = !match;
            } else if (mainType == dalkFieldTypeSingle || mainType == dalkFieldTypeDouble) {
                float v = 0;
                if (!ReadExactly(fileDescriptor, &v, 4)) return E_FAIL;
                // `matchValue` is rounded to float so that both sides have the same precision.
                // Beyond 2^24 neighbouring integers coincide: 16777217 is compared as 16777216.
                const bool match = v == static_cast<float>(matchValue);
                hr = feature->put_Value(mainIndex, match && !storeMatchAsRead ? Null() : R4(v));
                readItems = !match;
            }
            if (FAILED(hr)) return hr;
            for (LONG i = 0; readItems && i < count; ++i) {
                const ItemDefinition& item = items[i];
                const LONG target = fieldIndexes[static_cast<size_t>(i)];
                // A skipped item consumes no bytes, so the file must not hold a value for an item
                // with a negative type code or without a target field. The same goes for type
                // codes that no branch below handles.
                if (item.typeCode < 0 || target < 0) continue;
                VariantHolder value;
                if (item.typeCode == 2) {
                    // A negative width would turn into a huge size_t in the string constructor.
                    if (item.width < 0) return E_FAIL;
                    std::string text(static_cast<size_t>(item.width), '\0');
                    if (!ReadExactly(fileDescriptor, text.data(), text.size())) return E_FAIL;
                    // The file holds text at its full width, padded or not. Cutting at the first
                    // NUL makes "ab" followed by six NULs in a width of 8 a string of length 2;
                    // text that fills the width is kept whole.
                    text.resize(std::char_traits<char>::length(text.c_str()));
                    value.vt = VT_BSTR;
                    // Detach hands the string over to `value`; otherwise the temporary BString
                    // would free it at the end of the statement.
                    value.bstrVal = BString(String816Helper::convert(text).c_str()).Detach();
                } else if (item.typeCode == 3 || item.typeCode == 5) {
                    int32_t v = 0;
                    if (!ReadExactly(fileDescriptor, &v, 4)) return E_FAIL;
                    value = I4(v);
                } else if (item.typeCode == 4) {
                    float v = 0;
                    if (!ReadExactly(fileDescriptor, &v, 4)) return E_FAIL;
                    value = R4(v);
                } else if (item.typeCode == 6) {
                    double v = 0;
                    if (!ReadExactly(fileDescriptor, &v, 8)) return E_FAIL;
                    value = R8(v);
                } else {
                    continue;
                }
                if (FAILED(hr = feature->put_Value(target, value))) return hr;
            }
            // The feature is written back only after its whole record was read, so a short file
            // never stores a half-filled feature. Features updated earlier are not rolled back
            // here.
            if (FAILED(hr = cursor->UpdateFeature(feature.Get()))) return hr;
            feature.Reset();
        }
        return S_OK;
    });
}

// ---- min-max ranges, tolerances, record counts -------------------------------------------------

HRESULT VUCallbackManager::ComputeMinMaxRanges(BSTR name, LONG mode, BSTR fieldName, double* minimum,
                                               double* maximum) {
    // The range starts inverted, with the minimum at DBL_MAX and the maximum at -DBL_MAX, and is
    // written again only after the full pass. A caller sees minimum > maximum when no value was
    // found or the pass failed. Values 3, -1 and 7 give -1 and 7.
    if (!minimum || !maximum) return E_POINTER;
    return Guarded([&]() -> HRESULT {
        *minimum = DBL_MAX;
        *maximum = -DBL_MAX;
        const wchar_t* symbolText = name ? name : L"";
        LONG kind = 0, index = -1;
        if (!m_symbolTable || FAILED(m_symbolTable->Find(name, &kind, &index)) || index < 0)
            return VUErrorMgr::SetGpmMessageString(E_FAIL, kNoFeatureSymbol, kClsidVUCallbackManager, symbolText);
        ComPtr<IFeatureClass> featureClass;
        if (!m_featureSymbols || FAILED(m_featureSymbols->GetFeatureClass(index, &featureClass)) || !featureClass)
            return VUErrorMgr::SetGpmMessageString(E_FAIL, kNoFeatureSymbol, kClsidVUCallbackManager, symbolText);
        LONG fieldIndex = -1;
        featureClass->FindField(fieldName, &fieldIndex);
        ComPtr<IUnknown> own;
        m_featureSymbols->GetCursor(index, &own);
        ComPtr<IFeatureCursor> cursor = Query<IFeatureCursor>(own.Get());
        // The symbol's own cursor is preferred; only when there is none does a search without a
        // filter run over the whole class.
        if (!cursor) featureClass->Search(nullptr, VARIANT_TRUE, &cursor);
        if (!cursor) return E_FAIL;
        LONG shapeType = 0;
        featureClass->get_ShapeType(&shapeType);
        surface::AnnounceFeatures(m_progressor.Get(), featureClass.Get(), L"Computing min-max ranges...");

        const wchar_t* field = fieldName ? fieldName : L"";
        // True only for a real field of the class: a shape name must be read from the geometry,
        // and an empty name or an unknown field has nothing to read.
        const bool attribute = *field && !IsShapeFieldName(field, false) && fieldIndex >= 0;
        double low = DBL_MAX, high = -DBL_MAX;
        ComPtr<IFeature> feature;
        for (;;) {
            const HRESULT next = surface::NextFeature(cursor.Get(), m_progressor.Get(), feature);
            if (next == S_FALSE) break;
            if (FAILED(next)) return next;
            ComPtr<IGeometry> shape;
            feature->get_Shape(&shape);
            ComPtr<IPoint> point = Query<IPoint>(shape.Get());
            VariantHolder value;
            // Mode 1 looks at the attribute alone and works for every shape type. Other modes need
            // a point shape and can also take z or m, so features that are not points add nothing
            // to the range.
            if (mode == 1) {
                if (attribute) feature->get_Value(fieldIndex, &value);
            } else if (point) {
                double coordinate = 0;
                bool read = false;
                // An empty name is forced to Attribute so that it can't select a coordinate;
                // `attribute` is false then, and no value is read.
                const ValueSource source = *field ? ValueSourceOf(field) : ValueSource::Attribute;
                if (source == ValueSource::ShapeAuto) {
                    LONG hasZ = 0, hasM = 0;
                    GetShapeZMFlags(this, shapeType, shape.Get(), &hasZ, &hasM);
                    if (hasZ) read = SUCCEEDED(point->get_Z(&coordinate));
                    else if (hasM) read = SUCCEEDED(point->get_M(&coordinate));
                } else if (source == ValueSource::Z && *field) {
                    read = SUCCEEDED(point->get_Z(&coordinate));
                } else if (source == ValueSource::M) {
                    read = SUCCEEDED(point->get_M(&coordinate));
                } else if (attribute) {
                    feature->get_Value(fieldIndex, &value);
                }
                if (read) value = R8(coordinate);
            }
            // VT_EMPTY is 0 and VT_NULL is 1, so this one comparison drops both. A value that
            // can't be converted to a double is left out of the range without failing the pass.
            if (value.vt > VT_NULL) {
                VariantHolder number;
                if (SUCCEEDED(VariantChangeTypeFormatted(&number, &value, 0, VT_R8))) {
                    if (number.dblVal < low) low = number.dblVal;
                    if (high < number.dblVal) high = number.dblVal;
                }
            }
        }
        *minimum = low;
        *maximum = high;
        // The pass may have used up the symbol's own cursor, which the record readers share;
        // without the restart they would begin at its end.
        m_featureSymbols->RestartCursor(index);
        return S_OK;
    });
}

// The result is S_OK even when the name can't be resolved or something throws, so the HRESULT says
// nothing about success. The caller has to look at `flags`, which is written only when tolerances
// were available: 1 for a tolerance that is set, 2 for one that is not. Presetting the flags to
// another value makes the untouched case recognisable.
HRESULT VUCallbackManager::GetDatasetTolerances(BSTR name, LONG count, const LONG* codes, LONG* flags, double* values,
                                                LONG* status) {
    try {
        if (status) *status = 0;
        // One missing array brings the count to 0, so the loops below need no null checks of their
        // own.
        const LONG n = count > 0 && codes && flags && values ? count : 0;
        for (LONG i = 0; i < n; ++i) values[i] = 0.0;
        LONG kind = 0, index = -1, symbolKind = 0;
        ComPtr<IFeatureClass> featureClass;
        if (!m_symbolTable || FAILED(m_symbolTable->Find(name, &symbolKind, &index)) || index < 0) {
            OpenFeatureClassFromPath(name, &kind, &featureClass);
        } else if (m_featureSymbols) {
            m_featureSymbols->GetFeatureClass(index, &featureClass);
        }
        // A name found in the symbol table leaves `kind` at 0, as may the path lookup, so the
        // workspace kind is asked for here. Tolerances are read for kind 2 only.
        if (kind == 0 && m_symbolTable) m_symbolTable->GetWorkspaceKind(name, &kind);
        ComPtr<IFeatureClassTolerances> tolerances = Query<IFeatureClassTolerances>(featureClass.Get());
        if (tolerances && kind == 2) {
            for (LONG i = 0; i < n; ++i) {
                tolerances->get_Tolerance(codes[i], &values[i]);
                VARIANT_BOOL set = VARIANT_FALSE;
                tolerances->get_IsToleranceSet(codes[i], &set);
                flags[i] = set == VARIANT_TRUE ? 1 : 2;
            }
        }
        return S_OK;
    } catch (...) {
        return S_OK;
    }
}

// The count covers the rows that pass the symbol's filter, not the whole class. It is taken in 64
// bits and goes through NarrowFeatureCount because the caller's variable is a 32-bit LONG.
HRESULT VUCallbackManager::GetRecordCount(LONG featureId, LONG* count) {
    if (!count) return E_POINTER;
    return Guarded([&]() -> HRESULT {
        *count = -1;
        LONG index = -1;
        ComPtr<IFeatureClass> featureClass;
        HRESULT hr = ResolveFeatureId(featureId, &index, featureClass);
        if (FAILED(hr)) return hr;
        ComPtr<IUnknown> filterObject, selection;
        m_featureSymbols->GetFilterAndSelection(index, &filterObject, &selection);
        ComPtr<IQueryFilter> filter = Query<IQueryFilter>(filterObject.Get());
        LONGLONG total = 0;
        // A failed count leaves the count at -1.
        hr = featureClass->FeatureCount(filter.Get(), &total);
        if (FAILED(hr)) return hr;
        return NarrowFeatureCount(total, count);
    });
}

// ---- record readers ------------------------------------------------------------------------

HRESULT VUCallbackManager::ReadFeatureAttributes(LONG featureId, LONG* objectId, void* record, double* value,
                                                 LONG* status) {
    // Each call takes the next feature from the symbol's cursor. `status` stays -1 until the
    // coordinates are known and is 0 from then on, so a failure while reading the value returns an
    // error code together with status 0 and a filled record. The end of the data comes back as
    // E_FAIL, not S_FALSE.
    if (!objectId || !record || !value || !status) return E_POINTER;
    return Guarded([&]() -> HRESULT {
        *status = -1;
        LONG index = -1;
        ComPtr<IFeatureClass> featureClass;
        HRESULT hr = ResolveFeatureId(featureId, &index, featureClass);
        if (FAILED(hr)) return hr;
        BString field;
        LONG fieldIndex = -1;
        ResolveZField(this, featureClass.Get(), index, field.GetAddress(), &fieldIndex);
        LONG shapeType = 0;
        featureClass->get_ShapeType(&shapeType);
        ComPtr<IUnknown> next;
        if (FAILED(m_featureSymbols->NextFeature(index, &next)) || !next) return E_FAIL;
        ComPtr<IFeature> feature = Query<IFeature>(next.Get());
        if (!feature) return E_FAIL;
        LONGLONG oid = 0;
        if (FAILED(hr = feature->get_OID(&oid))) return hr;
        if (FAILED(hr = NarrowObjectId(oid, objectId))) return hr;
        ComPtr<IGeometry> shape;
        if (FAILED(hr = feature->get_Shape(&shape))) return hr;
        if (!shape) return E_FAIL;
        if (FAILED(hr = ProjectShape(shape.Get()))) return hr;
        ComPtr<IPoint> point = Query<IPoint>(shape.Get());
        if (!point) return E_FAIL;
        double x = 0, y = 0;
        point->QueryCoords(&x, &y);
        *status = 0;
        // The record is 24 bytes: the object id as int32 at 0, a zero int32 at 4, x at 8 and y at
        // 16. The copies go through memcpy because `record` is untyped and may not be aligned for
        // doubles. The cast of the id relies on NarrowObjectId having accepted it above.
        const int32_t words[2] = {static_cast<int32_t>(oid), 0};
        std::memcpy(record, words, 8);
        std::memcpy(static_cast<uint8_t*>(record) + 8, &x, 8);
        std::memcpy(static_cast<uint8_t*>(record) + 16, &y, 8);
        *value = 0.0;
        switch (ValueSourceOf(field.c_str())) {
        case ValueSource::ShapeAuto: {
            LONG hasZ = 0, hasM = 0;
            GetShapeZMFlags(this, shapeType, shape.Get(), &hasZ, &hasM);
            if (hasZ) return point->get_Z(value);
            if (hasM) return point->get_M(value);
            return S_OK;
        }
        case ValueSource::Z: return point->get_Z(value);
        case ValueSource::M: return point->get_M(value);
        case ValueSource::Attribute: {
            VariantHolder raw;
            // Only shape type 1 has its attribute read. For other types `raw` stays empty and the
            // next test ends the call with E_FAIL.
            if (shapeType == 1 && FAILED(hr = feature->get_Value(fieldIndex, &raw))) return hr;
            if (GEOUTIL_IsVariantNothing(raw)) return E_FAIL;
            VariantHolder number;
            if (FAILED(hr = VariantChangeTypeFormatted(&number, &raw, 0, VT_R8))) return hr;
            *value = number.dblVal;
            return S_OK;
        }
        }
        return S_OK;
    });
}

HRESULT VUCallbackManager::ReadFeaturesToBuffer(LONG featureId, IStringArray* items, LONG* flags, double* x, double* y,
                                                double* value, double* itemValues, LONG* status) {
    // One call delivers one point. For point classes that is the next feature; for multipoints
    // m_reader carries the position between calls: `featureCursor` holds the current feature,
    // `recordsSinceOpen` the index of the point within it, and `cursorReopen` asks for the next
    // feature. A multipoint with 3 points thus needs three calls, with indexes 0, 1 and 2.
    if (!x || !y || !value || !status) return E_POINTER;
    return Guarded([&]() -> HRESULT {
        *status = -1;
        LONG index = -1;
        ComPtr<IFeatureClass> featureClass;
        HRESULT hr = ResolveFeatureId(featureId, &index, featureClass);
        if (FAILED(hr)) return hr;
        // The value field is kept in m_reader, so once it has been found the later calls of the
        // same read skip the lookup.
        if (m_reader.valueItemName.IsEmpty() && m_reader.valueItemIndex < 0)
            ResolveZField(this, featureClass.Get(), index, m_reader.valueItemName.GetAddress(), &m_reader.valueItemIndex);
        LONG shapeType = 0;
        featureClass->get_ShapeType(&shapeType);
        ComPtr<IPoint> work = surface::NewWorkPoint();
        if (!work) return E_FAIL;

        auto nextFeature = [&](ComPtr<IFeature>& feature) -> HRESULT {
            ComPtr<IUnknown> next;
            if (FAILED(m_featureSymbols->NextFeature(index, &next)) || !next) return E_FAIL;
            feature = Query<IFeature>(next.Get());
            return feature ? S_OK : E_FAIL;
        };
        ComPtr<IFeature> row;
        ComPtr<IGeometry> shape;
        ComPtr<IPoint> point;
        LONG multipointCount = 0;
        if (shapeType == 1) {
            if (FAILED(hr = NextSymbolFeature(this, index, true, row, shape))) return hr;
            *status = 0;
            if (FAILED(hr = ProjectShape(shape.Get()))) return hr;
            point = Query<IPoint>(shape.Get());
            if (!point) return E_FAIL;
            point->QueryCoords(x, y);
        } else {
            if (m_reader.cursorReopen) {
                if (FAILED(hr = nextFeature(m_reader.featureCursor))) return hr;
                m_reader.recordsSinceOpen = 0;
            }
            // The shape is fetched again on each call because m_reader keeps only the feature.
            // Moving past an unusable shape also sets the point index back to 0, or reading would
            // start in the middle of the next multipoint.
            for (;;) {
                shape.Reset();
                m_reader.featureCursor->get_Shape(&shape);
                if (!IsUnusableShape(this, shape.Get())) break;
                if (FAILED(hr = nextFeature(m_reader.featureCursor))) return hr;
                m_reader.recordsSinceOpen = 0;
            }
            *status = 0;
            // Cleared as soon as a usable feature is held. If a later step fails, the next call
            // then tries the same point again and does not move to another feature.
            m_reader.cursorReopen = 0;
            if (FAILED(hr = ProjectShape(shape.Get()))) return hr;
            ComPtr<IPointCollection> collection = Query<IPointCollection>(shape.Get());
            if (!Query<IMultipoint>(shape.Get()) || !collection) return E_FAIL;
            collection->get_PointCount(&multipointCount);
            if (FAILED(hr = collection->QueryPoint(m_reader.recordsSinceOpen, work.Get()))) return hr;
            work->QueryCoords(x, y);
            point = work;
            row = m_reader.featureCursor;
        }

        *value = 0.0;
        switch (ValueSourceOf(m_reader.valueItemName.c_str())) {
        case ValueSource::ShapeAuto: {
            LONG hasZ = 0, hasM = 0;
            GetShapeZMFlags(this, shapeType, shape.Get(), &hasZ, &hasM);
            if (hasZ) hr = point->get_Z(value);
            else if (hasM) hr = point->get_M(value);
            break;
        }
        case ValueSource::Z: hr = point->get_Z(value); break;
        case ValueSource::M: hr = point->get_M(value); break;
        case ValueSource::Attribute:
            if (m_reader.valueItemIndex >= 0) {
                hr = AttributeAsDouble(row.Get(), m_reader.valueItemIndex, value);
                // S_FALSE becomes success with status -3, so the caller still gets the point's
                // coordinates but can tell that its value is not a number. Error codes other than
                // E_FAIL do end the call.
                if (hr == S_FALSE) {
                    *status = -3;
                    hr = S_OK;
                } else if (hr == E_FAIL) {
                    hr = S_OK;  // an empty value is no number either: the value stays 0
                }
            }
            break;
        }
        if (FAILED(hr)) return hr;
        FillItemValues(row.Get(), items, flags, itemValues, true, *value);

        // The position moves on only after everything has been read, which keeps the index on the
        // same point when an earlier step returns an error.
        if (shapeType != 1) AdvanceMultipoint(m_reader, multipointCount);
        return S_OK;
    });
}

HRESULT VUCallbackManager::ReadFeaturesToBufferEx(LONG featureId, IStringArray* items, LONG* flags, LONG* partCount,
                                                  LONG** partCounts, double** coordinates, double** values,
                                                  LONG* status, double* itemValues, LONG* vertexCount) {
    // One call returns one whole line in arrays that pass to the caller, who must release them
    // with free. `partCounts` is filled only for a line of several parts; otherwise it stays null
    // with `partCount` 1. Shape types other than 13 and 3 return S_OK with null arrays and
    // `vertexCount` -1, so that count has to be checked before the arrays are used.
    if (!partCount || !partCounts || !coordinates || !values || !status || !vertexCount) return E_POINTER;
    return Guarded([&]() -> HRESULT {
        *vertexCount = -1;
        *partCount = 1;
        *status = 0;
        *partCounts = nullptr;
        *coordinates = nullptr;
        *values = nullptr;
        LONG index = -1;
        ComPtr<IFeatureClass> featureClass;
        HRESULT hr = ResolveFeatureId(featureId, &index, featureClass);
        if (FAILED(hr)) return hr;
        BString field;
        LONG fieldIndex = -1;
        ResolveZField(this, featureClass.Get(), index, field.GetAddress(), &fieldIndex);
        LONG shapeType = 0;
        featureClass->get_ShapeType(&shapeType);

        ComPtr<IFeature> feature;
        ComPtr<IGeometry> shape;
        if (FAILED(hr = NextSymbolFeature(this, index, true, feature, shape))) return hr;
        if (FAILED(hr = ProjectShape(shape.Get()))) return hr;
        LONG hasZ = 0, hasM = 0;
        GetShapeZMFlags(this, shapeType, shape.Get(), &hasZ, &hasM);

        const ValueSource kind = ValueSourceOf(field.c_str());
        // The attribute goes to the first vertex's value, as the line reader hands it out.
        bool haveAttribute = false;
        double attribute = 0;
        if (kind == ValueSource::Attribute && fieldIndex >= 0) {
            hr = AttributeAsDouble(feature.Get(), fieldIndex, &attribute);
            if (FAILED(hr)) return hr;
            *status = 1;
            haveAttribute = hr == S_OK;
        }
        // Writes nothing when the value comes from an attribute, leaving the zeros from Calloc.
        // With ShapeAuto on a shape with neither z nor m, polyline vertices still ask the point
        // for its z, while segment ends stay 0.
        auto vertexValue = [&](IPoint* point, bool segment, double* out) {
            if (kind == ValueSource::ShapeAuto) {
                if (hasZ) point->get_Z(out);
                else if (hasM) point->get_M(out);
                else if (!segment) point->get_Z(out);
            } else if (kind == ValueSource::Z) {
                point->get_Z(out);
            } else if (kind == ValueSource::M) {
                point->get_M(out);
            }
        };

        CArray<double> xy, z;
        if (shapeType == 13) {
            ComPtr<ISegment> segment = Query<ISegment>(shape.Get());
            if (!segment) return E_FAIL;
            ComPtr<IPoint> from = surface::NewWorkPoint(), to = surface::NewWorkPoint();
            if (!from || !to) return E_FAIL;
            segment->QueryFromPoint(from.Get());
            segment->QueryToPoint(to.Get());
            xy = Calloc<double>(4);
            z = Calloc<double>(2);
            if (!xy || !z) return E_FAIL;
            from->QueryCoords(&xy[0], &xy[1]);
            to->QueryCoords(&xy[2], &xy[3]);
            vertexValue(from.Get(), true, &z[0]);
            vertexValue(to.Get(), true, &z[1]);
            *vertexCount = 2;
        } else if (shapeType == 3) {
            ComPtr<IGeometryCollection> parts = Query<IGeometryCollection>(shape.Get());
            if (!Query<IPolyline>(shape.Get()) || !parts) return E_FAIL;
            LONG count = 0;
            parts->get_GeometryCount(&count);
            std::vector<ComPtr<IPointCollection>> partPoints;
            std::vector<LONG> sizes;
            LONG total = 0;
            // Sizes are collected first because the flat arrays need the total before any vertex
            // can be copied.
            for (LONG p = 0; p < count; ++p) {
                ComPtr<IGeometry> part;
                parts->get_Geometry(p, &part);
                ComPtr<IPointCollection> points = Query<IPointCollection>(part.Get());
                if (!points) return E_FAIL;
                LONG n = 0;
                points->get_PointCount(&n);
                partPoints.push_back(points);
                sizes.push_back(n);
                total += n;
            }
            if (count > 1) {
                CArray<LONG> counts = Calloc<LONG>(static_cast<size_t>(count));
                if (counts) {
                    for (LONG p = 0; p < count; ++p) counts[p] = sizes[static_cast<size_t>(p)];
                    *partCounts = counts.release();
                    *partCount = count;
                }
            }
            // All parts lie one after another, with x and y interleaved. Parts of 3 and 2 points
            // give a total of 5, 10 doubles in `xy` and 5 in `z`; the second part starts at `at` =
            // 3, that is at xy[6] and xy[7]. `at` runs on across parts and must not be reset.
            xy = Calloc<double>(2 * static_cast<size_t>(total));
            z = Calloc<double>(static_cast<size_t>(total));
            if (!xy || !z) return E_FAIL;
            ComPtr<IPoint> work = surface::NewWorkPoint();
            if (!work) return E_FAIL;
            size_t at = 0;
            for (size_t p = 0; p < partPoints.size(); ++p) {
                for (LONG i = 0; i < sizes[p]; ++i, ++at) {
                    partPoints[p]->QueryPoint(i, work.Get());
                    work->QueryCoords(&xy[2 * at], &xy[2 * at + 1]);
                    vertexValue(work.Get(), false, &z[at]);
                }
            }
            *vertexCount = total;
        }
        // z[0] exists even for a line without vertices, since Calloc reserves at least one
        // element. The other vertices keep 0.
        if (xy && haveAttribute) z[0] = attribute;
        *coordinates = xy.release();
        *values = z.release();
        // Shape names get no special treatment here, because a line has no single point value to
        // put in their place.
        FillItemValues(feature.Get(), items, flags, itemValues, false, 0);
        return S_OK;
    });
}

}  // namespace dalk
