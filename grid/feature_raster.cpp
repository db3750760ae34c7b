/*
 * Burns the features of a class into a grid and settles beforehand how that is to be done.
 * ReadFeatureInput fills a FeatureInput that the later steps rely on: the route test, the function
 * name, the bounds and the fill itself. RunShapeFill guards ShapeFillBody, which feeds shapes one
 * by one to the legacy fill between its init and end calls. For a text field the fill burns
 * integer codes and returns their labels, which WriteCodeLabels then puts into the grid's
 * attribute table. The legacy message list is shared state, so it is cleared before a fill and
 * read after a failure.
 */
#include "grid/feature_raster.h"

#include "engine/vu_progressor.h"
#include "platform/com/utf16.h"
#include "platform/com/variant.h"
#include "platform/host/table/feature_descriptor.h"
#include "platform/legacy/dravis/dravis.h"
#include "platform/legacy/dravis/vat_table.h"
#include "platform/legacy/lumbro/lumbro.h"
#include "platform/legacy/velkor/velkor.h"
#include "platform/pramlet/feature_data.h"
#include "platform/pramlet/geoutil_service.h"
#include "platform/pramlet/geoutil_text.h"
#include "platform/win/thread.h"

#include <cfenv>
#include <cmath>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <limits>
#include <unordered_map>

