// Fields, field collections, query filters, object-id sets and the field checker, and the
// mapping between host field types and OGR's.
#include "platform/host/table/table_impl.h"

#include "platform/com/persist.h"
#include "platform/com/variant.h"
#include "platform/host/table/table_host.h"
#include "platform/tolvek/stream_io.h"
#include "platform/tolvek/string.h"

#include <ogrsf_frmts.h>

#include <algorithm>
#include <cwctype>
#include <set>

namespace dalk::host::table {

using detail::FromBstr;
using detail::Guard;
using detail::Object;
using detail::ReturnBstr;

// ---- names and types ---------------------------------------------------------------------
namespace {

// Keeps what follows the last dot: "db.roads.WIDTH" gives "WIDTH". A name without a dot comes back
// whole.
std::wstring Unqualified(const std::wstring& name) {
    size_t dot = name.rfind(L'.');
    return dot == std::wstring::npos ? name : name.substr(dot + 1);
}

// Compares character by character through towupper, so the current C locale decides how letters
// outside ASCII fold. Names of different length are unequal.
bool EqualNoCase(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::towupper(a[i]) != std::towupper(b[i])) return false;
    return true;
}

}  // namespace

// Names match either whole or by their last part, so "roads.Width" and "WIDTH" are the same field.
// Lookups by this test can have several candidates and depend on the field order.
bool SameFieldName(const std::wstring& a, const std::wstring& b) {
    return EqualNoCase(a, b) || EqualNoCase(Unqualified(a), Unqualified(b));
}

// The gate for type codes: put_Type and Load refuse whatever this refuses. A new code must be
// added here and in the switches below.
bool IsKnownFieldType(LONG type) { return (type >= 0 && type <= 7) || type == dalkFieldTypeBigInteger; }

VARTYPE VarTypeOfFieldType(LONG type) {
    switch (type) {
    case dalkFieldTypeSmallInteger: return VT_I2;
    case dalkFieldTypeInteger: return VT_I4;
    case dalkFieldTypeSingle: return VT_R4;
    case dalkFieldTypeDouble: return VT_R8;
    case dalkFieldTypeString: return VT_BSTR;
    case dalkFieldTypeDate: return VT_DATE;
    case dalkFieldTypeOID: return VT_I4;
    case dalkFieldTypeGeometry: return VT_UNKNOWN;
    case dalkFieldTypeBigInteger: return VT_I8;
    default: return VT_EMPTY;
    }
}

// Folder stores keep their columns in dBASE tables, whose column names hold at most 10 characters.
// FieldChecker cuts names to this limit.
LONG FieldNameLimit(StoreKind kind) { return kind == StoreKind::Folder ? 10 : 64; }

// dBASE keeps no sub types: a number of at most 6 characters ("-32768") reads back as a
// small integer.
constexpr int kSmallIntWidth = 6;
// Room for "-2147483648".
constexpr int kIntWidth = 11;

// With dbf true, the column width helps to decide the type, because dBASE has little else to tell
// integers apart. A width of 0 means that OGR states none, and the wider type is then chosen.
FieldData FieldFromOgr(const OGRFieldDefn& defn, bool dbf) {
    FieldData field;
    field.name = detail::FromUtf8(defn.GetNameRef());
    field.alias = field.name;
    field.length = defn.GetWidth();
    field.precision = defn.GetWidth();
    field.scale = defn.GetPrecision();
    field.nullable = defn.IsNullable() != 0;
    switch (defn.GetType()) {
    case OFTInteger:
        // OGR's 16-bit sub type is enough in any store. In dBASE a width of 1 to 6 also counts:
        // width 6 gives a small integer, width 9 an integer.
        field.type = (defn.GetSubType() == OFSTInt16 || (dbf && defn.GetWidth() > 0 && defn.GetWidth() <= kSmallIntWidth))
                         ? dalkFieldTypeSmallInteger
                         : dalkFieldTypeInteger;
        break;
    case OFTInteger64:
        // dBASE numbers of 10 or 11 characters come back as 64-bit; ours are 32-bit fields.
        field.type = (dbf && defn.GetWidth() > 0 && defn.GetWidth() <= kIntWidth) ? dalkFieldTypeInteger
                                                                                 : dalkFieldTypeBigInteger;
        break;
    case OFTReal: field.type = defn.GetSubType() == OFSTFloat32 ? dalkFieldTypeSingle : dalkFieldTypeDouble; break;
    case OFTDate:
    case OFTDateTime:
    case OFTTime: field.type = dalkFieldTypeDate; break;
    // OGR types without a case above, such as lists and binary, are presented as strings.
    default: field.type = dalkFieldTypeString; break;
    }
    // Only strings report a length; for other types the width stays available as the precision.
    if (field.type != dalkFieldTypeString) field.length = 0;
    return field;
}

