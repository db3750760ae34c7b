// IVUFeatureIOCallbacks, methods 1 to 18: finding, opening, closing, measuring and comparing
// feature sources, and the point and line readers. Feature symbols are read through the
// symbol's own cursor, one feature per call; shapes are projected into the window
// environment's output spatial reference when the open or the comparison said so.
#include "callbacks/callback_frame.h"
#include "callbacks/feature_helpers.h"
#include "callbacks/vu_callback_manager.h"

#include "engine/symbol_host.h"
#include "engine/variant_format.h"
#include "platform/com/variant.h"
#include "platform/host/clsids.h"
#include "platform/host/services.h"
#include "platform/host/table/table_host.h"
#include "platform/legacy/fendal/fendal.h"
#include "platform/legacy/velkor/velkor.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/string816.h"
#include "server/class_map.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace dalk {
namespace {

// Answers the legacy engine's calls on feature sources, with m_reader as the state the calls
// share. OpenFeatureClass hands out a numeric id and decides whether shapes need projecting; later
// calls turn the id back into an entry index and a class through ResolveFeatureId, and the readers
// pass shapes through ProjectShape before taking coordinates. The one-at-a-time readers advance
// the symbol's cursor, so mixing them on one id shares a single position, while the by-record
// calls fetch features directly. CloseFeatureClass restarts the cursor and clears the state, and
// has to come before another class is read with ReadPoint.
constexpr LONG kNoFeatureSymbol = 10410;

using callbacks::Create;
using symbol::Guarded;
using symbol::Query;

// A null text is replaced by an empty string because callers pass the engine's BSTR straight
// through, and a BSTR may be null. Callers return the result as their own, so the message and the
// failure travel together.
HRESULT NoFeatureSymbol(const wchar_t* text) {
    return VUErrorMgr::SetGpmMessageString(E_FAIL, kNoFeatureSymbol, kClsidVUCallbackManager, text ? text : L"");
}

// A null on either side compares as unequal, even null with null, so an unset name never matches a
// keyword or a shape field.
bool EqualsNoCase(const wchar_t* a, const wchar_t* b) { return a && b && symbol::EqualNoCase(a, b); }

// The value of a point by the readers' rule. S_FALSE when the attribute is null or does
// not read as a number (the value then stays 0).
HRESULT PointValue(LONG shapeType, const wchar_t* field, LONG fieldIndex, IGeometry* shape, IPoint* point,
                   IFeature* feature, double* value) {
    *value = 0;
    // With the automatic shape source Z wins over M: a shape with both flags gives its Z, one with
    // M alone gives its M, and one with neither gives 0 with S_OK. A failure comes back only from
    // these coordinate sources; the attribute case turns its own failures into S_FALSE, which
    // ReadPoint reports as status -3.
    switch (ValueSourceOf(field)) {
    case ValueSource::ShapeAuto: {
        LONG hasZ = 0, hasM = 0;
        GetShapeZMFlags(nullptr, shapeType, shape, &hasZ, &hasM);
        if (hasZ) return point ? point->get_Z(value) : E_FAIL;
        if (hasM) return point ? point->get_M(value) : E_FAIL;
        return S_OK;
    }
    case ValueSource::Z: return point ? point->get_Z(value) : E_FAIL;
    case ValueSource::M: return point ? point->get_M(value) : E_FAIL;
    case ValueSource::Attribute: {
        // An attribute that resolved to no column counts as a plain 0 rather than a null, so
        // ReadPoint leaves the status at 0 for it.
        if (fieldIndex < 0) return S_OK;
        HRESULT hr = AttributeAsDouble(feature, fieldIndex, value);
        if (hr == S_OK || hr == S_FALSE) return hr;
        if (hr == E_FAIL) return S_FALSE;  // an empty value reads as null
        *value = 0;
        return S_FALSE;                    // text that is no number: as a null value
    }
    }
    return S_OK;
}

// Record number to object id by workspace kind.
HRESULT ObjectIdOfRecord(IVUFeatureSymbolTable* symbols, LONG index, LONG record, LONGLONG* objectId) {
    LONG kind = 0;
    if (!symbols || FAILED(symbols->GetWorkspaceKind(index, &kind))) return E_FAIL;
    // Workspace kinds 2, 4, 5 and 8 number their objects from 1 while records count from 0, so
    // record 0 becomes object 1 there and stays 0 under other kinds. The sum is made in 64 bits,
    // so record 2147483647 gives 2147483648 instead of overflowing.
    const LONGLONG id = (kind == 2 || kind == 4 || kind == 5 || kind == 8) ? LONGLONG{record} + 1 : record;
    if (id < 0) return E_FAIL;
    *objectId = id;
    return S_OK;
}

// A shape's vertices in order (all parts).
HRESULT PointCollectionOf(IGeometry* shape, ComPtr<IPointCollection>& points) {
    points = Query<IPointCollection>(shape);
    return points ? S_OK : E_FAIL;
}

// Each part's vertex count, through the parts of the shape's part collection.
HRESULT PartVertexCounts(IGeometry* shape, std::vector<LONG>& counts) {
    counts.clear();
    ComPtr<IGeometryCollection> parts = Query<IGeometryCollection>(shape);
    if (!parts) return E_FAIL;
    LONG partCount = 0;
    if (HRESULT hr = parts->get_GeometryCount(&partCount); FAILED(hr)) return hr;
    // A negative count would turn into a huge size_t and make reserve throw, so it is clamped to
    // 0; the loop below then does nothing.
    counts.reserve(static_cast<size_t>(partCount > 0 ? partCount : 0));
    for (LONG p = 0; p < partCount; ++p) {
        ComPtr<IGeometry> part;
        if (HRESULT hr = parts->get_Geometry(p, &part); FAILED(hr)) return hr;
        ComPtr<IPointCollection> points = Query<IPointCollection>(part.Get());
        if (!points) return E_FAIL;
        LONG n = 0;
        if (HRESULT hr = points->get_PointCount(&n); FAILED(hr)) return hr;
        counts.push_back(n);
    }
    return S_OK;
}

// The two vertices of a segment shape.
HRESULT SegmentVertices(IGeometry* shape, double xy[4], double z[2], double m[2]) {
    ComPtr<ISegment> segment = Query<ISegment>(shape);
    if (!segment) return E_FAIL;
    for (int end = 0; end < 2; ++end) {
        ComPtr<IPoint> point = Create<IPoint>(host::table::CLSID_GeometryPoint);
        if (!point) return E_FAIL;
        HRESULT hr = end == 0 ? segment->QueryFromPoint(point.Get()) : segment->QueryToPoint(point.Get());
        if (FAILED(hr)) return hr;
        if (FAILED(hr = point->QueryCoords(&xy[2 * end], &xy[2 * end + 1]))) return hr;
        if (z) point->get_Z(&z[end]);
        if (m) point->get_M(&m[end]);
    }
    return S_OK;
}

// The features a symbol selects: its selection's count, else the class's count under its filter.
HRESULT SelectedFeatureCount(ISelectionSet* selection, IQueryFilter* filter, IFeatureClass* featureClass, LONG* count) {
    LONGLONG total = 0;
    // A selection takes precedence and the filter is then not applied; without one the class is
    // counted under the filter, which may be null. The total is 64-bit and the engine takes a
    // LONG, hence the narrowing step at the end.
    HRESULT hr = selection ? selection->get_Count(&total) : featureClass->FeatureCount(filter, &total);
    if (FAILED(hr)) return hr;
    return NarrowFeatureCount(total, count);
}

}  // namespace