namespace dalk::analysis {

namespace {

// Puts the process id into the format, so the format needs one integer placeholder. The formatted
// part has to fit 64 characters with its terminator; the suffix is added afterwards and does not
// count towards that.
std::wstring LockName(const wchar_t* format, const wchar_t* suffix) {
    wchar_t name[64] = {};
    std::swprintf(name, 64, format, static_cast<int>(GetCurrentProcessId()));
    return std::wstring(name) + suffix;
}

bool EqualsNoCase(const std::wstring& a, const wchar_t* b) {
    const size_t n = std::wcslen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::towupper(a[i]) != std::towupper(b[i])) return false;
    return true;
}

// Takes over the string and frees it, so the caller must not use it again. A null string gives an
// empty text, and the stored length is used, which keeps embedded null characters.
std::wstring Take(BSTR text) {
    std::wstring out = text ? std::wstring(text, SysStringLen(text)) : std::wstring();
    SysFreeString(text);
    return out;
}

HRESULT PostText(LONG number, const CLSID& source, const std::wstring& text) {
    return VUErrorMgr::SetGpmMessageString(kStateMessageResult, number, source, text);
}

// A value the conversion passes over.
bool IsMissing(const VARIANT& value) {
    return value.vt == VT_EMPTY || value.vt == VT_NULL || value.vt == VT_UNKNOWN || value.vt == VT_ERROR;
}

// The text a value is coded by: a text as it is, any other value in its text form.
bool TextOf(const VARIANT& value, std::wstring& text) {
    if (value.vt == VT_BSTR) {
        text = value.bstrVal ? std::wstring(value.bstrVal, SysStringLen(value.bstrVal)) : std::wstring();
        return true;
    }
    VariantHolder converted;
    if (FAILED(VariantChangeType(&converted, &value, 0, VT_BSTR))) return false;
    text = converted.bstrVal ? std::wstring(converted.bstrVal, SysStringLen(converted.bstrVal)) : std::wstring();
    return true;
}

// The three arrays of GRID_GetPartsAndPoints, freed on every way out.
struct ShapeArrays {
    int32_t partCount = 0, pointCount = 0;
    int32_t* parts = nullptr;
    double* xy = nullptr;
    double* zm = nullptr;
    std::string type;
    ShapeArrays() = default;
    ShapeArrays(const ShapeArrays&) = delete;
    ShapeArrays& operator=(const ShapeArrays&) = delete;
    ~ShapeArrays() { Free(); }
    // The arrays are released with the C library's free, so they must come from its allocator. The
    // pointers are nulled because Free runs before each read and again in the destructor.
    void Free() {
        std::free(parts);
        std::free(xy);
        std::free(zm);
        parts = nullptr;
        xy = zm = nullptr;
    }
    // One object serves the whole feature loop: the last feature's arrays are freed before the
    // next ones are read. A feature without a shape gives E_FAIL, which the fill counts as passed
    // over and does not treat as an error.
    HRESULT Read(IFeature* feature) {
        Free();
        ComPtr<IGeometry> shape;
        HRESULT hr = feature->get_Shape(&shape);
        if (FAILED(hr) || !shape) return E_FAIL;
        return GRID_GetPartsAndPoints(shape.Get(), type, &partCount, &parts, &pointCount, &xy, &zm);
    }
};

// The fill begun by RASShapeFillInit, abandoned unless it was ended.
class FillScope {
public:
    // A fill still open here was left by an early return or an exception and is ended as an error.
    // The shape buffer is freed after that, whether or not the fill succeeded.
    ~FillScope() {
        if (m_open) RASShapeFillErrorEnd();
        if (m_shape) GRDFreeEmptyKQShape(m_shape);
    }
    void Begun() { m_open = true; }
    // The flag drops before the call, so that a failing end is not followed by a second,
    // abandoning end in the destructor.
    int32_t End() {
        m_open = false;
        return RASShapeFillEnd();
    }
    // The shape is allocated on the first request and then used again for each feature. Null means
    // that the allocation failed; the scope keeps ownership.
    void* Shape() {
        if (!m_shape) m_shape = GRDAllocateEmptyKQShape();
        return m_shape;
    }

private:
    bool m_open = false;
    void* m_shape = nullptr;
};

// A progressor that cannot be created is no error: the pointer stays null, and the fill tests it
// before each use and runs without progress.
ComPtr<IVUProgressor> ThreadProgressor() {
    ComPtr<IVUProgressor> progressor;
    YbCreateInstance(kClsidVUProgressor, nullptr, 23, uuidof<IVUProgressor>(), progressor.AsVoid());
    return progressor;
}

// The error the legacy routines left in their message list, posted; S_OK when none.
HRESULT LegacyErrors(const CLSID& source, HRESULT fallback) {
    // A level below 2 does not count as an error, and its messages stay in the list. From 2 on,
    // the text is copied out before the list is cleared, since clearing first would lose it.
    if (messevC() < 2) return S_OK;
    char buffer[1024] = {};
    meslstC(buffer);
    mesclrC();
    const std::wstring text = Utf8ToWide(buffer);
    if (text.empty()) return fallback;
    return VUErrorMgr::SetMessage(fallback, source, text, false);
}

// A failed legacy call: its own message when it left one, else E_FAIL.
HRESULT LegacyFailure(const CLSID& source) {
    // The legacy call may have failed without leaving a message, in which case LegacyErrors
    // returns S_OK. That must not reach the caller as success, so it becomes E_FAIL.
    const HRESULT hr = LegacyErrors(source, E_FAIL);
    return FAILED(hr) ? hr : E_FAIL;
}

// Opens a fresh cursor from the descriptor, so the coding pass and the burning pass each start at
// the first feature. A field that is not found still gives S_OK with an index of -1; the caller
// decides whether it can do without.
HRESULT NewCursor(IUnknown* descriptor, IFeatureCursor** cursor, LONG& valueIndex, const std::wstring& fieldName) {
    ComPtr<IFeatureCursorSource> source;
    HRESULT hr = QueryTo(descriptor, &source);
    if (FAILED(hr) || FAILED(hr = source->NewCursor(cursor)) || !*cursor) return E_FAIL;
    valueIndex = -1;
    ::BString name(fieldName.c_str());
    (*cursor)->FindField(name.Get(), &valueIndex);
    return S_OK;
}

// Runs the fill in a fixed order: init, for texts a first pass that gives out the codes, a second
// pass that burns, then the end. From Begun on, any return before End abandons the fill through
// FillScope.
HRESULT ShapeFillBody(const FeatureInput& input, const double bounds[4], double cell, const std::wstring& outputPath,
                      LONG progressCode, const CLSID& source, std::vector<std::wstring>& labels) {
    // Messages left by earlier legacy calls would otherwise be reported as errors of this fill.
    mesclrC();
    const std::string narrowPath = WideToUtf8(outputPath);
    // Texts are burnt as integer codes, so they take the same fill type as integers; other values
    // take type 0.
    const int32_t fillType = (input.isInteger || input.isText) ? 1 : 0;
    FillScope fill;
    if (RASShapeFillInit(narrowPath.c_str(), fillType, bounds, cell) != 0) return LegacyFailure(source);
    fill.Begun();

    // Text codes: 1, 2, ... in the order the texts first appear.
    std::unordered_map<std::wstring, int32_t> codes;
    // Entry 0 is an empty placeholder, so that a code is also its index in labels. Numeric input
    // returns with this one entry alone.
    labels.assign(1, std::wstring());
    if (input.isText) {
        ComPtr<IFeatureCursor> cursor;
        LONG index = -1;
        HRESULT hr = NewCursor(input.descriptor.Get(), &cursor, index, input.fieldName);
        if (FAILED(hr) || index < 0) return E_FAIL;
        ComPtr<IFeature> feature;
        while (cursor->NextFeature(&feature) == S_OK && feature) {
            VariantHolder value;
            std::wstring text;
            // The next code is the current size of labels, and a text is appended only when it is
            // new. Texts "oak", "elm", "oak" give oak 1 and elm 2, with labels holding "", "oak",
            // "elm". Missing values get no code and are counted in the second pass.
            if (SUCCEEDED(feature->get_Value(index, &value)) && !IsMissing(value) && TextOf(value, text) &&
                codes.emplace(text, static_cast<int32_t>(labels.size())).second)
                labels.push_back(text);
            feature.Reset();
        }
    }

    ComPtr<IFeatureCursor> cursor;
    LONG index = -1;
    if (FAILED(NewCursor(input.descriptor.Get(), &cursor, index, input.fieldName))) return E_FAIL;
    // With shape values the numbers come from the vertices, so a field without a column in the
    // cursor is acceptable; in the other cases there would be nothing to burn.
    if (!input.shapeValues && index < 0) return E_FAIL;
    void* shape = fill.Shape();
    if (!shape) return E_OUTOFMEMORY;
    ComPtr<IVUProgressor> progressor = ThreadProgressor();
    LONGLONG rows = 0;
    input.featureClass->FeatureCount(nullptr, &rows);
    // The progressor counts in LONG, so a larger row count is cut to the greatest LONG instead of
    // wrapping to a negative one. A failed count leaves 0 steps and does not stop the fill.
    const LONG steps = rows > std::numeric_limits<LONG>::max() ? std::numeric_limits<LONG>::max() : static_cast<LONG>(rows);
    if (progressor) {
        ::BString text(L"Converting features...");
        progressor->OnProgress(progressCode, text.Get(), 1, steps);
    }
    struct ResetProgress {
        IVUProgressor* p;
        ~ResetProgress() {
            if (p) p->Reset();
        }
    } resetProgress{progressor.Get()};

    LONGLONG passedOver = 0;
    ShapeArrays arrays;
    ComPtr<IFeature> feature;
    while (cursor->NextFeature(&feature) == S_OK && feature) {
        // Moving the feature out leaves the loop variable empty for the next call, and the row is
        // released at the end of its turn on each path, the continue statements included.
        ComPtr<IFeature> current = std::move(feature);
        if (FAILED(arrays.Read(current.Get()))) {
            ++passedOver;
            continue;
        }
        // A failing step is the user's cancel. The error information it left is cleared first, so
        // that the cancel message is the one the caller sees; the open fill is abandoned on
        // return.
        if (progressor && FAILED(progressor->Step())) {
            SetErrorInfo(0, nullptr);
            return VUErrorMgr::SetGpmMessage(kStateMessageResult, kMsgCancelled, source);
        }
        if (input.shapeValues) {
            // Each vertex is burnt as a point of its own with its own value, whatever the type of
            // the feature. Coordinates lie in pairs, so vertex 3 starts at xy[6], while its value
            // is zm[3].
            for (int32_t i = 0; i < arrays.pointCount; ++i) {
                const int32_t start = 0;
                if (!std::isfinite(arrays.zm[i])) continue;  // a vertex without its own value
                if (GRDConvertToKQShape(0, "POINT", 1, &start, 1, arrays.xy + 2 * i, shape) != 0 ||
                    RASFillShape(shape, arrays.zm[i]) < 0)
                    return LegacyFailure(source);
            }
            continue;
        }
        VariantHolder value;
        // A feature without a value leaves its cells untouched. It is only counted, and the total
        // is reported once after the fill.
        if (FAILED(current->get_Value(index, &value)) || IsMissing(value)) {
            ++passedOver;
            continue;
        }
        double burn = 0.0;
        if (input.isText) {
            std::wstring text;
            const auto code = TextOf(value, text) ? codes.find(text) : codes.end();
            // A text the coding did not meet has no code: it is passed over, never burnt.
            if (code == codes.end()) {
                ++passedOver;
                continue;
            }
            burn = code->second;
        } else {
            VariantHolder number;
            // Integer fields are converted to VT_I4 before they are widened to double, so an
            // integer grid receives whole numbers only. A value that cannot be converted is passed
            // over and does not end the run.
            if (FAILED(VariantChangeType(&number, &value, 0, input.isInteger ? VT_I4 : VT_R8))) {
                ++passedOver;
                continue;
            }
            burn = input.isInteger ? static_cast<double>(number.lVal) : number.dblVal;
        }
        // The two calls report failure differently: the conversion by any non-zero result, the
        // fill by a negative one. The fill is not tried when the conversion failed, as the shared
        // shape would not hold this feature.
        if (GRDConvertToKQShape(0, arrays.type.c_str(), arrays.partCount, arrays.parts, arrays.pointCount, arrays.xy,
                                shape) != 0 ||
            RASFillShape(shape, burn) < 0)
            return LegacyFailure(source);
    }
    arrays.Free();
    // The end call can itself fail, and errors may also stand in the message list after it
    // succeeds, so both are checked before the grid counts as written.
    if (fill.End() != 0) return LegacyFailure(source);
    if (HRESULT hr = LegacyErrors(source, E_FAIL); FAILED(hr)) return hr;
    // Posted with status 1 and its result ignored: features passed over are a warning, and the
    // fill still succeeds.
    if (passedOver > 0)
        VUErrorMgr::SetGpmMessageString(1, kMsgFeaturesPassedOver, source, std::to_wstring(passedOver));
    return S_OK;
}

}  // namespace

