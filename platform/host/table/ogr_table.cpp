// Tables and feature classes over OGR layers, their rows, cursors and selection sets.
//
// A cursor takes the ids of the rows it will visit when it opens (or, for layers without
// random reads such as CSV, copies of the rows), so several cursors can be open on one
// layer, and rows inserted while a search runs are not seen by it. Where clauses go to
// OGRLayer::SetAttributeFilter unchanged; nothing here builds SQL.
#include "platform/host/table/table_impl.h"

#include "platform/com/errorinfo.h"
#include "platform/com/variant.h"
#include "platform/host/geometry_impl.h"
#include "platform/host/host.h"

#include <cpl_error.h>
#include <ogrsf_frmts.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <type_traits>

namespace dalk::host::table {

using detail::FromBstr;
using detail::Guard;
using detail::Object;
using detail::ReturnBstr;

// The order matters: GDAL closes first and completes the table, then the finished table is copied
// to its file, and only then is the copy in memory dropped. Dropping it earlier would leave
// nothing to write.
DatasetHandle::~DatasetHandle() {
    if (gdal) {
        // A table that was only read needs no write. One that was created is written even with no
        // rows pending, so a new empty table still gets its file.
        const bool write = !memoryPath.empty() && (pending || created);
        // The close completes the table in memory (its header); writes not yet flushed still
        // reach the file then, though no one is left to hear of a failure.
        GDALClose(gdal);
        if (write) {
            // An exception that leaves a destructor ends the process, so it stops here and the
            // staged table is still dropped below.
            try {
                WriteStagedFiles(*this);
            } catch (...) {
            }
        }
    }
    DropStagedTable(memoryPath);
}

// Both sides must agree: the dataset was opened for update, and the driver says it can add rows. A
// layer without a dataset handle is not writable.
bool LayerHandle::Writable() const {
    return dataset && dataset->update && layer && layer->TestCapability(OLCSequentialWrite);
}

namespace {

// OGR reports problems through its error handler; callers here get them as HRESULTs.
struct QuietOgrErrors {
    // GDAL keeps a stack of handlers per thread, so push and pop must happen on one thread and in
    // nested order, which a local variable gives. The quiet handler prints nothing, but the last
    // error is still recorded, and the code below depends on reading it.
    QuietOgrErrors() { CPLPushErrorHandler(CPLQuietErrorHandler); }
    ~QuietOgrErrors() { CPLPopErrorHandler(); }
    // A copy would pop a handler it had not pushed.
    QuietOgrErrors(const QuietOgrErrors&) = delete;
    QuietOgrErrors& operator=(const QuietOgrErrors&) = delete;
};

// Clears the layer's attribute filter on every way out.
struct FilterReset {
    OGRLayer* layer;
    // Filter and read position belong to the shared OGR layer, not to one caller. A filter left
    // behind would narrow the next read by anyone else, so this must run while the layer's mutex
    // is still held.
    ~FilterReset() {
        layer->SetAttributeFilter(nullptr);
        layer->ResetReading();
    }
};

// Codes without a case become E_FAIL. An unsupported operation gives E_ACCESSDENIED, the same
// answer the callers give when Writable says no.
HRESULT FromOgr(OGRErr err) {
    switch (err) {
    case OGRERR_NONE: return S_OK;
    case OGRERR_NOT_ENOUGH_MEMORY: return E_OUTOFMEMORY;
    case OGRERR_UNSUPPORTED_OPERATION: return E_ACCESSDENIED;
    case OGRERR_NON_EXISTING_FEATURE: return E_INVALIDARG;
    default: return E_FAIL;
    }
}

// A write through OGR. Some drivers report a failed write (a full disk) only through the
// error handler, so a failure raised while it ran counts as much as its result; OGR's
// reason becomes the COM error information.
template <class Write>
HRESULT OgrWrite(const LayerHandle& layer, Write&& write) {
    // The reset has to come right before the write: an older failure still on record would
    // otherwise be blamed on it. Warnings rank below CE_Failure and do not turn a success into an
    // error.
    CPLErrorReset();
    HRESULT hr = FromOgr(write());
    const bool reported = CPLGetLastErrorType() >= CE_Failure;
    if (SUCCEEDED(hr) && reported) hr = STG_E_WRITEFAULT;
    if (FAILED(hr)) {
        std::string text = std::string("Cannot write ") + (layer.layer ? layer.layer->GetName() : "the table");
        if (reported) text += std::string(": ") + CPLGetLastErrorMsg();
        dalk::com::SetErrorInfoText(CLSID_Fields, L"Table", detail::FromUtf8(text).c_str());
    }
    return hr;
}

// A write that went through: a table held in memory has it pending, and goes to its file at
// once unless the write is a cursor's, which reaches the file at the cursor's flush.
HRESULT Written(const LayerHandle& layer, HRESULT hr, bool buffered) {
    // A failed write, or a layer with no table staged in memory, has nothing to copy back, so the
    // result passes through unchanged.
    if (FAILED(hr) || !layer.dataset || layer.dataset->memoryPath.empty()) return hr;
    // Marked before the early return, so rows that a cursor leaves buffered are still written when
    // the dataset handle closes.
    layer.dataset->pending = true;
    if (buffered) return hr;
    const HRESULT written = WriteBackTable(*layer.dataset);
    return FAILED(written) ? written : hr;
}

// dBASE numbers are text of the field's width: a number whose whole part is wider would
// lose its leading digits' worth of magnitude (4.93e33 in 24 characters reads back as
// 4.93e23), so it is refused instead. Decimals past the width only drop digits beyond a
// double's precision.
HRESULT CheckDbaseWidths(const LayerHandle& layer, const OGRFeature& feature) {
    // Only the folder store keeps its numbers as dBASE text; the other kinds have no such limit to
    // check.
    if (layer.kind != StoreKind::Folder) return S_OK;
    const OGRFeatureDefn* defn = feature.GetDefnRef();
    for (int i = 0; i < feature.GetFieldCount(); ++i) {
        if (!feature.IsFieldSetAndNotNull(i)) continue;
        const OGRFieldDefn* field = defn->GetFieldDefn(i);
        const OGRFieldType type = field->GetType();
        // Integers are checked as well as reals. A width of 0 means that OGR has no limit for the
        // field.
        if ((type != OFTReal && type != OFTInteger && type != OFTInteger64) || field->GetWidth() <= 0) continue;
        const double value = feature.GetFieldAsDouble(i);
        // Infinities and NaN have no whole part whose digits could be counted.
        if (!std::isfinite(value)) continue;
        // The largest double has 309 digits before the point, so 400 characters hold it with its
        // sign and the terminator.
        char whole[400];
        // Truncated first because %.0f rounds: 99.9 would print as 100 and need three characters,
        // while its whole part needs two. The minus sign takes a place too, so -1234 has length 5
        // and is refused by a field of width 4.
        const int length = std::snprintf(whole, sizeof whole, "%.0f", std::trunc(value));
        if (length <= field->GetWidth()) continue;
        char shown[40];
        // Seventeen significant digits tell any double from its neighbours, so the message shows
        // exactly the value that was refused.
        std::snprintf(shown, sizeof shown, "%.17g", value);
        const std::string text = std::string("Value ") + shown + " does not fit field " + field->GetNameRef() + " of " +
                                 std::to_string(field->GetWidth()) + " characters";
        dalk::com::SetErrorInfoText(CLSID_Fields, L"Table", detail::FromUtf8(text).c_str());
        return DISP_E_OVERFLOW;
    }
    return S_OK;
}

ComPtr<ISpatialReference> LayerSr(const LayerHandle& layer) {
    return WrapOgr(layer.layer->GetSpatialRef());
}

LONG LayerShapeType(const LayerHandle& layer) { return GeometryTypeOfOgr(layer.layer->GetGeomType()); }

// The VARIANT type depends on the id's size: 2147483647 comes out as VT_I4, 2147483648 as VT_I8. A
// row without an id gives VT_NULL. The old content of out is not cleared, so it must hold nothing
// that needs freeing.
HRESULT PutOid(GIntBig fid, VARIANT* out) {
    if (fid == OGRNullFID) { out->vt = VT_NULL; return S_OK; }
    if (fid >= std::numeric_limits<int32_t>::min() && fid <= std::numeric_limits<int32_t>::max()) {
        out->vt = VT_I4;
        out->lVal = static_cast<int32_t>(fid);
    } else {
        out->vt = VT_I8;
        out->llVal = fid;
    }
    return S_OK;
}

// ---- values ------------------------------------------------------------------------------
HRESULT ReadValue(const LayerHandle& layer, OGRFeature& feature, LONG position, VARIANT* out) {
    // Initialised, not cleared: out is a pure output. A caller that passes a VARIANT still holding
    // a string or an interface would leak it.
    VariantInit(out);
    // Positions count the host's fields, not OGR's: the object id comes first, then the shape if
    // the layer has one, then the attributes.
    if (position == 0) return PutOid(feature.GetFID(), out);
    if (layer.IsFeatureClass() && position == 1) {
        const OGRGeometry* geometry = feature.GetGeometryRef();
        if (!geometry) { out->vt = VT_NULL; return S_OK; }
        ComPtr<IGeometry> shape = WrapGeometry(geometry, LayerShapeType(layer), LayerSr(layer).Get());
        if (!shape) { out->vt = VT_NULL; return S_OK; }
        out->vt = VT_UNKNOWN;
        // Detach hands the counted reference to the VARIANT, and clearing the VARIANT releases it.
        out->punkVal = shape.As<IUnknown>().Detach();
        return S_OK;
    }
    // OGR numbers attributes only, so the leading fields are taken off: where FirstAttribute() is
    // 2, position 4 is OGR's field 2.
    const int index = position - layer.FirstAttribute();
    if (index < 0 || index >= feature.GetFieldCount()) return E_INVALIDARG;
    // A field never set and a field set to null both read as VT_NULL.
    if (!feature.IsFieldSetAndNotNull(index)) { out->vt = VT_NULL; return S_OK; }
    // WriteValue derives the field type by the same call, so reading and writing agree on it. Keep
    // the two in step.
    const FieldData field = FieldFromOgr(*feature.GetFieldDefnRef(index), layer.kind == StoreKind::Folder);
    switch (field.type) {
    case dalkFieldTypeSmallInteger:
    case dalkFieldTypeInteger: {
        // Stores may hold more than the field's type says (a wide dBASE number): such a
        // value comes out in the wider VARIANT type rather than cut.
        const GIntBig value = feature.GetFieldAsInteger64(index);
        // In a small integer field 32767 gives VT_I2, 32768 gives VT_I4 and 3000000000 gives
        // VT_I8. Clients must look at the VARIANT's type and not infer it from the field.
        if (field.type == dalkFieldTypeSmallInteger && value >= INT16_MIN && value <= INT16_MAX) {
            out->vt = VT_I2;
            out->iVal = static_cast<int16_t>(value);
        } else if (value >= INT32_MIN && value <= INT32_MAX) {
            out->vt = VT_I4;
            out->lVal = static_cast<int32_t>(value);
        } else {
            out->vt = VT_I8;
            out->llVal = value;
        }
        return S_OK;
    }
    case dalkFieldTypeBigInteger:
        out->vt = VT_I8;
        out->llVal = feature.GetFieldAsInteger64(index);
        return S_OK;
    case dalkFieldTypeSingle:
        out->vt = VT_R4;
        out->fltVal = static_cast<float>(feature.GetFieldAsDouble(index));
        return S_OK;
    case dalkFieldTypeDouble:
        out->vt = VT_R8;
        out->dblVal = feature.GetFieldAsDouble(index);
        return S_OK;
    case dalkFieldTypeDate: {
        int year = 0, month = 0, day = 0, hour = 0, minute = 0, tz = 0;
        float second = 0;
        // A value that OGR cannot give as a date reads as null, not as an error.
        if (!feature.GetFieldAsDateTime(index, &year, &month, &day, &hour, &minute, &second, &tz)) {
            out->vt = VT_NULL;
            return S_OK;
        }
        SYSTEMTIME st{};
        st.wYear = static_cast<WORD>(year);
        st.wMonth = static_cast<WORD>(month);
        st.wDay = static_cast<WORD>(day);
        st.wHour = static_cast<WORD>(hour);
        st.wMinute = static_cast<WORD>(minute);
        // The cast drops the fraction, so 12.7 seconds reads as 12.
        st.wSecond = static_cast<WORD>(second);
        DATE date = 0;
        if (!SystemTimeToVariantTime(&st, &date)) return E_FAIL;
        out->vt = VT_DATE;
        out->date = date;
        return S_OK;
    }
    default: {
        // Field types without a case of their own come out as text in OGR's formatting. The length
        // is passed explicitly, so an empty text gives an empty BSTR, and a null one can only mean
        // that memory ran out.
        std::wstring text = detail::FromUtf8(feature.GetFieldAsString(index));
        out->vt = VT_BSTR;
        out->bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        return out->bstrVal ? S_OK : E_OUTOFMEMORY;
    }
    }
}

HRESULT WriteValue(const LayerHandle& layer, OGRFeature& feature, LONG position, const VARIANT& value) {
    // VT_EMPTY counts as null too, so a VARIANT that was never filled in clears the value.
    const bool isNull = value.vt == VT_NULL || value.vt == VT_EMPTY;
    if (position == 0) return E_ACCESSDENIED;  // the object id is the store's
    if (layer.IsFeatureClass() && position == 1) {
        if (isNull) { feature.SetGeometry(nullptr); return S_OK; }
        // punkVal can be read for VT_DISPATCH as well: both pointers share the VARIANT's union,
        // and IDispatch derives from IUnknown.
        if (value.vt != VT_UNKNOWN && value.vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
        ComPtr<IGeometry> shape;
        if (FAILED(QueryTo(value.punkVal, &shape)) || !shape) return DISP_E_TYPEMISMATCH;
        const OGRGeometry* geometry = OgrGeometryOf(shape.Get());
        // A shape with no OGR geometry behind it cannot be stored, whatever interfaces it offers.
        if (!geometry) return DISP_E_TYPEMISMATCH;
        LONG type = GeometryTypeOfOgr(geometry->getGeometryType());
        // A layer whose type maps to dalkGeometryNull takes shapes of any type. Otherwise the two
        // types must be equal once both have been mapped by GeometryTypeOfOgr; nothing is
        // converted.
        if (LayerShapeType(layer) != dalkGeometryNull && type != LayerShapeType(layer)) return E_INVALIDARG;
        // SetGeometry stores a copy, so the caller's shape stays independent of the row.
        return FromOgr(feature.SetGeometry(geometry));
    }
    const int index = position - layer.FirstAttribute();
    if (index < 0 || index >= feature.GetFieldCount()) return E_INVALIDARG;
    OGRFieldDefn* defn = feature.GetFieldDefnRef(index);
    const FieldData field = FieldFromOgr(*defn, layer.kind == StoreKind::Folder);
    if (isNull) {
        // A field that forbids nulls keeps its old value, and the caller gets an error.
        if (!field.nullable) return E_INVALIDARG;
        feature.SetFieldNull(index);
        return S_OK;
    }
    // The holder frees whatever the conversion allocates on each way out, which matters for text.
    // VariantChangeType also sets the rules for input: the text "12" is accepted by an integer
    // field, while 70000 overflows VT_I2 and its error goes back to the caller.
    VariantHolder converted;
    auto convert = [&](VARTYPE vt) { return VariantChangeType(&converted, &value, 0, vt); };
    HRESULT hr = S_OK;
    switch (field.type) {
    case dalkFieldTypeSmallInteger:
        if (FAILED(hr = convert(VT_I2))) return hr;
        feature.SetField(index, static_cast<int>(converted.iVal));
        return S_OK;
    case dalkFieldTypeInteger:
        if (FAILED(hr = convert(VT_I4))) return hr;
        feature.SetField(index, static_cast<int>(converted.lVal));
        return S_OK;
    case dalkFieldTypeBigInteger:
        if (FAILED(hr = convert(VT_I8))) return hr;
        feature.SetField(index, static_cast<GIntBig>(converted.llVal));
        return S_OK;
    case dalkFieldTypeSingle:
        if (FAILED(hr = convert(VT_R4))) return hr;
        // Narrowed to float before it is stored, so a later read gives back the same VT_R4. A
        // double such as 0.1 is therefore kept only to float precision.
        feature.SetField(index, static_cast<double>(converted.fltVal));
        return S_OK;
    case dalkFieldTypeDouble:
        if (FAILED(hr = convert(VT_R8))) return hr;
        feature.SetField(index, converted.dblVal);
        return S_OK;
    case dalkFieldTypeDate: {
        if (FAILED(hr = convert(VT_DATE))) return hr;
        SYSTEMTIME st{};
        // Dates that have no calendar form are refused here, before the feature is touched.
        if (!VariantTimeToSystemTime(converted.date, &st)) return DISP_E_OVERFLOW;
        // The last argument is OGR's time zone flag; 0 means unknown, so the time is stored as
        // given and not shifted.
        feature.SetField(index, st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, static_cast<float>(st.wSecond), 0);
        return S_OK;
    }
    default: {
        if (FAILED(hr = convert(VT_BSTR))) return hr;
        // The width test below counts UTF-8 bytes, not characters: an accented letter such as é
        // takes two, so five of them fill a field of width 10.
        std::string text = detail::ToUtf8(FromBstr(converted.bstrVal));
        // A text longer than the field would be cut by the store: refuse it instead.
        if (defn->GetWidth() > 0 && text.size() > static_cast<size_t>(defn->GetWidth())) return E_INVALIDARG;
        feature.SetField(index, text.c_str());
        return S_OK;
    }
    }
}

// ---- row ---------------------------------------------------------------------------------
class Row final : public Object<IFeature, IFeatureBuffer, IRowValues, IFeatureValues> {
public:
    // The row owns its feature alone and shares the layer, so a row that a client holds on to
    // keeps the layer alive. Changes stay in this feature until Store, or a cursor, writes them.
    Row(LayerPtr layer, std::unique_ptr<OGRFeature> feature) : m_layer(std::move(layer)), m_feature(std::move(feature)) {}

    const LayerPtr& Layer() const { return m_layer; }
    OGRFeature& Feature() { return *m_feature; }

    // IRowBuffer (and the value-read interfaces)
    HRESULT get_Value(LONG index, VARIANT* value) override {
        if (!value) return E_POINTER;
        return Guard([&] {
            // The mutex is recursive because methods that hold it call others that lock it again,
            // as UpdateSearchedRows does with Collect. OGR layers are not made for use from
            // several threads at once, so each access to one goes under it.
            std::lock_guard<std::recursive_mutex> lock(m_layer->mutex);
            return ReadValue(*m_layer, *m_feature, index, value);
        });
    }
    HRESULT put_Value(LONG index, VARIANT value) override {
        return Guard([&] {
            std::lock_guard<std::recursive_mutex> lock(m_layer->mutex);
            return WriteValue(*m_layer, *m_feature, index, value);
        });
    }
    HRESULT get_Fields(IFields** fields) override {
        if (!fields) return E_POINTER;
        return Guard([&] {
            std::lock_guard<std::recursive_mutex> lock(m_layer->mutex);
            *fields = LayerFields(*m_layer).As<IFields>().Detach();
            return S_OK;
        });
    }

    // IRow
    HRESULT get_HasOID(VARIANT_BOOL* has) override {
        if (!has) return E_POINTER;
        *has = VARIANT_TRUE;
        return S_OK;
    }
    HRESULT get_OID(LONGLONG* oid) override {
        if (!oid) return E_POINTER;
        *oid = m_feature->GetFID();
        // A fresh buffer and a deleted row have no id; the caller then receives OGRNullFID
        // together with S_FALSE.
        return m_feature->GetFID() == OGRNullFID ? S_FALSE : S_OK;
    }
    HRESULT get_Table(ITable** table) override {
        if (!table) return E_POINTER;
        // Makes a new table object over the same layer on each call, so two results are not the
        // same COM object.
        return Guard([&] { *table = MakeTable(m_layer).Detach(); return S_OK; });
    }
    HRESULT Store() override {
        return Guard([&]() -> HRESULT {
            std::lock_guard<std::recursive_mutex> lock(m_layer->mutex);
            if (!m_layer->Writable()) return E_ACCESSDENIED;
            QuietOgrErrors quiet;
            if (HRESULT fits = CheckDbaseWidths(*m_layer, *m_feature); FAILED(fits)) return fits;
            // No id means the row is not in the store yet. CreateFeature puts the new id into the
            // feature where the driver reports one, so a second Store then updates that row
            // instead of inserting it again.
            if (m_feature->GetFID() == OGRNullFID)
                return Written(*m_layer, OgrWrite(*m_layer, [&] { return m_layer->layer->CreateFeature(m_feature.get()); }),
                               false);
            return Written(*m_layer, OgrWrite(*m_layer, [&] { return m_layer->layer->SetFeature(m_feature.get()); }), false);
        });
    }
    HRESULT Delete() override {
        return Guard([&]() -> HRESULT {
            std::lock_guard<std::recursive_mutex> lock(m_layer->mutex);
            if (!m_layer->Writable()) return E_ACCESSDENIED;
            if (m_feature->GetFID() == OGRNullFID) return E_FAIL;
            QuietOgrErrors quiet;
            HRESULT hr = FromOgr(m_layer->layer->DeleteFeature(m_feature->GetFID()));
            // Without its id the object counts as unsaved: a second Delete fails, and a Store
            // would insert the values as a new row.
            if (SUCCEEDED(hr)) m_feature->SetFID(OGRNullFID);
            return Written(*m_layer, hr, false);
        });
    }

    // IFeature, IFeatureBuffer
    HRESULT get_ShapeCopy(IGeometry** shape) override { return get_Shape(shape); }
    HRESULT get_Shape(IGeometry** shape) override {
        if (!shape) return E_POINTER;
        *shape = nullptr;
        return Guard([&]() -> HRESULT {
            std::lock_guard<std::recursive_mutex> lock(m_layer->mutex);
            const OGRGeometry* geometry = m_feature->GetGeometryRef();
            // A row without geometry is not an error: the result is S_FALSE and the pointer stays
            // null.
            if (!geometry) return S_FALSE;
            *shape = WrapGeometry(geometry, LayerShapeType(*m_layer), LayerSr(*m_layer).Get()).Detach();
            return *shape ? S_OK : S_FALSE;
        });
    }
    HRESULT putref_Shape(IGeometry* shape) override {
        return Guard([&] {
            // Goes through a VARIANT so that the type checks in WriteValue hold for this way in as
            // well.
            VariantHolder value(static_cast<IUnknown*>(shape));
            // A cleared holder is VT_EMPTY, which WriteValue takes as the request to remove the
            // geometry.
            if (!shape) value.Clear();
            std::lock_guard<std::recursive_mutex> lock(m_layer->mutex);
            return WriteValue(*m_layer, *m_feature, 1, value);
        });
    }
    HRESULT get_Extent(IEnvelope** extent) override {
        if (!extent) return E_POINTER;
        *extent = nullptr;
        ComPtr<IGeometry> shape;
        HRESULT hr = get_Shape(&shape);
        // Compared with S_OK and not tested by FAILED: S_FALSE comes with a null shape, which the
        // next line would call into.
        if (hr != S_OK) return hr;
        return shape->get_Envelope(extent);
    }

protected:
    void* FindInterface(REFIID riid) override {
        // Row inherits IRowBuffer and IRow by more than one path, so a direct cast would be
        // ambiguous. Going through IFeature picks one path, and NextRow uses the same one.
        if (riid == uuidof<IRowBuffer>()) return As<IRowBuffer, IFeature>();
        if (riid == uuidof<IRow>()) return As<IRow, IFeature>();
        // A row of a plain table refuses the feature interfaces, so a client can ask by
        // QueryInterface whether the row can have a shape.
        if ((riid == uuidof<IFeature>() || riid == uuidof<IFeatureBuffer>() || riid == uuidof<IFeatureValues>()) &&
            !m_layer->IsFeatureClass())
            return nullptr;
        return Object::FindInterface(riid);
    }

private:
    LayerPtr m_layer;
    std::unique_ptr<OGRFeature> m_feature;
};

ComPtr<Row> MakeRow(const LayerPtr& layer, std::unique_ptr<OGRFeature> feature) {
    // Attach takes over the reference that creation left. Adding another here would leave the row
    // with one that no one releases.
    return ComPtr<Row>::Attach(new Row(layer, std::move(feature)));
}

// Gives null for an object of another implementation, even if it offers the same interfaces, since
// its feature cannot be reached. Methods that accept rows from clients turn that into
// E_INVALIDARG. The pointer is borrowed; no reference is added.
Row* RowOf(IUnknown* object) { return dynamic_cast<Row*>(object); }

// ---- cursors -----------------------------------------------------------------------------
enum class CursorMode { Search, Update, Insert };

// The rows a filter selects: their ids, or copies of them when the layer has no random reads.
struct Selection {
    // Filled in both modes, so its size is the number of rows. When copies is used the two run in
    // parallel: copies[i] is the row with ids[i], and sorting one alone would break the pairing.
    std::vector<GIntBig> ids;
    std::vector<std::unique_ptr<OGRFeature>> copies;
    bool byCopy = false;
};

// The where clause as OGR's filter reads it: the object-id field, which is no OGR field,
// is named FID there. Only identifier tokens outside quotes are looked at; the text is
// otherwise passed on as the caller wrote it.
std::string WhereForOgr(const LayerHandle& layer, const std::string& where) {
    const std::string oid = detail::ToUtf8(layer.oidName);
    // If the table has a real attribute with the object-id name, that attribute wins and the
    // clause stays as it is.
    if (oid.empty() || layer.layer->GetLayerDefn()->GetFieldIndex(oid.c_str()) >= 0) return where;
    // Compares without regard to ASCII case. The casts are needed because toupper is undefined for
    // negative values, and bytes of UTF-8 text above 127 are negative where char is signed.
    auto sameName = [&](const std::string& token) {
        if (token.size() != oid.size()) return false;
        for (size_t i = 0; i < token.size(); ++i)
            if (std::toupper(static_cast<unsigned char>(token[i])) != std::toupper(static_cast<unsigned char>(oid[i]))) return false;
        return true;
    };
    auto isStart = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; };
    auto isPart = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    std::string out;
    out.reserve(where.size());
    for (size_t at = 0; at < where.size();) {
        const char c = where[at];
        if (c == '\'' || c == '"') {
            size_t end = at + 1;
            while (end < where.size()) {
                if (where[end] == c) {
                    // A doubled quote stands for one quote inside the text: 'it''s' is a single
                    // literal, and the scan must not stop in its middle.
                    if (end + 1 < where.size() && where[end + 1] == c) { end += 2; continue; }
                    break;
                }
                ++end;
            }
            // If the closing quote is missing, end stands at the end of the clause; substr cuts
            // the length to fit and the loop finishes. OGR then gets the clause as written.
            std::string quoted = where.substr(at, end + 1 - at);
            // Double quotes enclose names, single quotes enclose data. With an object id called
            // OBJECTID, "OBJECTID" = 5 AND NAME = 'OBJECTID' becomes FID = 5 AND NAME =
            // 'OBJECTID'.
            if (c == '"' && quoted.size() >= 2 && sameName(quoted.substr(1, quoted.size() - 2))) quoted = "FID";
            out += quoted;
            at = end + 1;
        } else if (isStart(c) && (at == 0 || !isPart(where[at - 1]))) {
            size_t end = at;
            while (end < where.size() && isPart(where[end])) ++end;
            // Whole identifiers are compared, never parts of them: with an object id called OID,
            // the name OID_OLD is left alone. In 2OID the letters follow a digit, so they do not
            // start a token and are copied one by one.
            std::string token = where.substr(at, end - at);
            out += sameName(token) ? std::string("FID") : token;
            at = end;
        } else {
            out += c;
            ++at;
        }
    }
    return out;
}

HRESULT Collect(LayerHandle& layer, const FilterParts& filter, Selection& selection) {
    // The lock covers the whole pass, because the filter and the read position are the layer's and
    // any other read would disturb them.
    std::lock_guard<std::recursive_mutex> lock(layer.mutex);
    QuietOgrErrors quiet;
    CPLErrorReset();  // an error left from earlier work is not this filter's
    // Without random reads a row cannot be fetched again by its id, so the features themselves are
    // kept. That holds the whole selection in memory for as long as the cursor lives.
    selection.byCopy = !layer.layer->TestCapability(OLCRandomRead);
    // Declared after the lock and so destroyed before it: the filter is gone before another thread
    // can get at the layer.
    FilterReset reset{layer.layer};
    if (!filter.where.empty() && layer.layer->SetAttributeFilter(WhereForOgr(layer, filter.where).c_str()) != OGRERR_NONE)
        return E_INVALIDARG;  // OGR cannot parse it, or it names a field the table lacks
    std::set<GIntBig> wanted(filter.ids.begin(), filter.ids.end());
    // An earlier pass may have stopped anywhere, so reading starts again at the first row.
    layer.layer->ResetReading();
    while (OGRFeature* raw = layer.layer->GetNextFeature()) {
        // GetNextFeature hands over ownership; wrapping the pointer at once frees rows that are
        // skipped below.
        std::unique_ptr<OGRFeature> feature(raw);
        // The where clause and the id list both apply, so a row must pass each. hasIds with an
        // empty list selects no rows, which is not the same as having no list.
        if (filter.hasIds && !wanted.count(feature->GetFID())) continue;
        selection.ids.push_back(feature->GetFID());
        if (selection.byCopy) selection.copies.push_back(std::move(feature));
    }
    // GetNextFeature returns null at the end of the layer and on an error alike; only the recorded
    // error tells them apart. Rows gathered before the failure are not reported as a result.
    if (CPLGetLastErrorType() >= CE_Failure) {
        // With a where clause the failure may be the clause's; without one a feature could
        // not be read, and a short list of them is no answer.
        const HRESULT hr = filter.where.empty() ? STG_E_READFAULT : E_INVALIDARG;
        const std::string text = std::string("Cannot read ") + layer.layer->GetName() + ": " + CPLGetLastErrorMsg();
        dalk::com::SetErrorInfoText(CLSID_Fields, L"Table", detail::FromUtf8(text).c_str());
        return hr;
    }
    return S_OK;
}

class Cursor final : public Object<ICursor, IFeatureCursor> {
public:
    // The selection is complete when it gets here; m_next then walks it once, forward only.
    Cursor(LayerPtr layer, CursorMode mode, Selection selection)
        : m_layer(std::move(layer)), m_mode(mode), m_selection(std::move(selection)) {}
    // Rows written and never flushed still reach the file when the cursor goes.
    ~Cursor() override {
        if (m_mode == CursorMode::Search || !m_layer || !m_layer->dataset) return;
        try {
            std::lock_guard<std::recursive_mutex> lock(m_layer->mutex);
            QuietOgrErrors quiet;
            // No caller is left to receive a failure, so the result is dropped. A client that
            // needs to know whether its rows reached the file must call Flush.
            WriteBackTable(*m_layer->dataset);
        } catch (...) {
        }
    }