// ---- shared steps ----------------------------------------------------------------------------

HRESULT VUCallbackManager::ResolveFeatureId(LONG featureId, LONG* index, ComPtr<IFeatureClass>& featureClass) {
    *index = -1;
    featureClass.Reset();
    // Success proves three things callers use without checking again: m_featureSymbols is set,
    // index is not negative and featureClass is not null. On failure index may still hold a found
    // entry whose class could not be had, so it must not be used then.
    if (m_featureSymbols && SUCCEEDED(m_featureSymbols->IndexFromId(featureId, index)) && *index >= 0)
        m_featureSymbols->GetFeatureClass(*index, &featureClass);
    if (featureClass) return S_OK;
    BString text;
    // The formatter takes a double, which holds any 32-bit id exactly. If it cannot be made, the
    // message goes out with an empty text and the call still fails.
    if (ComPtr<INumberFormat> format = Create<INumberFormat>(host::CLSID_NumberFormat))
        format->ValueToString(static_cast<double>(featureId), &text);
    return NoFeatureSymbol(text.c_str());
}

HRESULT VUCallbackManager::ProjectShape(IGeometry* shape) {
    if (!shape) return E_FAIL;
    // Projection changes the shape in place, so coordinates have to be read after this call. A
    // flag of 0 or -1, or no target reference, leaves the shape as it is and still succeeds; a
    // null shape fails, which spares callers such as ReadPoint a check of their own.
    if (m_reader.projectFeatures != 1 || !m_reader.featureProjection) return S_OK;
    return shape->Project(m_reader.featureProjection.Get());
}

// ---- finding, opening and closing -------------------------------------------------------------

HRESULT VUCallbackManager::GetFeatureDatasetKind(BSTR name, LONG* kind) {
    if (!kind) return E_POINTER;
    *kind = -1;
    return Guarded([&]() -> HRESULT {
        LONG symbolKind = kSymbolAny, index = -1;
        // symbolKind goes in as kSymbolAny and comes back as the kind found. A name that belongs
        // to another kind of symbol does not stop here: it goes on to the file checks below, like
        // a name the table does not know.
        if (m_symbolTable && m_symbolTable->Find(name, &symbolKind, &index) == S_OK && symbolKind == kSymbolFeature &&
            index >= 0) {
            ComPtr<IFeatureClass> featureClass;
            if (!m_featureSymbols || FAILED(m_featureSymbols->GetFeatureClass(index, &featureClass)) || !featureClass)
                return E_FAIL;
            LONG shapeType = 0;
            featureClass->get_ShapeType(&shapeType);
            // Kind 1 marks sources for the point readers and 2 those for the line readers; 13 is
            // the two-vertex segment that SegmentVertices reads. Another shape type leaves -1 with
            // S_OK, so callers have to test the kind and not just the result.
            if (shapeType == 1 || shapeType == 2) *kind = 1;
            else if (shapeType == 3 || shapeType == 13) *kind = 2;
            return S_OK;
        }
        // The legacy libraries take narrow strings. They are asked in turn and the first that
        // knows the name decides: SHPIO_Exists supplies the kind itself, labexiC means 1 and
        // arcexiC means 2. When none does, kind stays -1 and the call still succeeds.
        const std::string narrow = String816Helper::convert(name ? name : L"");
        int32_t legacyKind = -1;
        if (SHPIO_Exists(narrow.c_str(), &legacyKind) != 0) *kind = legacyKind;
        else if (labexiC(narrow.c_str()) != 0) *kind = 1;
        else if (arcexiC(narrow.c_str()) != 0) *kind = 2;
        return S_OK;
    });
}

// The second argument, the item name, is not used: the value field is resolved later, by the
// reads, from the symbol itself.
HRESULT VUCallbackManager::OpenFeatureClass(BSTR name, BSTR, LONG* featureId) {
    if (!featureId) return E_POINTER;
    *featureId = -1;
    return Guarded([&]() -> HRESULT {
        LONG symbolKind = kSymbolAny, index = -1;
        if (!m_symbolTable || FAILED(m_symbolTable->Find(name, &symbolKind, &index)) || index < 0 ||
            symbolKind != kSymbolFeature)
            return NoFeatureSymbol(name);
        ComPtr<IFeatureClass> featureClass;
        if (!m_featureSymbols || FAILED(m_featureSymbols->GetFeatureClass(index, &featureClass)) || !featureClass)
            return NoFeatureSymbol(name);
        // The id is the number of the entry's "__<id>" name, read by the host's formatter
        // (a name of another form is read through the entry's own symbol name).
        BString symbolName;
        m_symbolTable->GetSymbolName(index, kSymbolFeature, &symbolName);
        std::wstring digits = symbolName.c_str();
        if (digits.rfind(L"__", 0) == 0) digits.erase(0, 2);
        double number = -1;
        ComPtr<INumberFormat> format = Create<INumberFormat>(host::CLSID_NumberFormat);
        // The range test comes before the cast because converting a double outside the LONG range
        // is undefined. For example, \"__10001\" loses its underscores, reads as 10001.0 and
        // becomes id 10001. A name that gives no number leaves the id at -1 although the open
        // succeeds.
        if (format && SUCCEEDED(format->StringToValue(BString(digits.c_str()), &number)) && number > -1 &&
            number < 2147483648.0)
            *featureId = static_cast<LONG>(number);
        // This has to come before the comparison below, which reads m_reader.featureProjection;
        // otherwise the class would be compared with the reference of an earlier statement.
        RefreshOutputSpatialReference(this);
        ComPtr<ISpatialReference> classReference;
        if (ComPtr<IGeoDataset> dataset = Query<IGeoDataset>(featureClass.Get()))
            dataset->get_SpatialReference(&classReference);
        m_reader.projectFeatures =
            GEOUTIL_IsSameSpatialReference(classReference.Get(), m_reader.featureProjection.Get()) ? 0 : 1;
        return S_OK;
    });
}

HRESULT VUCallbackManager::CloseFeatureClass(LONG featureId) {
    VARIANT_BOOL is = VARIANT_FALSE;
    // An id that is no feature symbol is accepted quietly and leaves the reader state alone, so
    // closing it cannot disturb a class that is being read.
    if (!m_featureSymbols || FAILED(m_featureSymbols->IsFeatureId(featureId, &is)) || is != VARIANT_TRUE) return S_OK;
    LONG index = -1;
    if (FAILED(m_featureSymbols->IndexFromId(featureId, &index)) || index < 0) return S_OK;
    // The cursor belongs to the symbol and outlives the close, so it is restarted for the next
    // reader to begin at the first feature. Clearing m_reader drops a half-read multipoint and the
    // resolved value field, and sets projectFeatures back to -1.
    m_featureSymbols->RestartCursor(index);
    m_reader = FeatureReaderState{};
    return S_OK;
}