// The mutex is built before the hold that takes it, and the hold lasts as long as the object does.
NamedProcessLock::NamedProcessLock(const wchar_t* format, const wchar_t* suffix)
    : m_mutex(FALSE, LockName(format, suffix).c_str()), m_hold(m_mutex) {}

// Fills input step by step, and later steps use earlier ones: the join lookup needs the field
// name, and the integer tests need the plain name and the table. On failure input may be partly
// filled and must not be used.
HRESULT ReadFeatureInput(IUnknown* descriptor, ISpatialReference* outputSr, const CLSID& source, FeatureInput& input) {
    ComPtr<IFeatureClassInput> features;
    if (!descriptor || FAILED(QueryTo(descriptor, &features)) || FAILED(features->get_FeatureClass(&input.featureClass)) ||
        !input.featureClass)
        return VUErrorMgr::SetGpmMessage(kStateMessageResult, kMsgNoFeatureClass, source);
    input.descriptor = ComPtr<IUnknown>(descriptor);
    std::wstring name;
    GEOUTIL_GetDataMessageName(input.featureClass.Get(), name);
    LONGLONG count = 0;
    if (FAILED(input.featureClass->FeatureCount(nullptr, &count)) || count < 1)
        return PostText(kMsgNoFeatures, source, name);
    input.featureClass->get_ShapeType(&input.geometryType);
    if (input.geometryType < dalkGeometryPoint || input.geometryType > dalkGeometryPolygon)
        return PostText(kMsgUnsupportedShapeType, source, name);

    ComPtr<IGeoDataDescriptor> described;
    if (FAILED(QueryTo(descriptor, &described)) || FAILED(described->get_Field(&input.field)) || !input.field)
        return PostText(kMsgMissingInterface, source, L"IField");
    BSTR fieldName = nullptr;
    input.field->get_Name(&fieldName);
    input.fieldName = Take(fieldName);
    LONG vt = VT_EMPTY;
    input.field->get_VarType(&vt);
    // Only the variant type decides at this point; the tests further down can still turn a numeric
    // field into an integer one. The numeric range runs from VT_I2 to VT_DATE, so dates count as
    // numeric and texts do not.
    input.isInteger = vt == VT_I2 || vt == VT_I4 || vt == VT_UI1;
    input.isText = vt == VT_BSTR;
    input.isNumeric = (vt >= VT_I2 && vt <= VT_DATE) || vt == VT_UI1;
    input.plainFieldName = input.fieldName;
    input.valueField = input.field;

    HRESULT hr = S_OK;
    ComPtr<IJoinedFeatureClass> join;
    // In a join the field belongs to one of the joined tables, so the table and the field are
    // looked up there.
    if (SUCCEEDED(QueryTo(input.featureClass.Get(), &join)) && join) {
        input.isJoin = true;
        ComPtr<IJoinedTables> tables;
        ::BString qualified(input.fieldName.c_str());
        if (FAILED(hr = QueryTo(join.Get(), &tables)) || FAILED(hr = tables->TableOfField(qualified.Get(), &input.fieldTable)))
            return hr;
        if (!input.fieldTable) return PostText(kMsgMissingInterface, source, L"ITable");
        // The part after the last dot is the name within its own table: "roads.GRIDCODE" gives
        // "GRIDCODE". A name without a dot is kept whole.
        const size_t dot = input.fieldName.rfind(L'.');
        if (dot != std::wstring::npos) input.plainFieldName = input.fieldName.substr(dot + 1);
        ComPtr<IFields> fields;
        LONG index = -1;
        ::BString plain(input.plainFieldName.c_str());
        if (FAILED(hr = input.fieldTable->get_Fields(&fields)) || FAILED(hr = fields->FindField(plain.Get(), &index)))
            return hr;
        if (index < 0) return PostText(kMsgMissingInterface, source, L"IField");
        input.valueField.Reset();
        if (FAILED(hr = fields->get_Field(index, &input.valueField))) return hr;
    } else if (FAILED(hr = QueryTo(input.featureClass.Get(), &input.fieldTable))) {
        return hr;
    }

    // A code field is an integer field only when it has no decimals.
    LONG scale = 0;
    // A scale that cannot be read stays 0 and so counts as no decimals. A double field named ID
    // becomes an integer field with scale 0 and stays as it is with scale 2.
    input.field->get_Scale(&scale);
    if (input.isNumeric && scale == 0) {
        for (const wchar_t* code : {L"GRIDCODE", L"GRID_CODE", L"GRID-CODE", L"ID"})
            if (EqualsNoCase(input.plainFieldName, code)) input.isInteger = true;
    }
    LONG fieldType = 0;
    input.field->get_Type(&fieldType);
    input.isObjectId = fieldType == dalkFieldTypeOID;
    input.isShapefile = GEOUTIL_IsShapeFile(input.fieldTable.Get()) != 0;
    // A shapefile's numeric field can hold whole numbers although its variant type is not an
    // integer one, so its definition is asked. If that fails, the field stays non-integer.
    if (input.isShapefile && !input.isInteger && input.isNumeric) {
        int integer = 0;
        if (SUCCEEDED(GEOUTIL_IsShapefileFCIntegerField(input.fieldTable.Get(), input.plainFieldName, &integer)) && integer)
            input.isInteger = true;
    }
    ComPtr<ITable> shapeTable;
    int isShape = 0;
    if (FAILED(hr = GRID_IsShapeField(input.featureClass.Get(), input.field.Get(), &shapeTable, &isShape))) return hr;
    input.shapeValues = isShape && GRID_FeatureClassHasZorM(shapeTable.Get());

    // The statement route is considered only for unjoined shapefile polygons with a non-text
    // field. Any routeFlag other than 0 closes it again.
    if (input.isShapefile && input.geometryType == dalkGeometryPolygon && !input.isText && !input.isJoin) {
        input.routeOpen = true;
        ComPtr<ISelectionSet> selection;
        features->get_SelectionSet(&selection);
        if (!selection) {
            ComPtr<ISelectionDescriptor> options;
            // The preset value is non-zero, so a descriptor that cannot give its flag keeps the
            // route closed: as an unsigned value it becomes 65535, not 0.
            SHORT flag = static_cast<SHORT>(0xFFFF);
            if (SUCCEEDED(QueryTo(descriptor, &options))) options->get_Flag(&flag);
            input.routeFlag = static_cast<uint16_t>(flag);
        }
        // Geometry is examined only while the route is still open. A spatial reference that does
        // not match the output's closes it; otherwise the class must also be without z and m
        // values to count as plain.
        if (input.routeFlag == 0) {
            ComPtr<IGeoDataset> geo;
            ComPtr<ISpatialReference> sr;
            if (SUCCEEDED(QueryTo(input.featureClass.Get(), &geo))) geo->get_SpatialReference(&sr);
            if (!GEOUTIL_IsSpatialRefCompatiable(sr.Get(), outputSr)) input.routeFlag = 1;
            else input.plainGeometry = GRID_FeatureClassHasZorM(input.featureClass.Get()) == 0;
        }
    }
    GEOUTIL_GetFeatureClassPath(input.featureClass.Get(), input.shapefilePath);
    return S_OK;
}