    HRESULT FindField(BSTR name, LONG* index) override {
        if (!index) return E_POINTER;
        return Guard([&] {
            std::lock_guard<std::recursive_mutex> lock(m_layer->mutex);
            return LayerFields(*m_layer)->FindField(name, index);
        });
    }
    HRESULT get_Fields(IFields** fields) override {
        if (!fields) return E_POINTER;
        return Guard([&] {
            std::lock_guard<std::recursive_mutex> lock(m_layer->mutex);
            *fields = LayerFields(*m_layer).As<IFields>().Detach();
            return S_OK;
        });
    }
    HRESULT NextRow(IRow** row) override {
        if (!row) return E_POINTER;
        *row = nullptr;
        // An insert cursor opens with an empty selection, so reading from it is an error and not
        // an immediate end.
        if (m_mode == CursorMode::Insert) return E_FAIL;
        return Guard([&]() -> HRESULT {
            std::lock_guard<std::recursive_mutex> lock(m_layer->mutex);
            QuietOgrErrors quiet;
            while (m_next < m_selection.ids.size()) {
                // Moves on before the read, so a row that cannot be read is reported once and the
                // next call continues after it.
                const size_t at = m_next++;
                std::unique_ptr<OGRFeature> feature;
                // Needed to judge a null feature below: with an error recorded the read failed,
                // without one the row is simply gone.
                CPLErrorReset();
                // Moved out and not copied: each position is visited once, and the cursor then no
                // longer holds the row.
                if (m_selection.byCopy) feature = std::move(m_selection.copies[at]);
                else feature.reset(m_layer->layer->GetFeature(m_selection.ids[at]));
                if (!feature && CPLGetLastErrorType() >= CE_Failure) {
                    const std::string text = std::string("Cannot read ") + m_layer->layer->GetName() + ": " +
                                             CPLGetLastErrorMsg();
                    dalk::com::SetErrorInfoText(CLSID_Fields, L"Table", detail::FromUtf8(text).c_str());
                    return STG_E_READFAULT;
                }
                if (!feature) continue;  // deleted since the cursor opened
                // The cursor keeps a reference of its own for DeleteRow to act on; the caller gets
                // a second one.
                m_current = MakeRow(m_layer, std::move(feature));
                *row = static_cast<IRow*>(static_cast<IFeature*>(ComPtr<Row>(m_current).Detach()));
                return S_OK;
            }
            // Past the end there is no current row, so DeleteRow fails instead of removing the
            // last one again.
            m_current = nullptr;
            return S_FALSE;
        });
    }
    HRESULT UpdateRow(IRow* row) override {
        if (!row) return E_POINTER;
        if (m_mode != CursorMode::Update) return E_FAIL;
        Row* ours = RowOf(row);
        // The row must share this cursor's layer object. One from another layer would carry an id
        // that means a different row here.
        if (!ours || ours->Layer() != m_layer) return E_INVALIDARG;
        return Guard([&]() -> HRESULT {
            std::lock_guard<std::recursive_mutex> lock(m_layer->mutex);
            if (!m_layer->Writable()) return E_ACCESSDENIED;
            // SetFeature finds the row by its id, which a buffer or a deleted row does not have.
            if (ours->Feature().GetFID() == OGRNullFID) return E_INVALIDARG;
            QuietOgrErrors quiet;
            if (HRESULT fits = CheckDbaseWidths(*m_layer, ours->Feature()); FAILED(fits)) return fits;
            // The true marks the write as buffered: updating a thousand rows of a staged table
            // leaves it pending and does not copy the file a thousand times.
            return Written(*m_layer, OgrWrite(*m_layer, [&] { return m_layer->layer->SetFeature(&ours->Feature()); }), true);
        });
    }
    HRESULT DeleteRow() override {
        if (m_mode != CursorMode::Update) return E_FAIL;
        if (!m_current) return E_FAIL;
        // Deletes through the row object, which then loses its id. A client holding the same row
        // sees it as unsaved, and a second DeleteRow on it fails. Unlike UpdateRow, this writes a
        // staged table back at once.
        return m_current->Delete();
    }
    HRESULT InsertRow(IRowBuffer* buffer, VARIANT* oid) override {
        if (!buffer) return E_POINTER;
        if (oid) VariantInit(oid);
        if (m_mode != CursorMode::Insert) return E_FAIL;
        Row* ours = RowOf(buffer);
        if (!ours) return E_INVALIDARG;
        return Guard([&]() -> HRESULT {
            std::lock_guard<std::recursive_mutex> lock(m_layer->mutex);
            if (!m_layer->Writable()) return E_ACCESSDENIED;
            QuietOgrErrors quiet;
            // Inserts a copy, so the buffer keeps its values, gains no id, and can be filled again
            // for the next row.
            std::unique_ptr<OGRFeature> copy(OGRFeature::CreateFeature(m_layer->layer->GetLayerDefn()));
            // SetFrom matches fields by name, and TRUE lets it go on when the source has fields
            // that this layer lacks. A buffer from another table can therefore be inserted here.
            copy->SetFrom(&ours->Feature(), TRUE);
            // With no id set, the driver gives the row a fresh one; an id from the source could
            // name a row that already exists.
            copy->SetFID(OGRNullFID);
            HRESULT hr = CheckDbaseWidths(*m_layer, *copy);
            if (FAILED(hr)) return hr;
            hr = Written(*m_layer, OgrWrite(*m_layer, [&] { return m_layer->layer->CreateFeature(copy.get()); }), true);
            if (FAILED(hr)) return hr;
            // CSV appends without telling the id; its ids are the 1-based row numbers.
            GIntBig fid = copy->GetFID();
            // Counted after the insert: if the file had 4 rows, the count is now 5, which is the
            // new row's id. TRUE asks for the count even if the driver has to read the whole file
            // for it.
            if (fid == OGRNullFID && m_layer->kind == StoreKind::TextFile) fid = m_layer->layer->GetFeatureCount(TRUE);
            if (oid) PutOid(fid, oid);
            return S_OK;
        });
    }
    HRESULT Flush() override {
        return Guard([&] {
            std::lock_guard<std::recursive_mutex> lock(m_layer->mutex);
            // A search cursor has written nothing, so flushing it succeeds without touching the
            // store.
            if (m_mode == CursorMode::Search || !m_layer->Writable()) return S_OK;
            QuietOgrErrors quiet;
            // The driver has to finish its own output first. For a staged table that output is the
            // copy in memory, which the next step takes to the file.
            HRESULT hr = OgrWrite(*m_layer, [&] { return m_layer->layer->SyncToDisk(); });
            if (SUCCEEDED(hr) && m_layer->dataset) hr = WriteBackTable(*m_layer->dataset);
            return hr;
        });
    }