// The reverse of FieldFromOgr. Object id and geometry fields have no attribute column in OGR, so
// they and unknown types give null, which callers must test for.
std::unique_ptr<OGRFieldDefn> OgrFieldOf(const FieldData& field, StoreKind kind) {
    const std::string name = detail::ToUtf8(field.name);
    std::unique_ptr<OGRFieldDefn> defn;
    const bool file = kind != StoreKind::Memory;
    switch (field.type) {
    case dalkFieldTypeSmallInteger:
        defn = std::make_unique<OGRFieldDefn>(name.c_str(), OFTInteger);
        defn->SetSubType(OFSTInt16);
        // In dBASE the width is what carries the type: FieldFromOgr turns 6 back into a small
        // integer and 11 back into an integer. These widths and its limits must change together.
        if (file) defn->SetWidth(kSmallIntWidth);
        break;
    case dalkFieldTypeInteger:
        defn = std::make_unique<OGRFieldDefn>(name.c_str(), OFTInteger);
        if (file) defn->SetWidth(kIntWidth);
        break;
    case dalkFieldTypeBigInteger:
        defn = std::make_unique<OGRFieldDefn>(name.c_str(), OFTInteger64);
        // Wider than kIntWidth, so that FieldFromOgr does not narrow the column to 32 bits when it
        // reads it back.
        if (file) defn->SetWidth(18);
        break;
    case dalkFieldTypeSingle:
        defn = std::make_unique<OGRFieldDefn>(name.c_str(), OFTReal);
        defn->SetSubType(OFSTFloat32);
        break;
    case dalkFieldTypeDouble: defn = std::make_unique<OGRFieldDefn>(name.c_str(), OFTReal); break;
    case dalkFieldTypeString:
        defn = std::make_unique<OGRFieldDefn>(name.c_str(), OFTString);
        // Outside memory text is capped at 254 characters, the most a dBASE text column is given
        // here: length 300 gives 254 there and 300 in memory. Length 0 gives 254 there and 0 in
        // memory, which to OGR means no stated width.
        defn->SetWidth(field.length > 0 ? std::min<LONG>(field.length, file ? 254 : field.length) : (file ? 254 : 0));
        break;
    case dalkFieldTypeDate:
        // Outside memory the column is a plain date with no time of day. Both OGR types read back
        // as dalkFieldTypeDate.
        defn = std::make_unique<OGRFieldDefn>(name.c_str(), kind == StoreKind::Memory ? OFTDateTime : OFTDate);
        break;
    default: return nullptr;
    }
    // OGR fields start out nullable, so only the opposite has to be set.
    if (!field.nullable) defn->SetNullable(FALSE);
    return defn;
}

// ---- field ---------------------------------------------------------------------------------
namespace {

// A value object around FieldData. Field collections hold pointers to it rather than copies, so an
// edit through IFieldEdit shows in every collection that holds the same object.
class Field final : public Object<IField, IFieldEdit, IClone, IPersistStream> {
public:
    Field() = default;
    explicit Field(FieldData data) : m_data(std::move(data)) {}
    const FieldData& Data() const { return m_data; }

    // IField
    HRESULT get_Name(BSTR* name) override { return ReturnBstr(m_data.name, name); }
    // The fallback is made on reading and not stored, so the alias follows a later rename as long
    // as none was set. ReadField copies the stored, empty alias instead.
    HRESULT get_AliasName(BSTR* alias) override { return ReturnBstr(m_data.alias.empty() ? m_data.name : m_data.alias, alias); }
    HRESULT get_Type(LONG* type) override { return Put(type, m_data.type); }
    HRESULT get_Length(LONG* length) override { return Put(length, m_data.length); }
    HRESULT get_Precision(LONG* precision) override { return Put(precision, m_data.precision); }
    HRESULT get_Scale(LONG* scale) override { return Put(scale, m_data.scale); }
    HRESULT get_VarType(LONG* vt) override { return Put(vt, static_cast<LONG>(VarTypeOfFieldType(m_data.type))); }
    HRESULT get_IsNullable(VARIANT_BOOL* v) override { return PutBool(v, m_data.nullable); }
    HRESULT get_Editable(VARIANT_BOOL* v) override { return PutBool(v, m_data.editable); }
    HRESULT get_Required(VARIANT_BOOL* v) override { return PutBool(v, m_data.required); }