// Accepts printable ASCII without spaces, commas, brackets or quotes, since such characters could
// split or end an argument within the statement. "C:\data\a.shp" passes, while "C:\my data\a.shp"
// and an empty text do not.
bool IsPlainStatementArgument(const std::wstring& text) {
    if (text.empty()) return false;
    for (wchar_t c : text)
        if (c < 0x21 || c > 0x7E || std::wcschr(L",()'\"", c)) return false;
    return true;
}

// Every condition must hold. The path is always checked as an argument, but the field name only
// when the values come from a field and not from the shape.
bool TakesStatementRoute(const FeatureInput& input) {
    return input.isShapefile && input.geometryType == dalkGeometryPolygon && !input.isObjectId && input.routeOpen &&
           input.routeFlag == 0 && input.plainGeometry && input.isInteger &&
           IsPlainStatementArgument(input.shapefilePath) &&
           (input.shapeValues || IsPlainStatementArgument(input.fieldName));
}

// Points and lines take the expanding function unless the extent was set explicitly; polygons
// never do.
const wchar_t* FeatureFunctionName(const FeatureInput& input, LONG extentKind) {
    return extentKind == kKindExplicit || input.geometryType == dalkGeometryPolygon ? L"MakeFromFeatureNoExpand"
                                                                                      : L"MakeFromFeatureExpand";
}