    HRESULT NextFeature(IFeature** feature) override {
        if (!feature) return E_POINTER;
        *feature = nullptr;
        if (!m_layer->IsFeatureClass()) return E_NOINTERFACE;
        ComPtr<IRow> row;
        HRESULT hr = NextRow(&row);
        // At the end NextRow gives S_FALSE and a null row, so only S_OK may go on to the cast
        // below.
        if (hr != S_OK) return hr;
        *feature = static_cast<IFeature*>(RowOf(row.Get()));
        (*feature)->AddRef();
        return S_OK;
    }
    HRESULT UpdateFeature(IFeature* feature) override { return UpdateRow(feature); }
    HRESULT DeleteFeature() override { return DeleteRow(); }
    HRESULT InsertFeature(IFeatureBuffer* buffer, VARIANT* oid) override { return InsertRow(buffer, oid); }

protected:
    void* FindInterface(REFIID riid) override {
        // The cursor of a plain table does not offer the feature interface, in line with Row and
        // Table.
        if (riid == uuidof<IFeatureCursor>() && !m_layer->IsFeatureClass()) return nullptr;
        return Object::FindInterface(riid);
    }

private:
    LayerPtr m_layer;
    CursorMode m_mode;
    Selection m_selection;
    size_t m_next = 0;
    ComPtr<Row> m_current;
};

template <class I>
HRESULT OpenCursor(const LayerPtr& layer, CursorMode mode, IQueryFilter* filter, I** cursor) {
    if (!cursor) return E_POINTER;
    *cursor = nullptr;
    return Guard([&]() -> HRESULT {
        // Write cursors are refused when they are opened, so a client learns of a read-only table
        // before it prepares rows.
        if (mode != CursorMode::Search && !layer->Writable()) return E_ACCESSDENIED;
        Selection selection;
        // An insert cursor visits no rows, so no filter is read and the selection stays empty.
        if (mode != CursorMode::Insert) {
            FilterParts parts;
            HRESULT hr = ReadFilter(filter, parts);
            if (FAILED(hr)) return hr;
            hr = Collect(*layer, parts, selection);
            if (FAILED(hr)) return hr;
        }
        ComPtr<Cursor> made = ComPtr<Cursor>::Attach(new Cursor(layer, mode, std::move(selection)));
        // QueryInterface and not a cast: a feature cursor asked of a plain table is refused by
        // FindInterface. The ComPtr then drops the only reference and the cursor goes.
        return made->QueryInterface(uuidof<I>(), reinterpret_cast<void**>(cursor));
    });
}

// ---- selection set -----------------------------------------------------------------------
class SelectionSet final : public Object<ISelectionSet> {
public:
    // Holds ids and no rows, so an id may outlive its row; Search then just does not find it. The
    // std::set keeps the ids unique and ascending, which the intersection in Search depends on.
    SelectionSet(LayerPtr layer, std::set<LONGLONG> ids) : m_layer(std::move(layer)), m_ids(std::move(ids)) {}