    // IFieldEdit
    HRESULT put_Name(BSTR name) override { return Guard([&] { m_data.name = FromBstr(name); return S_OK; }); }
    HRESULT put_AliasName(BSTR alias) override { return Guard([&] { m_data.alias = FromBstr(alias); return S_OK; }); }
    HRESULT put_Type(LONG type) override {
        if (!IsKnownFieldType(type)) return E_INVALIDARG;
        m_data.type = type;
        // Object id and geometry fields are managed by the store, so choosing either type also
        // fixes the three flags. Choosing another type later does not set them back.
        if (type == dalkFieldTypeOID || type == dalkFieldTypeGeometry) {
            m_data.editable = false;
            m_data.nullable = false;
            m_data.required = true;
        }
        return S_OK;
    }
    HRESULT put_Length(LONG length) override { return Check(length >= 0, m_data.length, length); }
    HRESULT put_Precision(LONG precision) override { return Check(precision >= 0, m_data.precision, precision); }
    HRESULT put_Scale(LONG scale) override { return Check(scale >= 0, m_data.scale, scale); }
    HRESULT put_IsNullable(VARIANT_BOOL v) override { m_data.nullable = v != VARIANT_FALSE; return S_OK; }
    HRESULT put_Editable(VARIANT_BOOL v) override { m_data.editable = v != VARIANT_FALSE; return S_OK; }