HRESULT VUCallbackManager::GetFeatureExtent(BSTR name, double* extent) {
    if (!extent) return E_POINTER;
    return Guarded([&]() -> HRESULT {
        ComPtr<IFeatureClass> featureClass;
        LONG symbolKind = kSymbolAny, index = -1;
        const HRESULT found = m_symbolTable ? m_symbolTable->Find(name, &symbolKind, &index) : E_FAIL;
        // A name in the symbol table is never tried as a path: if it is a symbol of another kind,
        // featureClass stays null and the call ends with message 10410. Only names the table does
        // not know are opened from disk. The extent comes in the dataset's own spatial reference,
        // as nothing is projected here.
        if (SUCCEEDED(found) && index >= 0) {
            if (symbolKind == kSymbolFeature && m_featureSymbols)
                m_featureSymbols->GetFeatureClass(index, &featureClass);
        } else {
            LONG kind = 0;
            OpenFeatureClassFromPath(name, &kind, &featureClass);
        }
        ComPtr<IGeoDataset> dataset = Query<IGeoDataset>(featureClass.Get());
        if (!dataset) return NoFeatureSymbol(name);
        ComPtr<IEnvelope> envelope;
        if (HRESULT hr = dataset->get_Extent(&envelope); FAILED(hr)) return hr;
        if (!envelope) return E_FAIL;
        return envelope->QueryCoords(&extent[0], &extent[1], &extent[2], &extent[3]);
    });
}

// The answer is left in m_reader.projectFeatures, not in the result: S_OK means the comparison was
// made, whether or not the two agree, and S_FALSE means it could not be made and the flag is
// unchanged.
HRESULT VUCallbackManager::CompareSpatialReferences(BSTR first, BSTR second) {
    return Guarded([&]() -> HRESULT {
        if (!m_symbolTable) return S_FALSE;
        ComPtr<ISpatialReference> references[2];
        BSTR names[2] = {first, second};
        LONG kinds[2] = {kSymbolAny, kSymbolAny}, indexes[2] = {-1, -1};
        // The results of Find are ignored on purpose of the check below: a name that is not found
        // leaves its index at -1.
        for (int i = 0; i < 2; ++i) m_symbolTable->Find(names[i], &kinds[i], &indexes[i]);
        if (indexes[0] < 0 || indexes[1] < 0) return S_FALSE;
        for (int i = 0; i < 2; ++i) {
            ComPtr<IUnknown> object;
            m_symbolTable->GetObjectAt(indexes[i], kinds[i], &object);
            if (!object) m_symbolTable->GetSecondObjectAt(indexes[i], kinds[i], &object);
            ComPtr<IGeoDataset> dataset = Query<IGeoDataset>(object.Get());
            if (!dataset) return S_FALSE;
            dataset->get_SpatialReference(&references[i]);
        }
        // Two inputs that differ cannot both be in the output reference, so projection is switched
        // on at once. Two that agree may still both differ from the output, so the first is
        // compared with it, standing for both.
        if (!GEOUTIL_IsSameSpatialReference(references[0].Get(), references[1].Get())) {
            m_reader.projectFeatures = 1;
        } else {
            RefreshOutputSpatialReference(this);
            m_reader.projectFeatures =
                GEOUTIL_IsSameSpatialReference(references[0].Get(), m_reader.featureProjection.Get()) ? 0 : 1;
        }
        return S_OK;
    });
}

// ---- points ------------------------------------------------------------------------------------

HRESULT VUCallbackManager::ReadPoint(LONG featureId, double* x, double* y, double* value, LONG* status) {
    if (!x || !y || !value || !status) return E_POINTER;
    *status = -1;
    return Guarded([&]() -> HRESULT {
        LONG index = -1;
        ComPtr<IFeatureClass> featureClass;
        if (HRESULT hr = ResolveFeatureId(featureId, &index, featureClass); FAILED(hr)) return hr;
        // The value field is resolved once and kept in m_reader for the following calls, which
        // saves a lookup for each point. It stays until CloseFeatureClass clears it, so reading a
        // second class without closing the first would use the first one's field.
        if (m_reader.valueItemName.Length() == 0 && m_reader.valueItemIndex < 0)
            ResolveZField(this, featureClass.Get(), index, &m_reader.valueItemName, &m_reader.valueItemIndex);
        LONG shapeType = 0;
        featureClass->get_ShapeType(&shapeType);
        ComPtr<IPoint> work = Create<IPoint>(host::table::CLSID_GeometryPoint);
        if (!work) return E_FAIL;

        ComPtr<IFeature> feature;
        ComPtr<IGeometry> shape;
        ComPtr<IPoint> point;
        ComPtr<IPointCollection> points;
        if (shapeType == dalkGeometryPoint) {
            // Features with an unusable shape are passed over, so one call may consume several
            // features. Running out of features ends the call with E_FAIL and status still -1.
            for (;;) {
                ComPtr<IUnknown> next;
                if (FAILED(m_featureSymbols->NextFeature(index, &next)) || !next) return E_FAIL;
                feature = Query<IFeature>(next.Get());
                shape.Reset();
                if (feature) feature->get_Shape(&shape);
                if (!IsUnusableShape(this, shape.Get())) break;
            }
            if (HRESULT hr = ProjectShape(shape.Get()); FAILED(hr)) return hr;
            point = Query<IPoint>(shape.Get());
            if (!point) return E_FAIL;
            if (HRESULT hr = point->QueryCoords(x, y); FAILED(hr)) return hr;
        } else {
            for (;;) {
                // A multipoint is handed out one point per call, so the feature has to survive
                // between calls in m_reader.featureCursor. A new feature is fetched only when
                // cursorReopen is set, and the position goes back to 0 with it; without that reset
                // the next multipoint would start at the index where the last one ended.
                if (m_reader.cursorReopen != 0) {
                    m_reader.featureCursor.Reset();
                    ComPtr<IUnknown> next;
                    if (HRESULT hr = m_featureSymbols->NextFeature(index, &next); FAILED(hr)) return hr;
                    m_reader.featureCursor = Query<IFeature>(next.Get());
                    if (!m_reader.featureCursor) return E_FAIL;
                    m_reader.recordsSinceOpen = 0;
                }
                shape.Reset();
                m_reader.featureCursor->get_Shape(&shape);
                if (!IsUnusableShape(this, shape.Get())) break;
                m_reader.cursorReopen = 1;  // a shape passed over: on to the next feature
            }
            // Cleared once a usable feature is held, so the next call stays on it until
            // AdvanceMultipoint decides otherwise.
            m_reader.cursorReopen = 0;
            feature = m_reader.featureCursor;
            if (HRESULT hr = ProjectShape(shape.Get()); FAILED(hr)) return hr;
            if (!Query<IMultipoint>(shape.Get())) return E_FAIL;
            points = Query<IPointCollection>(shape.Get());
            if (!points) return E_FAIL;
            if (HRESULT hr = points->QueryPoint(m_reader.recordsSinceOpen, work.Get()); FAILED(hr)) return hr;
            if (HRESULT hr = work->QueryCoords(x, y); FAILED(hr)) return hr;
            point = work;
        }
        *status = 0;
        const HRESULT valued = PointValue(shapeType, m_reader.valueItemName.c_str(), m_reader.valueItemIndex,
                                          shape.Get(), point.Get(), feature.Get(), value);
        if (FAILED(valued)) return valued;
        // The coordinates are good in this case and only the value is null or not a number, so the
        // call succeeds with value 0 and the status tells such a 0 from a real one.
        if (valued == S_FALSE) *status = -3;
        if (shapeType == dalkGeometryMultipoint) {
            LONG count = 0;
            points->get_PointCount(&count);
            // The position moves only after the coordinates and the value were read. A multipoint
            // of 3 points is thus read at positions 0, 1 and 2 by three calls, each of which needs
            // the count to know whether points remain.
            AdvanceMultipoint(m_reader, count);
        }
        return S_OK;
    });
}