    HRESULT get_Target(ITable** table) override {
        if (!table) return E_POINTER;
        return Guard([&] { *table = MakeTable(m_layer).Detach(); return S_OK; });
    }
    HRESULT get_IDs(IFIDSet** ids) override {
        if (!ids) return E_POINTER;
        return Guard([&] {
            ComPtr<IFIDSet> set = CreateFIDSet();
            for (LONGLONG id : m_ids) set->Add(id);
            *ids = set.Detach();
            return S_OK;
        });
    }
    HRESULT AddList(LONG count, const LONGLONG* ids) override {
        if (count < 0) return E_INVALIDARG;
        if (count > 0 && !ids) return E_POINTER;
        // Ids already in the set are ignored, and a count of 0 with a null pointer adds nothing.
        return Guard([&] { m_ids.insert(ids, ids + count); return S_OK; });
    }
    HRESULT get_Count(LONGLONG* count) override {
        if (!count) return E_POINTER;
        *count = static_cast<LONGLONG>(m_ids.size());
        return S_OK;
    }
    HRESULT Add(LONGLONG id) override { return Guard([&] { m_ids.insert(id); return S_OK; }); }
    HRESULT RemoveList(LONG count, const LONGLONG* ids) override {
        if (count < 0) return E_INVALIDARG;
        if (count > 0 && !ids) return E_POINTER;
        // An id that is not in the set is passed over without an error.
        for (LONG i = 0; i < count; ++i) m_ids.erase(ids[i]);
        return S_OK;
    }
    HRESULT Search(IQueryFilter* filter, VARIANT_BOOL, ICursor** cursor) override {
        if (!cursor) return E_POINTER;
        *cursor = nullptr;
        return Guard([&]() -> HRESULT {
            FilterParts parts;
            HRESULT hr = ReadFilter(filter, parts);
            if (FAILED(hr)) return hr;
            std::vector<LONGLONG> ids(m_ids.begin(), m_ids.end());
            if (parts.hasIds) {
                std::vector<LONGLONG> both;
                // set_intersection needs both lists ascending. The set's ids already are; the
                // filter's may come in any order. A set of 1, 3, 5 with filter ids 5, 4, 3 gives
                // 3, 5.
                std::sort(parts.ids.begin(), parts.ids.end());
                std::set_intersection(ids.begin(), ids.end(), parts.ids.begin(), parts.ids.end(), std::back_inserter(both));
                ids.swap(both);
            }
            // Set even if the list came out empty; otherwise an empty selection would search the
            // whole table.
            parts.hasIds = true;
            parts.ids = std::move(ids);
            Selection selection;
            hr = Collect(*m_layer, parts, selection);
            if (FAILED(hr)) return hr;
            // Collect visits the layer in its own order; a selection answers in id order.
            if (!selection.byCopy) std::sort(selection.ids.begin(), selection.ids.end());
            ComPtr<Cursor> made = ComPtr<Cursor>::Attach(new Cursor(m_layer, CursorMode::Search, std::move(selection)));
            return made->QueryInterface(uuidof<ICursor>(), reinterpret_cast<void**>(cursor));
        });
    }

private:
    LayerPtr m_layer;
    std::set<LONGLONG> m_ids;
};

// ---- table and feature class ---------------------------------------------------------------
class Table final : public Object<ITable, IFeatureClass, IDataset, IGeoDataset, ISchemaLock> {
public:
    // Several table objects may stand for one layer. Fields, rows and names are read from that
    // shared layer at each call, so a change made through one shows in the others.
    explicit Table(LayerPtr layer) : m_layer(std::move(layer)) {}
    const LayerPtr& Layer() const { return m_layer; }