HRESULT FeatureCellSize(IRasterAnalysisEnvironmentBase* settings, const CLSID& source, double& cell) {
    LONG kind = 0;
    double size = 0.0;
    if (!settings || FAILED(settings->GetCellSize(&kind, &size, nullptr)) || kind != kKindExplicit)
        return VUErrorMgr::SetGpmMessage(kStateMessageResult, kMsgCellSizeKind, source);
    // The negated comparison also catches a NaN, which a plain test for size <= 0 would let
    // through; infinity is caught by the second test. The caller's cell is written only after
    // both.
    if (!(size > 0.0) || !std::isfinite(size)) {
        wchar_t text[40] = {};
        // Seventeen significant digits show the double exactly enough to tell it from its
        // neighbours, so 0.1 appears as 0.10000000000000001.
        std::swprintf(text, 40, L"%.17g", size);
        return PostText(kMsgCellSizeValue, source, text);
    }
    cell = size;
    return S_OK;
}

// Bounds are returned as xmin, ymin, xmax, ymax, the order in which the fill receives them. An
// explicit extent that is not valid is dropped in favour of the features' own.
HRESULT FeatureBounds(IRasterAnalysisEnvironmentBase* settings, const FeatureInput& input, ISpatialReference* sr,
                      double bounds[4], LONG& extentKind) {
    ComPtr<IEnvelope> extent;
    extentKind = 0;
    if (settings) settings->GetExtent(&extentKind, &extent);
    if (extentKind != kKindExplicit || !GEOUTIL_IsValidExtent(extent.Get(), false)) {
        extent.Reset();
        ComPtr<IGeoDataset> geo;
        HRESULT hr = QueryTo(input.descriptor.Get(), &geo);
        if (FAILED(hr) || FAILED(hr = geo->get_Extent(&extent))) return hr;
        // Only the features' own extent is in their system; an explicit one is the output's.
        ComPtr<IEnvelope> projected;
        // When the output system is not valid or the projection fails, the extent stays in the
        // features' own coordinates and the call still succeeds.
        if (GEOUTIL_IsValidSpatialReference(sr) && SUCCEEDED(GEOUTIL_ProjectExtent(extent.Get(), sr, &projected)) &&
            projected)
            extent = projected;
    }
    if (!extent) return E_FAIL;
    extent->get_XMin(&bounds[0]);
    extent->get_YMin(&bounds[1]);
    extent->get_XMax(&bounds[2]);
    extent->get_YMax(&bounds[3]);
    return S_OK;
}

