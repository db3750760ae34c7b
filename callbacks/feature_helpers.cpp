// Field and feature helpers shared by the feature and table callbacks (feature_helpers.h).
#include "callbacks/feature_helpers.h"

#include "callbacks/callback_frame.h"
#include "engine/symbol_host.h"
#include "engine/variant_format.h"
#include "platform/com/variant.h"
#include "platform/host/table/table_host.h"
#include "platform/host/clsids.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/conversion_log.h"
#include "platform/tolvek/path.h"
#include "platform/tolvek/string.h"

#include <limits>
#include <new>
#include <string>

namespace dalk {
namespace {

using callbacks::Create;

// Moves values between the engine's legacy form and the host's COM objects, answering with an
// HRESULT or a plain flag. The helpers lean on one another: NextSymbolFeature pulls features from
// the symbol table's cursor and lets IsUnusableShape decide whether to go on, ResolveZField uses
// IsShapeFieldName to choose the shape field, and both narrowing functions share FitsLong and this
// code. Lasting state sits in the manager passed in: the reader state with its cursor, multipoint
// count and projection, and the pending message. AttributeAsDouble and the narrowing functions
// write their output only on success.
constexpr HRESULT kDoesNotFit = static_cast<HRESULT>(0x80040959);

bool FitsLong(LONGLONG value) {
    return value <= std::numeric_limits<LONG>::max() && value >= std::numeric_limits<LONG>::min();
}

// The feature class of `name` in the folder, through a workspace factory of that class.
ComPtr<IFeatureClass> OpenInFolder(REFCLSID factoryClass, const String& folder, const String& name) {
    // Failure at any step gives an empty pointer instead of a code, because the caller takes
    // emptiness as the cue to try the next form of the name.
    ComPtr<IWorkspaceFactory> factory = Create<IWorkspaceFactory>(factoryClass);
    if (!factory) return {};
    ComPtr<IWorkspace> workspace;
    if (FAILED(factory->OpenFromFile(BString(folder.c_str()), nullptr, &workspace)) || !workspace) return {};
    ComPtr<IFeatureWorkspace> features;
    if (FAILED(workspace.As(features)) || !features) return {};
    ComPtr<IFeatureClass> featureClass;
    if (FAILED(features->OpenFeatureClass(BString(name.c_str()), &featureClass))) return {};
    return featureClass;
}

// Both awareness answers of one interface of the shape.
template <class Aware>
bool BothTrue(IUnknown* shape, HRESULT (Aware::*first)(VARIANT_BOOL*), HRESULT (Aware::*second)(VARIANT_BOOL*)) {
    ComPtr<Aware> aware;
    if (FAILED(ComPtr<IUnknown>(shape).As(aware)) || !aware) return false;
    // Both answers start false and the getters' codes are not looked at, so a getter that fails
    // without writing counts as not aware.
    VARIANT_BOOL a = VARIANT_FALSE, b = VARIANT_FALSE;
    ((*aware).*first)(&a);
    ((*aware).*second)(&b);
    return a == VARIANT_TRUE && b == VARIANT_TRUE;
}

}  // namespace

// The caller picks the answer for an empty name: ResolveZField passes true, so a symbol without a
// stored field falls to the shape, while PointOpen passes false because an empty item needs no
// change there.
bool IsShapeFieldName(const wchar_t* name, bool orEmpty) {
    const std::wstring text = name ? name : L"";
    if (text.empty()) return orEmpty;
    return symbol::EqualNoCase(text, L"Shape") || symbol::EqualNoCase(text, L"Shape.Z") ||
           symbol::EqualNoCase(text, L"Shape.M");
}

HRESULT ItemDefToField(VUCallbackManager*, BSTR name, const ItemDefinition& item, IField** field) {
    if (!field) return E_POINTER;
    *field = nullptr;
    ComPtr<IFieldEdit> edit = Create<IFieldEdit>(host::table::CLSID_Field);
    if (!edit) return E_FAIL;
    edit->put_Name(name);
    edit->put_Length(item.width);
    static constexpr LONG kHostType[] = {5, 4, 1, 3, 0, 2};  // by type code 1 to 6
    // The range test protects the table index. Code 4 reads entry 3, giving host type 3, and then
    // takes precision and scale; code 0 or 7 skips the block and leaves the type the new field
    // came with.
    if (item.typeCode >= 1 && item.typeCode <= 6) {
        edit->put_Type(kHostType[item.typeCode - 1]);
        if (item.typeCode == 4 || item.typeCode == 6) {
            edit->put_Precision(item.outputWidth);
            edit->put_Scale(item.decimals);
        }
    }
    return edit->QueryInterface(uuidof<IField>(), reinterpret_cast<void**>(field));
}

HRESULT CloneFields(IUnknown* object, IFields** fields) {
    if (!fields) return E_POINTER;
    *fields = nullptr;
    if (!object) return S_OK;
    ComPtr<IClone> clonable;
    if (FAILED(ComPtr<IUnknown>(object).As(clonable)) || !clonable) return E_NOINTERFACE;
    ComPtr<IClone> copy;
    if (HRESULT hr = clonable->Clone(&copy); FAILED(hr)) return hr;
    if (!copy) return E_FAIL;
    // The query gives the caller a reference of its own; the one held by `copy` is released on
    // return.
    return copy->QueryInterface(uuidof<IFields>(), reinterpret_cast<void**>(fields));
}

HRESULT OpenFeatureClassFromPath(BSTR path, LONG* kind, IFeatureClass** featureClass) {
    // Cleared ahead of the pointer check, so a caller that passes no class pointer still reads 0
    // here.
    if (kind) *kind = 0;
    if (!featureClass) return E_POINTER;
    *featureClass = nullptr;
    try {
        const FileSystemPath full(path ? path : L"");
        const String folder = full.GetPath(true);
        const String file = full.GetFile();
        ComPtr<IFeatureClass> found = OpenInFolder(host::table::CLSID_ShapefileWorkspaceFactory, folder, file);
        LONG foundKind = 3;
        // The kind follows the form that opened. For a file name roads the shapefile roads is
        // tried first, then roads:point and roads:arc, and the first that opens ends the search.
        if (!found) {
            foundKind = 2;
            for (const wchar_t* form : {L"%s:point", L"%s:arc"}) {
                found = OpenInFolder(host::CLSID_FileSystemWorkspaceFactory, folder,
                                     String::Formatted(form, file.c_str()));
                if (found) break;
            }
        }
        if (found) {
            if (kind) *kind = foundKind;
            *featureClass = found.Detach();
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT ResolveZField(VUCallbackManager* manager, IFeatureClass* featureClass, LONG index, BSTR* name,
                      LONG* fieldIndex) {
    if (fieldIndex) *fieldIndex = -1;
    if (!name) return E_POINTER;
    *name = nullptr;
    IVUFeatureSymbolTable* symbols = manager ? manager->FeatureSymbols() : nullptr;
    // This failure also hands back an allocated empty string, so the caller has a BSTR to free
    // after failure as well as after success.
    if (!featureClass || index < 0 || !symbols) {
        *name = SysAllocString(L"");
        return E_FAIL;
    }
    BString stored;
    symbols->GetValueFieldName(index, &stored);
    LONG found = -1;
    // The shape field's real name is asked of the class, since it need not be the "Shape" that the
    // symbol stores.
    if (IsShapeFieldName(stored.c_str(), true)) {
        BString shapeField;
        if (SUCCEEDED(featureClass->get_ShapeFieldName(&shapeField)) && shapeField.Get())
            featureClass->FindField(shapeField, &found);
    } else {
        featureClass->FindField(stored, &found);
    }
    if (fieldIndex) *fieldIndex = found < 0 ? -1 : found;
    *name = stored.Get() ? stored.Detach() : SysAllocString(L"");
    return S_OK;
}

HRESULT GetShapeZMFlags(VUCallbackManager*, LONG shapeType, IGeometry* shape, LONG* hasZ, LONG* hasM) {
    if (hasZ) *hasZ = 0;
    if (hasM) *hasM = 0;
    if (!shape) return E_FAIL;
    // The shape answers its own type's interface; the awareness interfaces come from it.
    GUID typeIid{};
    // A type without a case, or a shape that refuses the interface of its type, ends in S_OK with
    // both flags 0, so callers must read the flags and not the result.
    switch (shapeType) {
    case 1: typeIid = uuidof<IPoint>(); break;
    case 2: typeIid = uuidof<IMultipoint>(); break;
    case 13: typeIid = uuidof<ISegment>(); break;
    case 3: typeIid = uuidof<IPolyline>(); break;
    case 4: typeIid = uuidof<IPolygon>(); break;
    default: return S_OK;
    }
    ComPtr<IUnknown> ofType;
    if (FAILED(shape->QueryInterface(typeIid, ofType.AsVoid())) || !ofType) return S_OK;
    if (hasZ) *hasZ = BothTrue<IZAware>(ofType.Get(), &IZAware::get_ZAware, &IZAware::get_ZSimple) ? 1 : 0;
    if (hasM) *hasM = BothTrue<IMAware>(ofType.Get(), &IMAware::get_MAware, &IMAware::get_MSimple) ? 1 : 0;
    return S_OK;
}

// Starting from 0 with a `pointCount` of 3, two calls only raise the count to 1 and 2; the third
// sets it back to 0, drops the cursor and asks for a reopen.
void AdvanceMultipoint(FeatureReaderState& reader, LONG pointCount) {
    if (++reader.recordsSinceOpen < pointCount) return;
    reader.recordsSinceOpen = 0;
    reader.featureCursor.Reset();
    reader.cursorReopen = 1;
}

HRESULT RefreshOutputSpatialReference(VUCallbackManager* manager) {
    if (!manager) return S_OK;
    FeatureReaderState& state = manager->ReaderState();
    // Dropped first, so a manager without a window environment ends with no projection instead of
    // the one from an earlier refresh.
    state.featureProjection.Reset();
    if (IRasterAnalysisEnvironment* environment = manager->WindowEnvironment()) {
        LONG kind = 0;
        ComPtr<IEnvelope> extent;
        environment->GetExtent(&kind, &extent);
        extent.Reset();
        environment->get_OutSpatialReference(&state.featureProjection);
    }
    return S_OK;
}

int32_t IsUnusableShape(VUCallbackManager* manager, IGeometry* shape) {
    bool unusable = !shape;
    if (shape) {
        VARIANT_BOOL empty = VARIANT_FALSE;
        shape->get_IsEmpty(&empty);
        unusable = empty == VARIANT_TRUE;
    }
    // A shape without the validity interface passes as usable, and so does one whose getter fails
    // without writing, as `valid` starts true.
    if (!unusable) {
        ComPtr<IShapeValidity> validity;
        if (SUCCEEDED(ComPtr<IGeometry>(shape).As(validity)) && validity) {
            VARIANT_BOOL valid = VARIANT_TRUE;
            validity->get_IsValid(&valid);
            unusable = valid == VARIANT_FALSE;
        }
    }
    if (!unusable) return 0;
    if (manager) manager->MarkPendingMessage(957, kMessageWarning);
    return 1;
}

ValueSource ValueSourceOf(const wchar_t* field) {
    if (!field || !*field || symbol::EqualNoCase(field, L"Shape.Z")) return ValueSource::Z;
    if (symbol::EqualNoCase(field, L"Shape")) return ValueSource::ShapeAuto;
    if (symbol::EqualNoCase(field, L"Shape.M")) return ValueSource::M;
    return ValueSource::Attribute;
}

HRESULT AttributeAsDouble(IFeature* feature, LONG fieldIndex, double* value) {
    if (!feature) return E_FAIL;
    VariantHolder raw;
    HRESULT hr = feature->get_Value(fieldIndex, &raw);
    if (FAILED(hr)) return hr;
    // S_FALSE passes SUCCEEDED although `value` was not written, so callers must compare with S_OK
    // before they use the number.
    if (raw.vt == VT_NULL) return S_FALSE;
    if (GEOUTIL_IsVariantNothing(raw)) return E_FAIL;
    VariantHolder number;
    hr = VariantChangeTypeFormatted(&number, &raw, 0, VT_R8);
    if (FAILED(hr)) return hr;
    *value = number.dblVal;
    return S_OK;
}

HRESULT NarrowFeatureCount(LONGLONG count, LONG* out) {
    if (!FitsLong(count)) {
        LogCountConversionError(count);
        return kDoesNotFit;
    }
    *out = static_cast<LONG>(count);
    return S_OK;
}

HRESULT NarrowObjectId(LONGLONG objectId, LONG* out) {
    if (!FitsLong(objectId)) {
        LogOIDConversionError(objectId);
        return kDoesNotFit;
    }
    *out = static_cast<LONG>(objectId);
    return S_OK;
}

HRESULT NextSymbolFeature(VUCallbackManager* manager, LONG index, bool usableOnly, ComPtr<IFeature>& feature,
                          ComPtr<IGeometry>& shape) {
    IVUFeatureSymbolTable* symbols = manager ? manager->FeatureSymbols() : nullptr;
    for (;;) {
        ComPtr<IUnknown> next;
        if (!symbols || FAILED(symbols->NextFeature(index, &next)) || !next) return E_FAIL;
        feature = symbol::Query<IFeature>(next.Get());
        if (!feature) return E_FAIL;
        // Emptied on each turn, so a feature whose shape cannot be read does not appear with the
        // shape of the feature before it.
        shape.Reset();
        HRESULT hr = feature->get_Shape(&shape);
        if (!usableOnly) return FAILED(hr) ? hr : (shape ? S_OK : E_FAIL);
        // The code of get_Shape needs no test here: a shape left null is rejected by
        // IsUnusableShape and the loop moves on.
        if (!IsUnusableShape(manager, shape.Get())) return S_OK;
    }
}

}  // namespace dalk