    // shared by ITable and IFeatureClass
    HRESULT FindField(BSTR name, LONG* index) override {
        if (!index) return E_POINTER;
        return Guard([&] {
            std::lock_guard<std::recursive_mutex> lock(m_layer->mutex);
            return LayerFields(*m_layer)->FindField(name, index);
        });
    }
    HRESULT get_Fields(IFields** fields) override {
        if (!fields) return E_POINTER;
        return Guard([&] {
            std::lock_guard<std::recursive_mutex> lock(m_layer->mutex);
            *fields = LayerFields(*m_layer).As<IFields>().Detach();
            return S_OK;
        });
    }
    // ISchemaLock: the layer's mutex already serialises schema changes; the lock is kept
    // for the callers that ask.
    HRESULT ChangeSchemaLock(LONG type) override {
        if (type != 1 && type != 2) return E_INVALIDARG;
        m_schemaLock = type;
        return S_OK;
    }

    HRESULT AddField(IField* field) override {
        if (!field) return E_POINTER;
        return Guard([&]() -> HRESULT {
            std::lock_guard<std::recursive_mutex> lock(m_layer->mutex);
            if (!m_layer->Writable() || !m_layer->layer->TestCapability(OLCCreateField)) return E_ACCESSDENIED;
            FieldData data = ReadField(field);
            if (data.name.empty() || !IsKnownFieldType(data.type)) return E_INVALIDARG;
            // Looked up among the host's fields, so the names of the object id and the shape count
            // as taken too. The value stays negative if the name is not found.
            LONG existing = -1;
            BSTR name = SysAllocStringLen(data.name.data(), static_cast<UINT>(data.name.size()));
            LayerFields(*m_layer)->FindField(name, &existing);
            SysFreeString(name);
            if (existing >= 0) return E_INVALIDARG;
            std::unique_ptr<OGRFieldDefn> defn = OgrFieldOf(data, m_layer->kind);
            if (!defn) return E_INVALIDARG;  // a second object id or shape
            QuietOgrErrors quiet;
            // TRUE allows the driver to approximate, for example by shortening a name to what its
            // format can hold, so the field created may differ from the one asked for.
            return Written(*m_layer, FromOgr(m_layer->layer->CreateField(defn.get(), TRUE)), false);
        });
    }
    HRESULT DeleteField(IField* field) override {
        if (!field) return E_POINTER;
        return Guard([&]() -> HRESULT {
            std::lock_guard<std::recursive_mutex> lock(m_layer->mutex);
            if (!m_layer->Writable() || !m_layer->layer->TestCapability(OLCDeleteField)) return E_ACCESSDENIED;
            FieldData data = ReadField(field);
            LONG position = -1;
            BSTR name = SysAllocStringLen(data.name.data(), static_cast<UINT>(data.name.size()));
            LayerFields(*m_layer)->FindField(name, &position);
            SysFreeString(name);
            if (position < m_layer->FirstAttribute()) return E_INVALIDARG;  // unknown, object id or shape
            QuietOgrErrors quiet;
            // OGR counts attributes only, so the positions of the object id and the shape are
            // taken off.
            return Written(*m_layer, FromOgr(m_layer->layer->DeleteField(position - m_layer->FirstAttribute())), false);
        });
    }
    HRESULT get_HasOID(VARIANT_BOOL* has) override {
        if (!has) return E_POINTER;
        *has = VARIANT_TRUE;
        return S_OK;
    }
    HRESULT get_OIDFieldName(BSTR* name) override { return ReturnBstr(m_layer->oidName, name); }