HRESULT RunShapeFill(const FeatureInput& input, const double bounds[4], double cell, const std::wstring& outputPath,
                     LONG progressCode, const CLSID& source, std::vector<std::wstring>& labels) {
    // An exception must not leave through the callers, which expect an HRESULT. By the time it is
    // caught, the fill has been abandoned and the cursors and arrays released by their
    // destructors.
    try {
        return ShapeFillBody(input, bounds, cell, outputPath, progressCode, source, labels);
    } catch (...) {
        // The legacy code may have left rounding modes or exception masks changed; the default
        // floating-point state is restored before other code computes with it.
        std::fesetenv(FE_DFL_ENV);
        return PostText(kMsgLegacyCallFailed, source, outputPath);
    }
}

HRESULT WriteCodeLabels(const std::wstring& gridPath, const std::wstring& fieldName, LONG width,
                        const std::vector<std::wstring>& labels, const CLSID& source) {
    const std::string path = WideToUtf8(gridPath);
    const std::string tablePath = dravis::VatPath(path);
    dravis::VatTable table;
    std::string reason;
    // The attribute table is built only when it cannot be read, and is then read again. Both have
    // to succeed, as the labels are stored beside its codes.
    if (!dravis::ReadVat(tablePath, table, reason) &&
        (VatBuild(path.c_str(), 0, 0, 0) != 0 || !dravis::ReadVat(tablePath, table, reason)))
        return PostText(kMsgNoOutputTable, source, gridPath);
    const int value = table.FieldIndex("VALUE");
    if (value < 0) return PostText(kMsgNoOutputTable, source, gridPath);
    size_t longest = 1;
    std::vector<std::string> texts(labels.size());
    for (size_t code = 0; code < labels.size(); ++code) {
        texts[code] = WideToUtf8(labels[code]);
        longest = std::max(longest, texts[code].size());
    }
    dravis::VatField field;
    field.name = WideToUtf8(fieldName);
    field.type = OFTString;
    // The wider of the requested width and the longest label in UTF-8 bytes is used, kept within 1
    // to 254: a request of 20 with a label of 35 gives 35. A width of 0 or less leaves the choice
    // to the labels.
    field.width = static_cast<int>(std::clamp<size_t>(width > 0 ? std::max<size_t>(size_t(width), longest) : longest, 1, 254));
    int column = table.FieldIndex(field.name);
    // An existing column of that name is filled again with its definition unchanged. For a new one
    // each row is lengthened too, because the loop below indexes rows by column number.
    if (column < 0) {
        table.fields.push_back(field);
        column = static_cast<int>(table.fields.size()) - 1;
        for (auto& row : table.rows) row.resize(table.fields.size());
    }
    for (auto& row : table.rows) {
        const dravis::VatCell& code = row[static_cast<size_t>(value)];
        dravis::VatCell& label = row[static_cast<size_t>(column)];
        label = dravis::VatCell();
        // A code outside the labels gets an empty text.
        label.null = false;
        // Code 0 is left out because entry 0 of the labels is only the placeholder. With two texts
        // the array has three entries, so codes 1 and 2 get a text.
        if (!code.null && code.integer > 0 && static_cast<uint64_t>(code.integer) < texts.size())
            label.text = texts[static_cast<size_t>(code.integer)];
    }
    // The grid itself is complete by now, so a table that cannot be written gives a warning and
    // not a failure.
    if (!dravis::WriteVat(tablePath, table, reason))
        VUErrorMgr::SetGpmMessageString(1, kMsgLabelsNotWritten, source, fieldName);
    return S_OK;
}