HRESULT VUCallbackManager::ReadAllPoints(LONG featureId, LONG* count, double* triples) {
    if (!count || !triples) return E_POINTER;
    return Guarded([&]() -> HRESULT {
        LONG index = -1;
        ComPtr<IFeatureClass> featureClass;
        if (HRESULT hr = ResolveFeatureId(featureId, &index, featureClass); FAILED(hr)) return hr;
        BString field;
        m_featureSymbols->GetValueFieldName(index, &field);
        LONG fieldIndex = -1;
        if (field.Length() > 0) {
            featureClass->FindField(field, &fieldIndex);
            // A field name the class does not have is blanked, which makes useZ true below: the
            // points then carry their Z instead of failing the call.
            if (fieldIndex < 0) field = L"";
        }
        BString shapeField;
        featureClass->get_ShapeFieldName(&shapeField);
        const bool useZ = field.Length() == 0 || EqualsNoCase(field.c_str(), shapeField.c_str());

        ComPtr<IUnknown> cursorObject;
        m_featureSymbols->GetCursor(index, &cursorObject);
        ComPtr<IFeatureCursor> cursor = Query<IFeatureCursor>(cursorObject.Get());
        if (!cursor) return E_FAIL;
        for (size_t n = 0;; ++n) {
            ComPtr<IFeature> feature;
            if (cursor->NextFeature(&feature) != S_OK || !feature) break;
            ComPtr<IGeometry> shape;
            if (HRESULT hr = feature->get_Shape(&shape); FAILED(hr)) return hr;
            if (!shape) return E_FAIL;
            if (HRESULT hr = ProjectShape(shape.Get()); FAILED(hr)) return hr;
            ComPtr<IPoint> point = Query<IPoint>(shape.Get());
            if (!point) return E_FAIL;
            double px = 0, py = 0, v = 0;
            if (HRESULT hr = point->QueryCoords(&px, &py); FAILED(hr)) return hr;
            if (useZ) {
                point->get_Z(&v);
            } else {
                VARIANT raw;
                VariantInit(&raw);
                if (HRESULT hr = feature->get_Value(fieldIndex, &raw); FAILED(hr)) return hr;
                const bool nothing = GEOUTIL_IsVariantNothing(raw);
                VARIANT number;
                VariantInit(&number);
                // Unlike ReadPoint, which reports a null through its status, this reader has no
                // place for one, so a null or unconvertible attribute fails the whole call. The
                // converted VT_R8 owns no memory and needs no clearing; raw may hold a string and
                // is cleared before the result is tested.
                const HRESULT converted = nothing ? E_FAIL : VariantChangeTypeFormatted(&number, &raw, 0, VT_R8);
                VariantClear(&raw);
                if (FAILED(converted)) return E_FAIL;
                v = number.dblVal;
            }
            // Each feature fills three doubles, so the third one (n = 2) lands in triples[6] to
            // triples[8]. No capacity is passed in: the caller must have sized the array for the
            // symbol's features beforehand, for instance from GetPointCount.
            triples[3 * n] = px;
            triples[3 * n + 1] = py;
            triples[3 * n + 2] = v;
        }
        GetPointCount(featureId, count);
        return S_OK;
    });
}

HRESULT VUCallbackManager::ReadPointsByRecord(LONG featureId, LONG count, const LONG* records, double* coordinates) {
    if (count > 0 && (!records || !coordinates)) return E_POINTER;
    return Guarded([&]() -> HRESULT {
        LONG index = -1;
        ComPtr<IFeatureClass> featureClass;
        if (HRESULT hr = ResolveFeatureId(featureId, &index, featureClass); FAILED(hr)) return hr;
        for (LONG i = 0; i < count; ++i) {
            LONGLONG objectId = -1;
            // Records are translated one by one and the first that fails ends the call, with the
            // pairs before it already written. Pair i belongs to records[i], in the caller's
            // order, and duplicates are simply read again.
            if (FAILED(ObjectIdOfRecord(m_featureSymbols.Get(), index, records[i], &objectId))) return E_FAIL;
            ComPtr<IFeature> feature;
            if (FAILED(featureClass->GetFeature(objectId, &feature)) || !feature) return E_FAIL;
            ComPtr<IGeometry> shape;
            if (HRESULT hr = feature->get_Shape(&shape); FAILED(hr)) return hr;
            if (!shape) return E_FAIL;
            if (HRESULT hr = ProjectShape(shape.Get()); FAILED(hr)) return hr;
            LONG type = 0;
            shape->get_GeometryType(&type);
            if (type == dalkGeometryPoint) {
                ComPtr<IPoint> point = Query<IPoint>(shape.Get());
                if (!point) return E_FAIL;
                point->QueryCoords(&coordinates[2 * i], &coordinates[2 * i + 1]);
            } else if (type == dalkGeometryMultipoint) {
                // A multipoint is represented by its point 0 alone. Shapes of other types leave
                // their pair of coordinates untouched, so the caller sees whatever the array held.
                ComPtr<IPointCollection> points = Query<IPointCollection>(shape.Get());
                ComPtr<IPoint> first;
                if (!points || FAILED(points->get_Point(0, &first)) || !first) return E_FAIL;
                first->QueryCoords(&coordinates[2 * i], &coordinates[2 * i + 1]);
            }
        }
        return S_OK;
    });
}