    // ITable
    HRESULT GetRow(LONGLONG oid, IRow** row) override { return FetchAs(oid, row); }
    HRESULT CreateRowBuffer(IRowBuffer** buffer) override { return NewBufferAs(buffer); }
    // Copies the buffer's set values into each row the filter selects; a value left unset or null
    // in the buffer leaves the row's own value alone. The rows are collected before the first
    // write, so a change that makes a row stop matching the filter cannot alter which rows are
    // visited.
    HRESULT UpdateSearchedRows(IQueryFilter* filter, IRowBuffer* buffer) override {
        if (!buffer) return E_POINTER;
        Row* source = RowOf(buffer);
        if (!source) return E_INVALIDARG;
        return Guard([&]() -> HRESULT {
            std::lock_guard<std::recursive_mutex> lock(m_layer->mutex);
            if (!m_layer->Writable()) return E_ACCESSDENIED;
            FilterParts parts;
            HRESULT hr = ReadFilter(filter, parts);
            if (FAILED(hr)) return hr;
            Selection selection;
            hr = Collect(*m_layer, parts, selection);
            if (FAILED(hr)) return hr;
            QuietOgrErrors quiet;
            OGRFeature& values = source->Feature();
            for (size_t at = 0; at < selection.ids.size(); ++at) {
                // Both branches give target sole ownership: release takes the copy out of the
                // selection, and GetFeature returns a new feature.
                std::unique_ptr<OGRFeature> target(selection.byCopy ? selection.copies[at].release()
                                                                    : m_layer->layer->GetFeature(selection.ids[at]));
                if (!target) continue;
                // Fields are paired by position, not by name, so a buffer made by this same table
                // lines up exactly.
                for (int i = 0; i < values.GetFieldCount() && i < target->GetFieldCount(); ++i)
                    if (values.IsFieldSetAndNotNull(i)) target->SetField(i, values.GetRawFieldRef(i));
                if (values.GetGeometryRef()) target->SetGeometry(values.GetGeometryRef());
                if (FAILED(hr = CheckDbaseWidths(*m_layer, *target))) return hr;
                hr = Written(*m_layer, OgrWrite(*m_layer, [&] { return m_layer->layer->SetFeature(target.get()); }), true);
                if (FAILED(hr)) return hr;
            }
            // The loop's writes were buffered, so a staged table is copied to its file once for
            // all rows.
            return m_layer->dataset ? WriteBackTable(*m_layer->dataset) : S_OK;
        });
    }
    HRESULT RowCount(IQueryFilter* filter, LONGLONG* count) override {
        if (!count) return E_POINTER;
        *count = 0;
        return Guard([&]() -> HRESULT {
            FilterParts parts;
            HRESULT hr = ReadFilter(filter, parts);
            if (FAILED(hr)) return hr;
            std::lock_guard<std::recursive_mutex> lock(m_layer->mutex);
            // OGR's filter is set from the where clause alone, so with an id list the matching
            // rows are gathered and counted. Without one OGR counts by itself, which drivers can
            // often do without reading each row.
            if (parts.hasIds) {
                Selection selection;
                hr = Collect(*m_layer, parts, selection);
                *count = static_cast<LONGLONG>(selection.ids.size());
                return hr;
            }
            QuietOgrErrors quiet;
            FilterReset reset{m_layer->layer};
            if (!parts.where.empty() &&
                m_layer->layer->SetAttributeFilter(WhereForOgr(*m_layer, parts.where).c_str()) != OGRERR_NONE)
                return E_INVALIDARG;
            *count = m_layer->layer->GetFeatureCount(TRUE);
            // OGR gives a negative number if it cannot tell the count.
            return *count < 0 ? E_FAIL : S_OK;
        });
    }
    HRESULT Search(IQueryFilter* filter, VARIANT_BOOL, ICursor** cursor) override {
        // The type of the cursor pointer decides which interface OpenCursor asks for, so the
        // ICursor and IFeatureCursor overloads share one path.
        return OpenCursor(m_layer, CursorMode::Search, filter, cursor);
    }
    HRESULT Update(IQueryFilter* filter, VARIANT_BOOL, ICursor** cursor) override {
        return OpenCursor(m_layer, CursorMode::Update, filter, cursor);
    }
    HRESULT Insert(VARIANT_BOOL, ICursor** cursor) override {
        return OpenCursor(m_layer, CursorMode::Insert, nullptr, cursor);
    }
    HRESULT Select(IQueryFilter* filter, LONG, LONG option, IWorkspace*, ISelectionSet** selection) override {
        if (!selection) return E_POINTER;
        *selection = nullptr;
        return Guard([&]() -> HRESULT {
            // Decided before the filter is read, so a filter that cannot be used does not matter
            // here. Each other option value selects all matching rows.
            if (option == kSelectionOptionEmpty) {
                *selection = new SelectionSet(m_layer, std::set<LONGLONG>());
                return S_OK;
            }
            FilterParts parts;
            HRESULT hr = ReadFilter(filter, parts);
            if (FAILED(hr)) return hr;
            Selection found;
            hr = Collect(*m_layer, parts, found);
            if (FAILED(hr)) return hr;
            // A snapshot: rows that come to match later do not join the set.
            std::set<LONGLONG> ids(found.ids.begin(), found.ids.end());
            *selection = new SelectionSet(m_layer, std::move(ids));
            return S_OK;
        });
    }