    // IClone
    HRESULT Clone(IClone** copy) override {
        if (!copy) return E_POINTER;
        *copy = new (std::nothrow) Field(m_data);
        return *copy ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT Assign(IClone* source) override {
        // Assign needs the other object's FieldData, so it takes only objects of this class. Null
        // or another IClone implementation gives E_INVALIDARG.
        auto* other = dynamic_cast<Field*>(source);
        if (!other) return E_INVALIDARG;
        return Guard([&] { m_data = other->m_data; return S_OK; });
    }
    HRESULT IsEqual(IClone* other, VARIANT_BOOL* equal) override {
        if (!equal) return E_POINTER;
        // Name (case counts), type and length decide; alias, precision, scale and flags may
        // differ. Null or an object of another class compares unequal and is not an error.
        auto* field = dynamic_cast<Field*>(other);
        *equal = (field && field->m_data.name == m_data.name && field->m_data.type == m_data.type &&
                  field->m_data.length == m_data.length) ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }

    // IPersistStream: name, alias, type, length, precision, scale and the three flags.
    HRESULT GetClassID(CLSID* clsid) override { if (!clsid) return E_POINTER; *clsid = CLSID_Field; return S_OK; }
    // Changes are not tracked, so this answer says nothing about edits; a caller that wants to
    // keep them has to call Save regardless.
    HRESULT IsDirty() override { return S_FALSE; }
    HRESULT GetSizeMax(ULARGE_INTEGER* size) override { if (!size) return E_POINTER; size->QuadPart = 0; return S_OK; }
    HRESULT Save(IStream* stream, BOOL) override {
        if (!stream) return E_POINTER;
        HRESULT hr;
        // A nullable, editable field that is not required gives 1 + 2 = 3. Load tests the same
        // bits.
        const uint8_t flags = uint8_t((m_data.nullable ? 1 : 0) | (m_data.editable ? 2 : 0) | (m_data.required ? 4 : 0));
        // Order and 32-bit widths are the stored format, so Load must change along with this.
        // Writing stops at the first failure, and what was written before it stays in the stream.
        if (FAILED(hr = String(m_data.name).Write(stream)) || FAILED(hr = String(m_data.alias).Write(stream)) ||
            FAILED(hr = YbStreamWrite(stream, int32_t(m_data.type))) || FAILED(hr = YbStreamWrite(stream, int32_t(m_data.length))) ||
            FAILED(hr = YbStreamWrite(stream, int32_t(m_data.precision))) || FAILED(hr = YbStreamWrite(stream, int32_t(m_data.scale))) ||
            FAILED(hr = YbStreamWrite(stream, flags)))
            return hr;
        return S_OK;
    }
    HRESULT Load(IStream* stream) override {
        if (!stream) return E_POINTER;
        return Guard([&]() -> HRESULT {
            // Everything is read into locals first, and m_data is replaced only after the last
            // test. A failed load therefore leaves the field as it was, though the stream has
            // moved on.
            String name, alias;
            int32_t type = 0, length = 0, precision = 0, scale = 0;
            uint8_t flags = 0;
            HRESULT hr;
            if (FAILED(hr = name.Read(stream)) || FAILED(hr = alias.Read(stream)) || FAILED(hr = YbStreamRead(stream, &type)) ||
                FAILED(hr = YbStreamRead(stream, &length)) || FAILED(hr = YbStreamRead(stream, &precision)) ||
                FAILED(hr = YbStreamRead(stream, &scale)) || FAILED(hr = YbStreamRead(stream, &flags)))
                return hr;
            // Applies the limits of the put methods, which a load would otherwise bypass.
            if (!IsKnownFieldType(type) || length < 0 || precision < 0 || scale < 0) return E_FAIL;
            // The initialiser goes by position, so it depends on the member order of FieldData.
            m_data = FieldData{name.str(), alias.str(), type, length, precision, scale, (flags & 1) != 0, (flags & 2) != 0,
                               (flags & 4) != 0};
            return S_OK;
        });
    }

private:
    static HRESULT Put(LONG* out, LONG v) { if (!out) return E_POINTER; *out = v; return S_OK; }
    static HRESULT PutBool(VARIANT_BOOL* out, bool v) { if (!out) return E_POINTER; *out = v ? VARIANT_TRUE : VARIANT_FALSE; return S_OK; }
    // Writes the target only when the test holds, so a refused value leaves the old one in place.
    static HRESULT Check(bool ok, LONG& target, LONG v) { if (!ok) return E_INVALIDARG; target = v; return S_OK; }

    FieldData m_data;
};

// An ordered list of shared field pointers. Slots can be null after put_FieldCount has enlarged
// the list, so each loop tests a slot before reading it.
class Fields final : public Object<IFieldsEdit, IClone> {
public:
    HRESULT get_FieldCount(LONG* count) override {
        if (!count) return E_POINTER;
        *count = static_cast<LONG>(m_fields.size());
        return S_OK;
    }
    HRESULT get_Field(LONG index, IField** field) override {
        if (!field) return E_POINTER;
        *field = nullptr;
        if (index < 0 || static_cast<size_t>(index) >= m_fields.size()) return E_INVALIDARG;
        *field = ComPtr<IField>(m_fields[static_cast<size_t>(index)]).Detach();
        // An empty slot gives null with S_FALSE, which SUCCEEDED accepts, so callers must test the
        // pointer as well. A field that is present comes with its own reference, as Detach gives
        // away the one taken by the temporary.
        return *field ? S_OK : S_FALSE;
    }
    HRESULT FindField(BSTR name, LONG* index) override {
        if (!index) return E_POINTER;
        *index = -1;
        return Guard([&] {
            const std::wstring wanted = FromBstr(name);
            for (size_t i = 0; i < m_fields.size(); ++i) {
                // The lowest index whose name matches by SameFieldName wins, and empty slots are
                // passed over.
                if (m_fields[i] && SameFieldName(ReadField(m_fields[i].Get()).name, wanted)) {
                    *index = static_cast<LONG>(i);
                    return S_OK;
                }
            }
            // Not found is a success code; index, still -1, is what tells the caller.
            return S_FALSE;
        });
    }
    HRESULT put_FieldCount(LONG count) override {
        if (count < 0) return E_INVALIDARG;
        // Growing adds null slots for putref_Field to fill. Shrinking releases the fields past the
        // new end.
        return Guard([&] { m_fields.resize(static_cast<size_t>(count)); return S_OK; });
    }
    HRESULT putref_Field(LONG index, IField* field) override {
        if (index < 0 || static_cast<size_t>(index) >= m_fields.size()) return E_INVALIDARG;
        // Null is refused, so a slot can be filled or replaced here but not emptied.
        if (!field) return E_POINTER;
        m_fields[static_cast<size_t>(index)] = ComPtr<IField>(field);
        return S_OK;
    }
    HRESULT AddField(IField* field) override {
        if (!field) return E_POINTER;
        return Guard([&] { m_fields.emplace_back(field); return S_OK; });
    }
    HRESULT DeleteField(IField* field) override {
        // Looks for the same object, not for an equal name. Removing it moves every later field
        // down by one index.
        auto it = std::find_if(m_fields.begin(), m_fields.end(), [&](const ComPtr<IField>& f) { return f.Get() == field; });
        if (it == m_fields.end()) return E_INVALIDARG;
        m_fields.erase(it);
        return S_OK;
    }
    // A clone holds copies of the fields, so that editing it leaves this one alone.
    HRESULT Clone(IClone** copy) override {
        if (!copy) return E_POINTER;
        *copy = nullptr;
        return Guard([&] {
            // Held by a ComPtr while the copies are made, so that an exception releases the
            // half-filled clone.
            ComPtr<Fields> clone = ComPtr<Fields>::Attach(new Fields());
            // Goes through FieldData, so a field of another implementation becomes a Field of this
            // host. Empty slots are copied as empty slots, which keeps the indexes the same.
            for (const auto& field : m_fields) clone->m_fields.push_back(field ? MakeField(ReadField(field.Get())).As<IField>() : ComPtr<IField>());
            *copy = static_cast<IClone*>(clone.Detach());
            return S_OK;
        });
    }
    HRESULT Assign(IClone*) override { return E_NOTIMPL; }
    // Compares identity, not content: a clone of this collection is unequal to it.
    HRESULT IsEqual(IClone* other, VARIANT_BOOL* equal) override {
        if (!equal) return E_POINTER;
        *equal = other == static_cast<IClone*>(this) ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }

protected:
    void* FindInterface(REFIID riid) override {
        // The base list names IFieldsEdit but not IFields, so IFields is answered here by way of
        // IFieldsEdit. FieldChecker relies on this when it returns its result as IFields.
        if (riid == uuidof<IFields>()) return As<IFields, IFieldsEdit>();
        return Object::FindInterface(riid);
    }

private:
    std::vector<ComPtr<IField>> m_fields;
};

}  // namespace

// Attach takes over the reference that new gives. The data is used as it stands: neither the type
// check nor the flag rules of put_Type run.
ComPtr<IFieldEdit> MakeField(const FieldData& data) {
    return ComPtr<IFieldEdit>::Attach(static_cast<IFieldEdit*>(new Field(data)));
}

FieldData ReadField(IField* field) {
    // The host's own fields give their data whole, including the required flag. Other
    // implementations are read through IField below, where required is not asked for and keeps its
    // default.
    if (auto* ours = dynamic_cast<Field*>(field)) return ours->Data();
    FieldData data;
    if (!field) return data;
    BSTR text = nullptr;
    if (SUCCEEDED(field->get_Name(&text))) data.name = FromBstr(text);
    SysFreeString(text);
    // Cleared so that a failing get_AliasName does not leave the freed name to be freed a second
    // time. SysFreeString itself accepts null.
    text = nullptr;
    if (SUCCEEDED(field->get_AliasName(&text))) data.alias = FromBstr(text);
    SysFreeString(text);
    field->get_Type(&data.type);
    field->get_Length(&data.length);
    field->get_Precision(&data.precision);
    field->get_Scale(&data.scale);
    VARIANT_BOOL flag = VARIANT_TRUE;
    if (SUCCEEDED(field->get_IsNullable(&flag))) data.nullable = flag != VARIANT_FALSE;
    flag = VARIANT_TRUE;
    if (SUCCEEDED(field->get_Editable(&flag))) data.editable = flag != VARIANT_FALSE;
    return data;
}

// The order is fixed: object id at 0, the shape at 1 if there is one, then OGR's columns in their
// own order. OGR column 3 is thus field 5 of a feature class and field 4 of a plain table.
ComPtr<IFieldsEdit> LayerFields(const LayerHandle& layer) {
    ComPtr<IFieldsEdit> fields = CreateFields();
    FieldData oid;
    oid.name = layer.oidName;
    oid.alias = oid.name;
    oid.type = dalkFieldTypeOID;
    oid.nullable = false;
    oid.editable = false;
    oid.required = true;
    // AddField takes its own reference, so the temporary pointers may go at the end of the
    // statement.
    fields->AddField(MakeField(oid).As<IField>().Get());
    if (layer.IsFeatureClass()) {
        FieldData shape;
        shape.name = layer.shapeName;
        shape.alias = shape.name;
        shape.type = dalkFieldTypeGeometry;
        // The field is built from FieldData without put_Type, so the shape stays nullable here
        // although put_Type would clear the flag.
        shape.nullable = true;
        shape.required = true;
        fields->AddField(MakeField(shape).As<IField>().Get());
    }
    OGRFeatureDefn* defn = layer.layer->GetLayerDefn();
    // Only folder stores switch on the width rules for dBASE.
    for (int i = 0; i < defn->GetFieldCount(); ++i)
        fields->AddField(MakeField(FieldFromOgr(*defn->GetFieldDefn(i), layer.kind == StoreKind::Folder)).As<IField>().Get());
    return fields;
}

// ---- query filter and id sets ---------------------------------------------------------------
namespace {

// The ordered set drops duplicates and gives ids in ascending order: after adding 7, 3 and 7 the
// count is 2, and Next gives 3, then 7, then -1 with S_FALSE.
class FIDSet final : public Object<IFIDSet> {
public:
    HRESULT Add(LONGLONG id) override { return Guard([&] { m_ids.insert(id); return S_OK; }); }
    HRESULT Remove(LONGLONG id) override { return m_ids.erase(id) ? S_OK : S_FALSE; }
    HRESULT Find(LONGLONG id, VARIANT_BOOL* found) override {
        if (!found) return E_POINTER;
        *found = m_ids.count(id) ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT get_Count(LONGLONG* count) override {
        if (!count) return E_POINTER;
        *count = static_cast<LONGLONG>(m_ids.size());
        return S_OK;
    }
    HRESULT Next(LONGLONG* id) override {
        if (!id) return E_POINTER;
        // The position is the last id given, not an iterator, so the set may change during a walk.
        // If 3 was given last, removing 3 and adding 5 makes the next call give 5.
        auto it = m_started ? m_ids.upper_bound(m_last) : m_ids.begin();
        // The position stays where it was, so an id added later above the last one is still found
        // by the next call.
        if (it == m_ids.end()) { *id = -1; return S_FALSE; }
        m_started = true;
        m_last = *id = *it;
        return S_OK;
    }
    // m_last may keep its old value, as it is read only while m_started is set.
    HRESULT Reset() override { m_started = false; return S_OK; }

private:
    std::set<LONGLONG> m_ids;
    bool m_started = false;
    LONGLONG m_last = 0;
};

// In the field list "*" stands for all fields. Every path that sets the list turns an empty one
// into "*", so m_subFields is never empty.
class QueryFilter final : public Object<IQueryFilter, IIdQueryFilter, IPersistStream> {
public:
    HRESULT get_SubFields(BSTR* subFields) override { return ReturnBstr(m_subFields, subFields); }
    HRESULT put_SubFields(BSTR subFields) override {
        return Guard([&] { m_subFields = FromBstr(subFields); if (m_subFields.empty()) m_subFields = L"*"; return S_OK; });
    }
    HRESULT AddField(BSTR name) override {
        return Guard([&] {
            std::wstring field = FromBstr(name);
            if (field.empty()) return E_INVALIDARG;
            // The first name replaces "*" and later ones are appended: adding A and then B gives
            // "A,B". Repeated names are not merged.
            if (m_subFields == L"*") m_subFields = field;
            else m_subFields += L"," + field;
            return S_OK;
        });
    }
    HRESULT get_WhereClause(BSTR* where) override { return ReturnBstr(m_where, where); }
    HRESULT put_WhereClause(BSTR where) override { return Guard([&] { m_where = FromBstr(where); return S_OK; }); }
    HRESULT get_IdSet(IFIDSet** ids) override { return detail::ReturnInterface(m_ids.Get(), ids); }
    // Keeps the caller's set, not a copy: later changes to it take effect here, and its read
    // position is shared. Null removes the set.
    HRESULT putref_IdSet(IFIDSet* ids) override { m_ids = ComPtr<IFIDSet>(ids); return S_OK; }