// Borrows a unique name made for the folder and keeps only its last part: "C:\t\g_g1" would become
// "in_memory\g_g1". An empty result means that no name could be made.
std::wstring InMemoryTempName(const std::wstring& folder) {
    const std::wstring unique = GEOUTIL_CreateTempNameShort(folder, L"g_g", 13);
    if (unique.empty()) return {};
    return L"in_memory\\" + std::filesystem::path(unique).filename().wstring();
}

// The outcome of the deletion is not reported, so a caller cleaning up after a failure keeps its
// own error.
void DeleteGrid(const std::wstring& name) { GridDelete(WideToUtf8(name).c_str()); }

// The path is emptied first, so a failure before the last call leaves no old text in it. A null
// band gives E_POINTER, and a band that succeeds without handing over a dataset gives E_FAIL.
HRESULT BoundGridPath(IRasterBand* band, std::wstring& path) {
    path.clear();
    ComPtr<IRasterDataset> dataset;
    ComPtr<IDataset> named;
    HRESULT hr = band ? band->get_RasterDataset(&dataset) : E_POINTER;
    if (FAILED(hr) || !dataset || FAILED(hr = QueryTo(dataset.Get(), &named))) return FAILED(hr) ? hr : E_FAIL;
    return GEOUTIL_GetDatasetFullPathShort(named.Get(), path);
}

}  // namespace dalk::analysis