    // IFeatureClass
    HRESULT get_ShapeType(LONG* type) override {
        if (!type) return E_POINTER;
        *type = LayerShapeType(*m_layer);
        return S_OK;
    }
    HRESULT get_ShapeFieldName(BSTR* name) override { return ReturnBstr(m_layer->shapeName, name); }
    HRESULT get_AreaField(IField** field) override { return detail::ReturnInterface<IField>(nullptr, field); }
    HRESULT get_LengthField(IField** field) override { return detail::ReturnInterface<IField>(nullptr, field); }
    HRESULT GetFeature(LONGLONG oid, IFeature** feature) override { return FetchAs(oid, feature); }
    HRESULT CreateFeatureBuffer(IFeatureBuffer** buffer) override { return NewBufferAs(buffer); }
    HRESULT FeatureCount(IQueryFilter* filter, LONGLONG* count) override { return RowCount(filter, count); }
    HRESULT Search(IQueryFilter* filter, VARIANT_BOOL, IFeatureCursor** cursor) override {
        return OpenCursor(m_layer, CursorMode::Search, filter, cursor);
    }
    HRESULT Update(IQueryFilter* filter, VARIANT_BOOL, IFeatureCursor** cursor) override {
        return OpenCursor(m_layer, CursorMode::Update, filter, cursor);
    }
    HRESULT Insert(VARIANT_BOOL, IFeatureCursor** cursor) override {
        return OpenCursor(m_layer, CursorMode::Insert, nullptr, cursor);
    }