HRESULT VUCallbackManager::GetPointCount(LONG featureId, LONG* count) {
    if (!count) return E_POINTER;
    *count = -1;
    return Guarded([&]() -> HRESULT {
        LONG index = -1;
        ComPtr<IFeatureClass> featureClass;
        if (HRESULT hr = ResolveFeatureId(featureId, &index, featureClass); FAILED(hr)) return hr;
        ComPtr<IUnknown> filterObject, selectionObject;
        m_featureSymbols->GetFilterAndSelection(index, &filterObject, &selectionObject);
        ComPtr<IQueryFilter> filter = Query<IQueryFilter>(filterObject.Get());
        ComPtr<ISelectionSet> selection = Query<ISelectionSet>(selectionObject.Get());
        LONG shapeType = 0;
        featureClass->get_ShapeType(&shapeType);
        if (shapeType == dalkGeometryPoint) {
            return SelectedFeatureCount(selection.Get(), filter.Get(), featureClass.Get(), count);
        }
        // Sources that are neither points nor multipoints keep the count of -1 with S_OK, so a
        // caller has to look at the count itself.
        if (shapeType != dalkGeometryMultipoint) return S_OK;
        // Multipoints: the points of every feature the symbol selects.
        LONGLONG sum = 0;
        // Takes an IUnknown so that rows of a selection and features of a class go through the
        // same steps. A feature whose shape is not a multipoint fails the whole count instead of
        // being left out, since a short count would make the caller's buffers too small. The sum
        // is 64-bit and narrowed once at the end.
        auto add = [&](IUnknown* object) -> HRESULT {
            ComPtr<IFeature> feature = Query<IFeature>(object);
            ComPtr<IGeometry> shape;
            if (feature) feature->get_Shape(&shape);
            ComPtr<IPointCollection> points = Query<IMultipoint>(shape.Get()) ? Query<IPointCollection>(shape.Get())
                                                                               : ComPtr<IPointCollection>();
            LONG n = 0;
            if (!points || FAILED(points->get_PointCount(&n))) return E_FAIL;
            sum += n;
            return S_OK;
        };
        if (selection) {
            ComPtr<ICursor> rows;
            selection->Search(filter.Get(), VARIANT_FALSE, &rows);
            if (!rows) return E_FAIL;
            for (ComPtr<IRow> row; rows->NextRow(&row) == S_OK && row; row.Reset())
                if (HRESULT hr = add(row.Get()); FAILED(hr)) return hr;
        } else {
            ComPtr<IFeatureCursor> cursor;
            featureClass->Search(filter.Get(), VARIANT_FALSE, &cursor);
            if (!cursor) return E_FAIL;
            for (ComPtr<IFeature> feature; cursor->NextFeature(&feature) == S_OK && feature; feature.Reset())
                if (HRESULT hr = add(feature.Get()); FAILED(hr)) return hr;
        }
        return NarrowFeatureCount(sum, count);
    });
}

HRESULT VUCallbackManager::GetPointByRecord(LONG featureId, LONG record, double* x, double* y) {
    if (!x || !y) return E_POINTER;
    return Guarded([&]() -> HRESULT {
        LONG index = -1;
        ComPtr<IFeatureClass> featureClass;
        if (HRESULT hr = ResolveFeatureId(featureId, &index, featureClass); FAILED(hr)) return hr;
        LONGLONG objectId = -1;
        // The record goes through the same translation as in ReadPointsByRecord, so both give the
        // same point for the same record number.
        if (FAILED(ObjectIdOfRecord(m_featureSymbols.Get(), index, record, &objectId))) return E_FAIL;
        ComPtr<IFeature> feature;
        if (FAILED(featureClass->GetFeature(objectId, &feature)) || !feature) return E_FAIL;
        ComPtr<IGeometry> shape;
        if (HRESULT hr = feature->get_Shape(&shape); FAILED(hr)) return hr;
        if (!shape) return E_FAIL;
        LONG type = 0;
        shape->get_GeometryType(&type);
        if (type == dalkGeometryPoint) {
            ComPtr<IPoint> point = Query<IPoint>(shape.Get());
            if (!point) return E_FAIL;
            return point->QueryCoords(x, y);
        }
        if (type == dalkGeometryMultipoint) {
            ComPtr<IPointCollection> points = Query<IPointCollection>(shape.Get());
            ComPtr<IPoint> first;
            if (!points || FAILED(points->get_Point(0, &first)) || !first) return E_FAIL;
            return first->QueryCoords(x, y);
        }
        return S_OK;
    });
}

HRESULT VUCallbackManager::GetPointValueByRecord(LONG featureId, LONG number, double* value) {
    if (!value) return E_POINTER;
    return Guarded([&]() -> HRESULT {
        LONG index = -1;
        ComPtr<IFeatureClass> featureClass;
        if (HRESULT hr = ResolveFeatureId(featureId, &index, featureClass); FAILED(hr)) return hr;
        ComPtr<IFeature> feature;
        // The number is used directly as an object id, without the record translation of
        // GetPointByRecord; where object ids start at 1 the two calls therefore count differently.
        if (FAILED(featureClass->GetFeature(number, &feature)) || !feature) return E_FAIL;
        BString field;
        LONG fieldIndex = -1;
        ResolveZField(this, featureClass.Get(), index, &field, &fieldIndex);
        ComPtr<IGeometry> shape;
        if (HRESULT hr = feature->get_Shape(&shape); FAILED(hr)) return hr;
        if (!shape) return E_FAIL;
        LONG type = 0;
        shape->get_GeometryType(&type);
        ComPtr<IPoint> point;
        if (type == dalkGeometryPoint) {
            point = Query<IPoint>(shape.Get());
        } else {
            ComPtr<IPointCollection> points =
                Query<IMultipoint>(shape.Get()) ? Query<IPointCollection>(shape.Get()) : ComPtr<IPointCollection>();
            if (!points) return E_FAIL;
            point = Create<IPoint>(host::table::CLSID_GeometryPoint);
            if (!point) return E_FAIL;
            // The vertex is the one at the position that ReadPoint keeps, so for multipoints the
            // result depends on how far ReadPoint has moved on this thread. A position past the
            // last vertex makes the query fail.
            if (HRESULT hr = points->QueryPoint(m_reader.recordsSinceOpen, point.Get()); FAILED(hr)) return hr;
        }
        *value = 0;
        LONG shapeType = 0;
        featureClass->get_ShapeType(&shapeType);
        // Attributes are handled here and do not reach PointValue, because this method has no
        // status to report a null with: a null becomes E_FAIL where ReadPoint would succeed with
        // -3. An attribute of a multipoint is refused too.
        if (ValueSourceOf(field.c_str()) == ValueSource::Attribute) {
            if (type != dalkGeometryPoint || fieldIndex < 0) return E_FAIL;
            const HRESULT hr = AttributeAsDouble(feature.Get(), fieldIndex, value);
            return hr == S_FALSE ? E_FAIL : hr;
        }
        return PointValue(shapeType, field.c_str(), fieldIndex, shape.Get(), point.Get(), feature.Get(), value);
    });
}