    // IPersistStream: the sub fields and the where clause (an id set is not kept).
    HRESULT GetClassID(CLSID* clsid) override { if (!clsid) return E_POINTER; *clsid = CLSID_QueryFilter; return S_OK; }
    HRESULT IsDirty() override { return S_FALSE; }
    HRESULT GetSizeMax(ULARGE_INTEGER* size) override { if (!size) return E_POINTER; size->QuadPart = 0; return S_OK; }
    HRESULT Save(IStream* stream, BOOL) override {
        if (!stream) return E_POINTER;
        HRESULT hr = String(m_subFields).Write(stream);
        return FAILED(hr) ? hr : String(m_where).Write(stream);
    }
    HRESULT Load(IStream* stream) override {
        if (!stream) return E_POINTER;
        return Guard([&]() -> HRESULT {
            String subFields, where;
            HRESULT hr;
            // Both strings are read before either member changes. The id set is left alone, so a
            // filter that had one keeps it after loading.
            if (FAILED(hr = subFields.Read(stream)) || FAILED(hr = where.Read(stream))) return hr;
            m_subFields = subFields.IsEmpty() ? L"*" : subFields.str();
            m_where = where.str();
            return S_OK;
        });
    }

private:
    std::wstring m_subFields = L"*";
    std::wstring m_where;
    ComPtr<IFIDSet> m_ids;
};

}  // namespace

// Flattens a filter into plain data, with the where clause in UTF-8. A null filter succeeds with
// empty parts, meaning no restriction.
HRESULT ReadFilter(IQueryFilter* filter, FilterParts& parts) {
    parts = {};
    if (!filter) return S_OK;
    BSTR where = nullptr;
    HRESULT hr = filter->get_WhereClause(&where);
    if (FAILED(hr)) return hr;
    parts.where = detail::ToUtf8(FromBstr(where));
    SysFreeString(where);
    ComPtr<IIdQueryFilter> idFilter;
    // The id set is optional: a filter that does not answer IIdQueryFilter, or holds no set,
    // leaves hasIds as parts = {} made it.
    if (SUCCEEDED(QueryTo(filter, &idFilter)) && idFilter) {
        ComPtr<IFIDSet> ids;
        if (SUCCEEDED(idFilter->get_IdSet(&ids)) && ids) {
            // Kept apart from the list, since an attached set with no ids differs from having no
            // set at all.
            parts.hasIds = true;
            // The walk uses the set's own position, so it is reset before to start at the lowest
            // id and again afterwards for the next reader. A walk the caller had under way in the
            // same set starts over.
            ids->Reset();
            LONGLONG id = 0;
            while (ids->Next(&id) == S_OK) parts.ids.push_back(id);
            ids->Reset();
        }
    }
    return S_OK;
}

// ---- field checker -----------------------------------------------------------------------------
namespace {

const wchar_t* const kReservedWords[] = {L"ADD", L"ALTER", L"AND", L"BETWEEN", L"BY", L"CREATE", L"DELETE",
                                         L"DROP", L"EXISTS", L"FOR", L"FROM", L"GROUP", L"IN", L"INSERT",
                                         L"INTO", L"IS", L"LIKE", L"NOT", L"NULL", L"OR", L"ORDER", L"SELECT",
                                         L"SET", L"TABLE", L"UPDATE", L"VALUES", L"WHERE"};

bool IsReserved(const std::wstring& name) {
    for (const wchar_t* word : kReservedWords)
        if (EqualNoCase(name, word)) return true;
    return false;
}

// Copies a field collection into a new one whose names fit the target store, leaving the input
// fields unchanged. putref_ValidateWorkspace should come first, since it sets the length limit;
// without it the limit is 64.
class FieldChecker final : public Object<IFieldChecker> {
public:
    HRESULT Validate(IFields* fields, IUnknown** errors, IFields** fixedFields) override {
        return Guard([&] { return Run(fields, errors, fixedFields); });
    }
    HRESULT ValidateField(IFields* fields, IUnknown** errors, IFields** fixedFields) override {
        return Validate(fields, errors, fixedFields);
    }
    HRESULT putref_ValidateWorkspace(IUnknown* workspace) override {
        StoreKind kind = StoreKind::Memory;
        // An object whose store kind cannot be told is refused before any member changes. Null is
        // allowed, clears the workspace and puts the limit back to 64.
        if (workspace && !StoreKindOf(workspace, kind)) return E_INVALIDARG;
        m_workspace = ComPtr<IUnknown>(workspace);
        m_limit = workspace ? FieldNameLimit(kind) : 64;
        return S_OK;
    }
    HRESULT get_ValidateWorkspace(IUnknown** workspace) override { return detail::ReturnInterface(m_workspace.Get(), workspace); }

private:
    // The steps build on each other. "2nd width" becomes "2nd_width" and then "F2nd_width";
    // "order" becomes "order_"; an empty name becomes "FIELD".
    std::wstring Fix(std::wstring name) const {
        // The test against 128 is needed because iswalnum may accept accented letters: "Höhe"
        // becomes "H_he".
        for (auto& c : name)
            if (!(std::iswalnum(c) && c < 128) && c != L'_') c = L'_';
        if (name.empty()) name = L"FIELD";
        if (std::iswdigit(name[0])) name = L"F" + name;
        if (IsReserved(name)) name += L"_";
        // Cut last, so that an added F or underscore counts too. With a limit of 10
        // "transportation" becomes "transporta".
        if (name.size() > static_cast<size_t>(m_limit)) name.resize(static_cast<size_t>(m_limit));
        return name;
    }