    // IDataset
    HRESULT get_Name(BSTR* name) override { return ReturnBstr(m_layer->name, name); }
    HRESULT get_FullName(IUnknown** name) override { return detail::ReturnInterface<IUnknown>(nullptr, name); }
    HRESULT get_BrowseName(BSTR* name) override { return ReturnBstr(m_layer->name, name); }
    HRESULT put_BrowseName(BSTR) override { return E_NOTIMPL; }
    HRESULT get_Type(LONG* type) override {
        if (!type) return E_POINTER;
        *type = m_layer->IsFeatureClass() ? 5 : 10;
        return S_OK;
    }
    HRESULT get_Category(BSTR* category) override {
        // Asked in this order because the last test covers what is left: a layer that is neither
        // in memory nor a text file is named by whether it has shapes.
        const wchar_t* text = m_layer->kind == StoreKind::Memory ? L"In-memory Table"
                            : m_layer->kind == StoreKind::TextFile ? L"Text File"
                            : m_layer->IsFeatureClass() ? L"Shapefile" : L"dBASE Table";
        return ReturnBstr(text, category);
    }
    HRESULT get_Subsets(IUnknown** subsets) override { return detail::ReturnInterface<IUnknown>(nullptr, subsets); }
    HRESULT get_Workspace(IWorkspace** workspace) override {
        return detail::ReturnInterface(m_layer->workspace.Get(), workspace);
    }
    // Tables are not deleted through the host: rows and cursors may still hold the layer.
    HRESULT Delete() override { return E_NOTIMPL; }

    // IGeoDataset
    HRESULT get_SpatialReference(ISpatialReference** sr) override {
        if (!sr) return E_POINTER;
        return Guard([&] {
            std::lock_guard<std::recursive_mutex> lock(m_layer->mutex);
            *sr = LayerSr(*m_layer).Detach();
            return S_OK;
        });
    }
    HRESULT get_Extent(IEnvelope** extent) override {
        if (!extent) return E_POINTER;
        *extent = nullptr;
        return Guard([&]() -> HRESULT {
            std::lock_guard<std::recursive_mutex> lock(m_layer->mutex);
            QuietOgrErrors quiet;
            OGREnvelope e;
            ComPtr<ISpatialReference> sr = LayerSr(*m_layer);
            ComPtr<IEnvelope> out = CreateEnvelope(0, 0, 0, 0, sr.Get());
            // TRUE lets the driver scan the rows if it has no stored extent. Where there is none
            // to give, as in a layer with no shapes, the caller gets an empty envelope and S_OK,
            // not an error.
            if (!m_layer->IsFeatureClass() || m_layer->layer->GetExtent(&e, TRUE) != OGRERR_NONE) out->SetEmpty();
            else out->PutCoords(e.MinX, e.MinY, e.MaxX, e.MaxY);
            *extent = out.Detach();
            return S_OK;
        });
    }

protected:
    void* FindInterface(REFIID riid) override {
        // A plain table does not offer the feature-class interfaces, which is how a client tells
        // the two apart.
        if ((riid == uuidof<IFeatureClass>() || riid == uuidof<IGeoDataset>()) && !m_layer->IsFeatureClass())
            return nullptr;
        return Object::FindInterface(riid);
    }

private:
    // One row or buffer seen through the table face (IRow, IRowBuffer) or the feature-class
    // face (IFeature, IFeatureBuffer) that the caller asked by.
    // The table interfaces are reached through IFeature, which derives from them.
    template <class I>
    static I* Face(Row* row) {
        // The branch has to be chosen at compile time: a direct cast from Row to IRow is ambiguous
        // and would not compile even if it never ran.
        if constexpr (std::is_same_v<I, IRow> || std::is_same_v<I, IRowBuffer>) return static_cast<IFeature*>(row);
        else return static_cast<I*>(row);
    }
    template <class I>
    HRESULT FetchAs(LONGLONG oid, I** out) {
        if (!out) return E_POINTER;
        *out = nullptr;
        return Guard([&]() -> HRESULT {
            // Row holds the one reference until Detach passes it to the caller; Face changes the
            // pointer's type and not the count.
            ComPtr<Row> found;
            HRESULT hr = Fetch(oid, found);
            if (FAILED(hr)) return hr;
            *out = Face<I>(found.Detach());
            return S_OK;
        });
    }
    template <class I>
    HRESULT NewBufferAs(I** out) {
        if (!out) return E_POINTER;
        return Guard([&] {
            *out = Face<I>(NewBuffer().Detach());
            return S_OK;
        });
    }
    HRESULT Fetch(LONGLONG oid, ComPtr<Row>& row) {
        std::lock_guard<std::recursive_mutex> lock(m_layer->mutex);
        QuietOgrErrors quiet;
        // The feature returned is ours to free. Null covers an unknown id and a failed read alike,
        // and both give E_INVALIDARG.
        std::unique_ptr<OGRFeature> feature(m_layer->layer->GetFeature(oid));
        if (!feature) return E_INVALIDARG;
        row = MakeRow(m_layer, std::move(feature));
        return S_OK;
    }
    ComPtr<Row> NewBuffer() {
        std::lock_guard<std::recursive_mutex> lock(m_layer->mutex);
        // A buffer is a Row whose feature has no id yet. That is why Store inserts it, and why
        // RowOf recognises it in InsertRow.
        return MakeRow(m_layer, std::unique_ptr<OGRFeature>(OGRFeature::CreateFeature(m_layer->layer->GetLayerDefn())));
    }

    LayerPtr m_layer;
    LONG m_schemaLock = 1;
};

}  // namespace

ComPtr<ITable> MakeTable(LayerPtr layer) {
    return ComPtr<ITable>::Attach(static_cast<ITable*>(new Table(std::move(layer))));
}

LayerPtr LayerOf(IUnknown* object) {
    if (!object) return nullptr;
    if (auto* table = dynamic_cast<Table*>(object)) return table->Layer();
    // The object may not itself be a Table and yet lead to one through QueryInterface, so it is
    // asked for ITable and tested again. A table of another implementation fails both casts and
    // gives null.
    ComPtr<ITable> asTable;
    if (SUCCEEDED(QueryTo(object, &asTable)) && asTable)
        if (auto* table = dynamic_cast<Table*>(asTable.Get())) return table->Layer();
    return nullptr;
}

OGRLayer* OgrLayerOf(IUnknown* tableOrFeatureClass) {
    // The raw pointer returned is borrowed: this local share of the layer ends with the call, so
    // the caller must keep the table alive while using it. No lock is taken here either.
    LayerPtr layer = LayerOf(tableOrFeatureClass);
    return layer ? layer->layer : nullptr;
}

}  // namespace dalk::host::table