HRESULT VUCallbackManager::GetFeatureValue(LONG featureId, LONG objectId, double* value) {
    if (!value) return E_POINTER;
    return Guarded([&]() -> HRESULT {
        LONG index = -1;
        ComPtr<IFeatureClass> featureClass;
        if (HRESULT hr = ResolveFeatureId(featureId, &index, featureClass); FAILED(hr)) return hr;
        ComPtr<IFeature> feature;
        if (FAILED(featureClass->GetFeature(objectId, &feature)) || !feature) return E_FAIL;
        BString field;
        LONG fieldIndex = -1;
        ResolveZField(this, featureClass.Get(), index, &field, &fieldIndex);
        // Values from Z or M have no column index, so they are refused here: this call reads
        // attributes only.
        if (field.Length() == 0 || fieldIndex < 0) return E_FAIL;
        ComPtr<IGeometry> shape;
        if (HRESULT hr = feature->get_Shape(&shape); FAILED(hr)) return hr;
        // The shape takes no part in the value; a feature without one is refused all the same.
        if (!shape) return E_FAIL;
        const HRESULT hr = AttributeAsDouble(feature.Get(), fieldIndex, value);
        return hr == S_FALSE ? E_FAIL : hr;
    });
}

HRESULT VUCallbackManager::PutFeatureValues(LONG featureId, BSTR fieldName, const float* values) {
    return Guarded([&]() -> HRESULT {
        LONG index = -1;
        ComPtr<IFeatureClass> featureClass;
        // The lookup is done here instead of through ResolveFeatureId, so an unknown id gives a
        // plain E_FAIL without message 10410.
        if (!m_featureSymbols || FAILED(m_featureSymbols->IndexFromId(featureId, &index)) || index < 0 ||
            FAILED(m_featureSymbols->GetFeatureClass(index, &featureClass)) || !featureClass)
            return E_FAIL;
        ComPtr<IFields> fields;
        LONG fieldIndex = -1;
        if (SUCCEEDED(featureClass->get_Fields(&fields)) && fields) fields->FindField(fieldName, &fieldIndex);
        if (fieldIndex < 0) return E_FAIL;
        // The filter is left blank, so the cursor runs over the whole class and not just the
        // symbol's selection. values[i] goes to the i-th feature the cursor returns, so the array
        // must hold at least one value for each feature of the class, in that order.
        ComPtr<IQueryFilter> filter = Create<IQueryFilter>(host::table::CLSID_QueryFilter);
        ComPtr<IFeatureCursor> cursor;
        featureClass->Update(filter.Get(), VARIANT_FALSE, &cursor);
        if (!cursor) return E_FAIL;
        if (!values) return E_POINTER;
        // A value that cannot be stored fails the whole call: the statement must not end
        // as a success over features that kept their old values.
        for (size_t i = 0;; ++i) {
            ComPtr<IFeature> feature;
            HRESULT hr = cursor->NextFeature(&feature);
            if (FAILED(hr)) return hr;
            if (hr != S_OK || !feature) break;
            VARIANT v;
            VariantInit(&v);
            v.vt = VT_R4;
            v.fltVal = values[i];
            // The value is first set on the feature and then sent through the cursor; without
            // UpdateFeature the change would stay in the feature object.
            if (FAILED(hr = feature->put_Value(fieldIndex, v))) return hr;
            if (FAILED(hr = cursor->UpdateFeature(feature.Get()))) return hr;
        }
        return cursor->Flush();
    });
}

// ---- lines -------------------------------------------------------------------------------------

namespace {

// Every vertex of a polyline, x then y.
HRESULT PolylineVertices(IGeometry* shape, std::vector<double>& xy, std::vector<double>* z, std::vector<double>* m) {
    if (!Query<IPolyline>(shape)) return E_FAIL;
    ComPtr<IPointCollection> points;
    if (FAILED(PointCollectionOf(shape, points))) return E_FAIL;
    LONG n = 0;
    if (HRESULT hr = points->get_PointCount(&n); FAILED(hr)) return hr;
    xy.resize(2 * static_cast<size_t>(n));
    if (z) z->assign(static_cast<size_t>(n), 0.0);
    if (m) m->assign(static_cast<size_t>(n), 0.0);
    // Coordinates are fetched in one block, which avoids a call per vertex. A WKSPoint has only X
    // and Y, which is why Z and M need the separate loop below.
    std::vector<WKSPoint> block(static_cast<size_t>(n));
    if (n > 0) {
        if (HRESULT hr = points->QueryWKSPoints(0, n, block.data()); FAILED(hr)) return hr;
    }
    for (LONG i = 0; i < n; ++i) {
        xy[2 * i] = block[i].X;
        xy[2 * i + 1] = block[i].Y;
    }
    // This loop costs one call per vertex, so it runs only when the caller asked for Z or M. Both
    // arrays were filled with 0.0 above, and a vertex whose Z or M read fails does not fail the
    // line.
    if (z || m) {
        ComPtr<IPoint> work = Create<IPoint>(host::table::CLSID_GeometryPoint);
        if (!work) return E_FAIL;
        for (LONG i = 0; i < n; ++i) {
            if (HRESULT hr = points->QueryPoint(i, work.Get()); FAILED(hr)) return hr;
            if (z) work->get_Z(&(*z)[i]);
            if (m) work->get_M(&(*m)[i]);
        }
    }
    return S_OK;
}

}  // namespace

HRESULT VUCallbackManager::ReadLine(LONG featureId, double* coordinates, double* value, LONG* vertexCount) {
    if (!coordinates || !value || !vertexCount) return E_POINTER;
    *value = 0;
    *vertexCount = -1;
    return Guarded([&]() -> HRESULT {
        LONG index = -1;
        ComPtr<IFeatureClass> featureClass;
        if (HRESULT hr = ResolveFeatureId(featureId, &index, featureClass); FAILED(hr)) return hr;
        BString field;
        LONG fieldIndex = -1;
        ResolveZField(this, featureClass.Get(), index, &field, &fieldIndex);
        ComPtr<IFeature> feature;
        ComPtr<IGeometry> shape;
        // The field is resolved before the cursor moves. From here on the feature is consumed: a
        // failure further down does not give it back, and the next call continues with the
        // following one.
        if (HRESULT hr = NextSymbolFeature(this, index, true, feature, shape); FAILED(hr)) return hr;
        if (HRESULT hr = ProjectShape(shape.Get()); FAILED(hr)) return hr;
        LONG shapeType = 0;
        featureClass->get_ShapeType(&shapeType);
        LONG count = -1;
        if (shapeType == 13) {
            if (HRESULT hr = SegmentVertices(shape.Get(), coordinates, nullptr, nullptr); FAILED(hr)) return hr;
            count = 2;
        } else if (shapeType == dalkGeometryPolyline) {
            std::vector<double> xy;
            if (HRESULT hr = PolylineVertices(shape.Get(), xy, nullptr, nullptr); FAILED(hr)) return hr;
            // An empty line has no data to copy, and memcpy must not be given a null source. There
            // is no capacity argument, so the caller's array must fit the longest line: 3 vertices
            // write 6 doubles and give a count of 3.
            if (!xy.empty()) std::memcpy(coordinates, xy.data(), xy.size() * sizeof(double));
            count = static_cast<LONG>(xy.size() / 2);
        }
        if (!IsShapeFieldName(field.c_str(), true) && fieldIndex >= 0) {
            HRESULT hr = AttributeAsDouble(feature.Get(), fieldIndex, value);
            if (hr == S_FALSE) *value = 0;  // a null attribute reads as 0
            else if (FAILED(hr)) return hr;
        }
        *vertexCount = count;
        return S_OK;
    });
}