    HRESULT Run(IFields* fields, IUnknown** errors, IFields** fixedFields) {
        // errors is optional and fixedFields is not. Both are cleared early, so a failing call
        // hands back no stale pointers.
        if (errors) *errors = nullptr;
        if (!fixedFields) return E_POINTER;
        *fixedFields = nullptr;
        if (!fields) return E_POINTER;
        LONG count = 0;
        HRESULT hr = fields->get_FieldCount(&count);
        if (FAILED(hr)) return hr;
        ComPtr<IFieldsEdit> fixed = CreateFields();
        ComPtr<IStringArray> changed = CreateStringArray();
        // The names given out so far, after fixing. Two fields that differ only in case, or only
        // beyond the limit, clash here.
        std::vector<std::wstring> used;
        for (LONG index = 0; index < count; ++index) {
            ComPtr<IField> field;
            hr = fields->get_Field(index, &field);
            if (FAILED(hr)) return hr;
            // get_Field reports an empty slot as success with null. The whole call then fails, and
            // no partial collection is returned.
            if (!field) return E_POINTER;
            FieldData data = ReadField(field.Get());
            std::wstring name = Fix(data.name);
            auto taken = [&](const std::wstring& candidate) {
                return std::any_of(used.begin(), used.end(), [&](const std::wstring& u) { return EqualNoCase(u, candidate); });
            };
            // Tries _1, _2 and so on until a name is free. With a limit of 10, two fields named
            // "transportation" become "transporta" and "transpor_1". Since the list is finite and
            // each tail differs, the search normally ends after a few rounds.
            for (int suffix = 1; taken(name); ++suffix) {
                std::wstring tail = L"_" + std::to_wstring(suffix);
                // Starts again from the original name each time, so tails replace one another
                // instead of piling up.
                std::wstring base = Fix(data.name);
                // The tail is kept whole and the base gives way: limit 10 and "_12" leave 7
                // characters. The comparison keeps the unsigned subtraction from wrapping.
                size_t keep = tail.size() >= static_cast<size_t>(m_limit) ? 0 : static_cast<size_t>(m_limit) - tail.size();
                if (base.size() > keep) base.resize(keep);
                name = base + tail;
            }
            used.push_back(name);
            // Records the incoming name of each renamed field, in field order. A change of case
            // alone does not occur, as Fix keeps the case.
            if (name != data.name) {
                BSTR original = SysAllocStringLen(data.name.data(), static_cast<UINT>(data.name.size()));
                changed->Add(original);
                SysFreeString(original);
                data.name = name;
                if (data.alias.empty()) data.alias = name;
            }
            fixed->AddField(MakeField(data).As<IField>().Get());
        }
        LONG changes = 0;
        changed->get_Count(&changes);
        // errors stays null when no name changed, so a non-null array means at least one rename.
        // Renames are not a failure: the call still returns S_OK.
        if (errors && changes > 0) *errors = changed.As<IUnknown>().Detach();
        *fixedFields = fixed.As<IFields>().Detach();
        return S_OK;
    }