HRESULT VUCallbackManager::ReadLineParts(LONG featureId, VARIANT_BOOL flag, LONG* objectId, LONG* record,
                                         LONG* partCount, LONG* parts, double* x, double* y, double* value) {
    if (!objectId || !record || !partCount || !parts || !x || !y || !value) return E_POINTER;
    return Guarded([&]() -> HRESULT {
        LONG index = -1;
        ComPtr<IFeatureClass> featureClass;
        if (HRESULT hr = ResolveFeatureId(featureId, &index, featureClass); FAILED(hr)) return hr;
        BString field;
        LONG fieldIndex = -1;
        ResolveZField(this, featureClass.Get(), index, &field, &fieldIndex);
        ComPtr<IFeature> feature;
        ComPtr<IUnknown> next;
        if (FAILED(m_featureSymbols->NextFeature(index, &next)) || !next) return E_FAIL;
        feature = Query<IFeature>(next.Get());
        if (!feature) return E_FAIL;
        LONGLONG oid = 0;
        if (HRESULT hr = feature->get_OID(&oid); FAILED(hr)) return hr;
        // The 64-bit id is checked here, before the plain cast into record[0] below, so an id that
        // does not fit a LONG ends the call instead of being cut off.
        if (HRESULT hr = NarrowObjectId(oid, objectId); FAILED(hr)) return hr;
        ComPtr<IGeometry> shape;
        if (HRESULT hr = feature->get_Shape(&shape); FAILED(hr)) return hr;
        if (!shape) return E_FAIL;
        if (HRESULT hr = ProjectShape(shape.Get()); FAILED(hr)) return hr;
        record[0] = static_cast<LONG>(oid);
        for (int i = 1; i < 5; ++i) record[i] = 0;
        // VARIANT_TRUE asks for arrays that start at 0. Otherwise vertices start at slot 1 and
        // slot 0 is left untouched, so x and y need one more slot than the line has vertices.
        const LONG first = flag == VARIANT_TRUE ? 0 : 1;
        LONG shapeType = 0;
        featureClass->get_ShapeType(&shapeType);
        if (shapeType == 13) {
            double xy[4];
            if (HRESULT hr = SegmentVertices(shape.Get(), xy, nullptr, nullptr); FAILED(hr)) return hr;
            x[first] = xy[0], y[first] = xy[1], x[first + 1] = xy[2], y[first + 1] = xy[3];
            record[5] = 2;
            *partCount = 1;
        } else if (shapeType == dalkGeometryPolyline) {
            std::vector<LONG> counts;
            if (FAILED(PartVertexCounts(shape.Get(), counts))) return E_FAIL;
            const LONG p = static_cast<LONG>(counts.size());
            parts[0] = 0;
            // Parts become running sums. With parts of 3, 4 and 5 vertices, VARIANT_TRUE gives 3,
            // 7, 12, the end of each part. VARIANT_FALSE first shifts the counts up by one, giving
            // 0, 3, 4, 5, and then sums the first three slots to 0, 3, 7, the vertices before each
            // part; the last slot keeps 5. The shift runs from the top down so that no count is
            // overwritten before it is moved, and it needs p + 1 slots. A single part leaves
            // parts[0] at 0.
            if (p > 1) {
                for (LONG j = 0; j < p; ++j) parts[j] = counts[j];
                if (flag == VARIANT_FALSE) {
                    for (LONG j = p; j > 0; --j) parts[j] = parts[j - 1];
                    parts[0] = 0;
                }
                for (LONG j = 1; j < p; ++j) parts[j] += parts[j - 1];
            }
            *partCount = p;
            std::vector<double> xy;
            if (HRESULT hr = PolylineVertices(shape.Get(), xy, nullptr, nullptr); FAILED(hr)) return hr;
            const LONG n = static_cast<LONG>(xy.size() / 2);
            // The vertex count of the whole line, over all parts, goes into slot 5, so record must
            // hold at least six entries.
            record[5] = n;
            for (LONG i = 0; i < n; ++i) {
                x[i + first] = xy[2 * i];
                y[i + first] = xy[2 * i + 1];
            }
        }
        const HRESULT hr = AttributeAsDouble(feature.Get(), fieldIndex, value);
        if (hr == S_FALSE) {
            *value = 0;
            return S_OK;
        }
        return hr;
    });
}