    ComPtr<IUnknown> m_workspace;
    LONG m_limit = 64;
};

}  // namespace

HRESULT CreateFieldObject(REFIID riid, void** ppv) { return detail::CreateAs<Field>(riid, ppv); }
HRESULT CreateFieldsObject(REFIID riid, void** ppv) { return detail::CreateAs<Fields>(riid, ppv); }
HRESULT CreateQueryFilterObject(REFIID riid, void** ppv) { return detail::CreateAs<QueryFilter>(riid, ppv); }
HRESULT CreateFIDSetObject(REFIID riid, void** ppv) { return detail::CreateAs<FIDSet>(riid, ppv); }
HRESULT CreateFieldCheckerObject(REFIID riid, void** ppv) { return detail::CreateAs<FieldChecker>(riid, ppv); }

// The type is set through put_Type rather than in the data, so that the code is checked and object
// id and geometry fields get their flags. An unknown type gives null.
ComPtr<IFieldEdit> CreateField(const std::wstring& name, LONG type, LONG length) {
    FieldData data;
    data.name = name;
    data.alias = name;
    data.length = length;
    ComPtr<IFieldEdit> field = MakeField(data);
    if (FAILED(field->put_Type(type))) return nullptr;
    return field;
}

ComPtr<IFieldsEdit> CreateFields() {
    ComPtr<IFieldsEdit> fields;
    CreateFieldsObject(uuidof<IFieldsEdit>(), fields.AsVoid());
    return fields;
}

ComPtr<IQueryFilter> CreateQueryFilter(const std::wstring& where) {
    ComPtr<IQueryFilter> filter;
    CreateQueryFilterObject(uuidof<IQueryFilter>(), filter.AsVoid());
    // If creation failed the pointer is still null and is returned as such; CreateFeatureInput
    // tests for this.
    if (filter && !where.empty()) {
        // put_WhereClause copies the text into its own string, so the BSTR is still ours to free.
        BSTR text = SysAllocStringLen(where.data(), static_cast<UINT>(where.size()));
        filter->put_WhereClause(text);
        SysFreeString(text);
    }
    return filter;
}

ComPtr<IFIDSet> CreateFIDSet() {
    ComPtr<IFIDSet> ids;
    CreateFIDSetObject(uuidof<IFIDSet>(), ids.AsVoid());
    return ids;
}

ComPtr<IFieldChecker> CreateFieldChecker() {
    ComPtr<IFieldChecker> checker;
    CreateFieldCheckerObject(uuidof<IFieldChecker>(), checker.AsVoid());
    return checker;
}

}  // namespace dalk::host::table