HRESULT VUCallbackManager::ReadLineMulti(LONG featureId, LONG* partCount, LONG** partSizes, double** coordinates,
                                         double** values, LONG* flag, LONG* total) {
    if (!partCount || !partSizes || !coordinates || !flag || !total) return E_POINTER;
    *total = -1;
    *partCount = 1;
    *flag = 0;
    // Both buffers are declared outside the guarded body so that any failing return inside it can
    // be cleaned up in one place at the end. They come from calloc because on success they pass to
    // the caller, who has to release them with free.
    double* xy = nullptr;
    double* perVertex = nullptr;
    auto release = [&] {
        std::free(xy);
        std::free(perVertex);
        xy = perVertex = nullptr;
    };
    const HRESULT result = Guarded([&]() -> HRESULT {
        LONG index = -1;
        ComPtr<IFeatureClass> featureClass;
        if (HRESULT hr = ResolveFeatureId(featureId, &index, featureClass); FAILED(hr)) return hr;
        BString field;
        LONG fieldIndex = -1;
        ResolveZField(this, featureClass.Get(), index, &field, &fieldIndex);
        // Per-vertex values are made only when the caller passes a place for them and the field is
        // not \"NONE\"; otherwise *values is left as it was.
        const bool wantValues = values != nullptr && !EqualsNoCase(field.c_str(), L"NONE");
        ComPtr<IFeature> feature;
        ComPtr<IGeometry> shape;
        if (HRESULT hr = NextSymbolFeature(this, index, true, feature, shape); FAILED(hr)) return hr;
        if (HRESULT hr = ProjectShape(shape.Get()); FAILED(hr)) return hr;
        LONG shapeType = 0;
        featureClass->get_ShapeType(&shapeType);
        LONG hasZ = 0, hasM = 0;
        GetShapeZMFlags(this, shapeType, shape.Get(), &hasZ, &hasM);
        const ValueSource source = ValueSourceOf(field.c_str());
        LONG count = 0;
        if (shapeType == 13) {
            xy = static_cast<double*>(std::calloc(4, sizeof(double)));
            if (!xy) return E_OUTOFMEMORY;
            double z[2] = {0, 0}, m[2] = {0, 0};
            if (HRESULT hr = SegmentVertices(shape.Get(), xy, z, m); FAILED(hr)) return hr;
            count = 2;
            if (wantValues) {
                perVertex = static_cast<double*>(std::calloc(2, sizeof(double)));
                if (!perVertex) return E_OUTOFMEMORY;
                // The automatic source prefers Z over M. When no source applies, the zeros from
                // calloc stay, and an attribute is put into the first slot further down.
                const double* from = source == ValueSource::ShapeAuto ? (hasZ ? z : hasM ? m : nullptr)
                                     : source == ValueSource::Z       ? z
                                     : source == ValueSource::M       ? m
                                                                      : nullptr;
                if (from) perVertex[0] = from[0], perVertex[1] = from[1];
            }
        } else if (shapeType == dalkGeometryPolyline) {
            std::vector<LONG> counts;
            if (FAILED(PartVertexCounts(shape.Get(), counts))) return E_FAIL;
            LONG p = static_cast<LONG>(counts.size());
            if (*partSizes) (*partSizes)[0] = 0;
            // The caller's array must come from malloc or its relatives and, if given, hold at
            // least two sizes, since it grows only from three parts on. It may move, so the caller
            // has to use the updated pointer even when the call fails later. If it cannot grow, it
            // is freed and the line is cut to its first part.
            if (p >= 3) {
                void* grown = std::realloc(*partSizes, static_cast<size_t>(p) * sizeof(LONG));
                if (!grown) {
                    std::free(*partSizes);
                    *partSizes = nullptr;
                    p = 1;
                } else {
                    *partSizes = static_cast<LONG*>(grown);
                }
            }
            if (p > 1 && *partSizes)
                for (LONG j = 0; j < p; ++j) (*partSizes)[j] = counts[j];
            *partCount = p;
            // Only the parts being reported are counted. After the fallback to one part, a line
            // with parts of 3, 4 and 5 vertices gives a count of 3, and the copy below takes just
            // the first 3 vertices.
            for (LONG j = 0; j < p && j < static_cast<LONG>(counts.size()); ++j) count += counts[j];
            std::vector<double> all, z, m;
            if (HRESULT hr = PolylineVertices(shape.Get(), all, wantValues ? &z : nullptr, wantValues ? &m : nullptr);
                FAILED(hr))
                return hr;
            // An empty line still asks for one element, because calloc of zero elements may return
            // null and would then look like a lack of memory.
            xy = static_cast<double*>(std::calloc(2 * static_cast<size_t>(count) + (count == 0), sizeof(double)));
            if (!xy) return E_OUTOFMEMORY;
            if (wantValues) {
                perVertex = static_cast<double*>(std::calloc(static_cast<size_t>(count) + (count == 0), sizeof(double)));
                if (!perVertex) return E_OUTOFMEMORY;
            }
            if (count > 0) std::memcpy(xy, all.data(), 2 * static_cast<size_t>(count) * sizeof(double));
            if (wantValues) {
                const std::vector<double>* from = source == ValueSource::ShapeAuto ? (hasZ || !hasM ? &z : &m)
                                                  : source == ValueSource::Z       ? &z
                                                  : source == ValueSource::M       ? &m
                                                                                   : nullptr;
                if (from)
                    for (LONG i = 0; i < count; ++i) perVertex[i] = (*from)[i];
            }
        }
        // The attribute belongs to the whole line, so it is stored once, in slot 0, and flag 1
        // tells the caller to read it that way and not as a value per vertex. The slot exists even
        // for an empty line, as at least one element was allocated.
        if (!IsShapeFieldName(field.c_str(), true) && fieldIndex >= 0 && perVertex) {
            // A null attribute leaves the flag 0, as a line without one.
            double attribute = 0;
            HRESULT hr = AttributeAsDouble(feature.Get(), fieldIndex, &attribute);
            if (FAILED(hr)) return hr;
            if (hr == S_OK) {
                perVertex[0] = attribute;
                *flag = 1;
            }
        }
        *total = count;
        *coordinates = xy;
        if (values && wantValues) *values = perVertex;
        // Ownership has passed to the caller, so the local pointers are dropped and the clean-up
        // after the guarded body has nothing left to free.
        xy = perVertex = nullptr;
        return S_OK;
    });
    if (FAILED(result)) {
        release();
        *total = -1;
    }
    return result;
}

HRESULT VUCallbackManager::GetLineCount(LONG featureId, LONG* count) {
    if (!count) return E_POINTER;
    *count = -1;
    return Guarded([&]() -> HRESULT {
        LONG index = -1;
        ComPtr<IFeatureClass> featureClass;
        if (HRESULT hr = ResolveFeatureId(featureId, &index, featureClass); FAILED(hr)) return hr;
        ComPtr<IUnknown> filterObject, selectionObject;
        m_featureSymbols->GetFilterAndSelection(index, &filterObject, &selectionObject);
        // Counts features, not parts: a line of three parts counts once. The shape type is not
        // checked.
        return SelectedFeatureCount(Query<ISelectionSet>(selectionObject).Get(), Query<IQueryFilter>(filterObject).Get(),
                                    featureClass.Get(), count);
    });
}

HRESULT VUCallbackManager::GetPointsPerLine(LONG featureId, BSTR name, LONG record, LONG* count) {
    if (!count) return E_POINTER;
    *count = -1;
    return Guarded([&]() -> HRESULT {
        // Ids from 10000 to 89999 are taken as feature symbols. With an id outside that range, the
        // name is used as a path for the legacy library, and the record goes to it unchanged; a
        // count of 0 or less is then a failure.
        if (featureId < 10000 || featureId > 89999) {
            const std::string narrow = String816Helper::convert(name ? name : L"");
            *count = SHPIO_GetPointsPerLine(narrow.c_str(), record);
            return *count > 0 ? S_OK : E_FAIL;
        }
        LONG index = -1;
        ComPtr<IFeatureClass> featureClass;
        if (HRESULT hr = ResolveFeatureId(featureId, &index, featureClass); FAILED(hr)) return hr;
        LONGLONG all = 0;
        featureClass->FeatureCount(nullptr, &all);
        // Records count from 0 over the whole class, without the symbol's filter or selection:
        // with 5 features, record 4 is the last one accepted and 5 is refused.
        if (record >= all) return E_FAIL;
        LONGLONG objectId = -1;
        if (FAILED(ObjectIdOfRecord(m_featureSymbols.Get(), index, record, &objectId))) return E_FAIL;
        ComPtr<IFeature> feature;
        if (FAILED(featureClass->GetFeature(objectId, &feature)) || !feature) return E_FAIL;
        ComPtr<IGeometry> shape;
        feature->get_Shape(&shape);
        ComPtr<IPointCollection> points =
            Query<IPolyline>(shape.Get()) ? Query<IPointCollection>(shape.Get()) : ComPtr<IPointCollection>();
        // A shape that is no polyline leaves points null and fails here, with count still -1. For
        // a polyline the count covers the vertices of all its parts.
        if (!points) return E_FAIL;
        LONG n = 0;
        if (HRESULT hr = points->get_PointCount(&n); FAILED(hr)) return hr;
        *count = n;
        return S_OK;
    });
}

}  // namespace dalk
