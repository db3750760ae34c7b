// The output feature writer and the callbacks the legacy engine calls it through.
#include "callbacks/output_feature_writer.h"

#include "callbacks/callback_frame.h"
#include "engine/symbol_host.h"
#include "engine/vu_symbol_table_interfaces.h"
#include "platform/com/errorinfo.h"
#include "platform/com/variant.h"
#include "platform/host/table/table_host.h"
#include "platform/pramlet/output_names.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_map.h"

#include <cmath>
#include <new>
#include <vector>

namespace dalk {
namespace {

constexpr DWORD kClassContext = 23;
// Number of the message that OutputFeatureOpenCallback posts when a writer cannot be built.
// kMessageWriteFile is its counterpart for a failure that shows only when the writer closes.
constexpr LONG kMessageCreateFile = 10028;
constexpr LONG kMessageWriteFile = 10295;
// WriteFeature flushes the insert cursor when the feature count reaches a multiple of this: at
// feature 1000, 2000 and so on.
constexpr int32_t kFlushEvery = 1000;
// Given to the workspace while a writer is open; Close puts 0 back.
constexpr LONG kBatchSize = 1000;

// Build copies this into m_estimatedSize, so a change reaches writers built afterwards and not the
// one already open.
int64_t s_initialSizeEstimate = 4096;

// Unsynchronised on purpose: the legacy engine runs one statement at a time and calls the
// writer only from inside it, on the statement's thread.
std::unique_ptr<OutputFeatureWriter> s_writer;
// The name the engine opened the writer with, kept because a failure at close must still name the
// output. It is set and cleared together with s_writer.
std::wstring s_writerName;

using symbol::Query;

// A write callback's code: 0 when the body succeeds, the engine's codes for a failed
// allocation and for an output grown too large, 1 for any other failure.
template <class Fn>
int32_t WriteCallbackCode(int32_t outOfMemory, int32_t tooLarge, Fn&& body) noexcept {
    // The caller is the legacy engine, reached through a C callback, so an exception must end here
    // as a code. The vertex array in WriteFeature, for one, can throw bad_alloc.
    try {
        const HRESULT hr = body();
        if (SUCCEEDED(hr)) return 0;
        if (hr == E_OUTOFMEMORY) return outOfMemory;
        // WriteFeature reports an output past the size limit as E_ACCESSDENIED, so a host call
        // that fails with the same HRESULT gets the same code: -9 from the point callback, -12
        // from the line callback.
        if (hr == E_ACCESSDENIED) return tooLarge;
        return 1;
    } catch (const std::bad_alloc&) {
        return outOfMemory;
    } catch (...) {
        return 1;
    }
}

// "name" with the host's own reason in brackets when the failing call left one.
std::wstring WithReason(const std::wstring& name) {
    // GetErrorInfo hands over the thread's error object and clears it, so the reason can be
    // fetched once; a second call would give the bare name.
    ComPtr<IErrorInfo> info;
    if (GetErrorInfo(0, &info) != S_OK || !info) return name;
    BString description;
    if (FAILED(info->GetDescription(description.GetAddress())) || description.IsEmpty()) return name;
    return name + L" (" + description.c_str() + L")";
}

// A failed lookup and an absent field both become -1, the value that SetValue and the write
// callbacks test for. A class that lacks some of the fields can therefore still be opened.
LONG FindFieldIndex(IFeatureClass* featureClass, const wchar_t* name) {
    LONG index = -1;
    if (FAILED(featureClass->FindField(BString(name), &index))) return -1;
    return index;
}

// Shared by the open and the close callback, and does nothing without a writer. A failing Close is
// reported only as a message, which has to be built before s_writerName is cleared; the writer is
// dropped either way.
void CloseOpenWriter() {
    if (!s_writer) return;
    const HRESULT hr = s_writer->Close();
    if (FAILED(hr)) VUErrorMgr::SetGpmMessageString(hr, kMessageWriteFile, kClsidVUCallbackManager, WithReason(s_writerName));
    s_writer.reset();
    s_writerName.clear();
}

}  // namespace

// Affects the next Build only; lowering the room left this way lets kSizeLimit be reached after
// few features.
void OutputFeatureWriter::SetInitialSizeEstimate(int64_t bytes) { s_initialSizeEstimate = bytes; }

OutputFeatureWriter* OpenOutputFeatureWriter() { return s_writer.get(); }

// The caller's pointer is emptied first and filled only after a complete Build, so after any
// failure it is null and never holds a half-built writer.
HRESULT OutputFeatureWriter::Create(BSTR name, std::unique_ptr<OutputFeatureWriter>& writer) {
    writer.reset();
    std::unique_ptr<OutputFeatureWriter> made(new (std::nothrow) OutputFeatureWriter());
    if (!made) return E_OUTOFMEMORY;
    const HRESULT hr = made->Build(name);
    if (FAILED(hr)) {
        // Build may have stopped after switching on load-only mode, so the partial writer is
        // closed too. Close tests each pointer before using it, and its own result is dropped in
        // favour of the build failure.
        made->Close();
        return hr;
    }
    writer = std::move(made);
    return S_OK;
}

// Harmless after an explicit Close, because m_closed makes the second call return at once. A
// failure met here is lost, so a caller that needs the result calls Close itself.
OutputFeatureWriter::~OutputFeatureWriter() { Close(); }

// Goes from the symbol name to the workspace and stored name in the symbol table, opens the
// feature class there, and prepares the one feature buffer that all writes share. The feature
// class is switched to loading and the insert cursor opened only after the shape field and the
// attribute fields have been looked up. A failing step returns at once and leaves the cleanup to
// Create.
HRESULT OutputFeatureWriter::Build(BSTR name) {
    m_support = callbacks::Create<IAnalysisSupport>(host::table::CLSID_AnalysisSupport);
    if (!m_support) return E_FAIL;
    ComPtr<IVUSymbolTable> symbols = callbacks::Create<IVUSymbolTable>(kClsidVUSymbolTable);
    if (!symbols) return E_FAIL;

    LONG kind = 0, index = -1;
    HRESULT hr = symbols->Find(name, &kind, &index);
    if (FAILED(hr)) return hr;
    // Find can succeed without a match; a negative index then means that the symbol table has no
    // such name.
    if (index < 0) return E_FAIL;

    ComPtr<IWorkspace> workspace;
    hr = symbols->GetDatasetAt(index, kind, &workspace);
    if (FAILED(hr)) return hr;
    ComPtr<IFeatureWorkspace> featureWorkspace = Query<IFeatureWorkspace>(workspace.Get());
    if (!featureWorkspace) return E_FAIL;
    BString storedName;
    hr = symbols->GetNameAt(index, kind, storedName.GetAddress());
    if (FAILED(hr)) return hr;
    // The class is opened by the name stored with the symbol, reduced to its base name, and not by
    // the symbol name that the engine passed.
    const std::wstring baseName = GEOUTIL_GetShapefileBaseName(storedName.c_str());
    ComPtr<IFeatureClass> featureClass;
    hr = featureWorkspace->OpenFeatureClass(BString(baseName.c_str()), &featureClass);
    if (FAILED(hr)) return hr;
    if (!featureClass) return E_FAIL;

    ComPtr<IDataset> dataset = Query<IDataset>(featureClass.Get());
    if (!dataset) return E_FAIL;
    ComPtr<IWorkspace> datasetWorkspace;
    dataset->get_Workspace(&datasetWorkspace);
    // The size limit applies to shapefile workspaces only; in other workspaces WriteFeature keeps
    // no estimate.
    m_sizeCheck = symbol::WorkspaceFactoryClass(datasetWorkspace.Get()) == host::table::CLSID_ShapefileWorkspaceFactory;

    hr = featureClass->CreateFeatureBuffer(&m_buffer);
    if (FAILED(hr)) return hr;
    if (!m_buffer) return E_FAIL;
    m_shapeSetter = Query<IFeatureBuffer>(m_buffer.Get());
    m_secondBuffer = Query<IFeatureBufferSource>(m_buffer.Get());

    BString shapeFieldName;
    hr = featureClass->get_ShapeFieldName(shapeFieldName.GetAddress());
    if (FAILED(hr)) return hr;
    LONG geometryType = 0;
    featureClass->get_ShapeType(&geometryType);
    ComPtr<IFields> fields;
    hr = featureClass->get_Fields(&fields);
    if (FAILED(hr)) return hr;
    if (!fields) return E_FAIL;
    LONG shapeIndex = -1;
    hr = fields->FindField(shapeFieldName.Get(), &shapeIndex);
    if (FAILED(hr)) return hr;
    if (shapeIndex < 0) return E_FAIL;
    hr = host::table::GetShapeFieldGeometryDef(featureClass.Get(), &m_geometryDef);
    if (FAILED(hr)) return hr;
    // Remembered for WriteFeature, which gives the same Z and M awareness to the polylines it
    // builds, so that they fit the shape field.
    m_geometryDef->get_HasZ(&m_zAware);
    m_geometryDef->get_HasM(&m_mAware);

    if (ComPtr<IGeoDataset> geoDataset = Query<IGeoDataset>(featureClass.Get()))
        geoDataset->get_SpatialReference(&m_outputSpatialReference);

    // Missing fields do not fail the build. Which ones are required depends on the write callback:
    // Id and Contour for one, arcid, the grid code and the two node fields for the other.
    m_fields[kId] = FindFieldIndex(featureClass.Get(), L"Id");
    m_fields[kContour] = FindFieldIndex(featureClass.Get(), L"Contour");
    m_fields[kArcId] = FindFieldIndex(featureClass.Get(), L"arcid");
    m_fields[kGridCode] =
        FindFieldIndex(featureClass.Get(), geometryType == dalkGeometryPolygon ? L"gridcode" : L"grid_code");
    m_fields[kFromNode] = FindFieldIndex(featureClass.Get(), L"from_node");
    m_fields[kToNode] = FindFieldIndex(featureClass.Get(), L"to_node");
    m_fields[kPointId] = FindFieldIndex(featureClass.Get(), L"pointid");

    m_loadMode = Query<IFeatureClassLoad>(featureClass.Get());
    // Switched on before the insert cursor is opened. Close switches it off again, after the
    // cursor has been released.
    if (m_loadMode) m_loadMode->put_LoadOnlyMode(VARIANT_TRUE);
    hr = featureClass->Insert(VARIANT_TRUE, &m_insertCursor);
    if (FAILED(hr)) return hr;
    if (!m_insertCursor) return E_FAIL;

    m_edit = Query<IWorkspaceEdit>(datasetWorkspace.Get());
    if (m_edit) m_edit->StartEditing(VARIANT_FALSE);
    m_writeSetting = Query<IWorkspaceWriteBatch>(datasetWorkspace.Get());
    if (m_writeSetting) m_writeSetting->put_BatchSize(kBatchSize);

    m_featureCount = 0;
    m_estimatedSize = s_initialSizeEstimate;
    m_spatialReferenceAsked = false;
    return S_OK;
}

// A field the class lacks gives E_FAIL, so the index -1 never reaches put_Value. The overload
// decides the variant type: int32_t is stored as VT_I4 and double as VT_R8.
HRESULT OutputFeatureWriter::SetValue(Field field, int32_t value) {
    if (!m_buffer || m_fields[field] < 0) return E_FAIL;
    VariantHolder v;
    v.vt = VT_I4;
    v.lVal = value;
    return m_buffer->put_Value(m_fields[field], v);
}

HRESULT OutputFeatureWriter::SetValue(Field field, double value) {
    if (!m_buffer || m_fields[field] < 0) return E_FAIL;
    VariantHolder v;
    v.vt = VT_R8;
    v.dblVal = value;
    return m_buffer->put_Value(m_fields[field], v);
}

// Stores one polyline together with whatever values the shared buffer holds, so the SetValue calls
// for a feature must come first. The geometry gets its awareness and spatial reference before its
// M values are repaired and it is simplified, and it is projected last, just before it goes into
// the buffer.
HRESULT OutputFeatureWriter::WriteFeature(LONG count, const double* points) {
    if (!m_insertCursor || !m_shapeSetter) return E_FAIL;
    if (count < 0 || (count > 0 && !points)) return E_INVALIDARG;
    if (m_sizeCheck) {
        // Each vertex counts 16 bytes (two doubles) and each feature 56 more: a line of 10
        // vertices adds 216, taking an estimate of 4096 to 4312. The estimate never shrinks, so
        // once a feature has been refused the later ones are refused as well.
        m_estimatedSize += 16 * static_cast<int64_t>(count) + 56;
        if (m_estimatedSize > kSizeLimit) return E_ACCESSDENIED;
    }

    ComPtr<IPointCollection> collection;
    HRESULT hr = YbCreateInstance(host::table::CLSID_GeometryPolyline, nullptr, kClassContext,
                                  uuidof<IPointCollection>(), collection.AsVoid());
    if (FAILED(hr)) return hr;
    if (!collection) return E_FAIL;
    std::vector<WKSPoint> vertices(static_cast<size_t>(count));
    // The coordinates are interleaved: vertex 3 is points[6] and points[7], so the caller's array
    // must hold 2 * count doubles.
    for (LONG i = 0; i < count; ++i) vertices[static_cast<size_t>(i)] = WKSPoint{points[2 * i], points[2 * i + 1]};
    hr = collection->AddWKSPoints(count, vertices.data());
    if (FAILED(hr)) return hr;

    ComPtr<IGeometry> geometry = Query<IGeometry>(collection.Get());
    if (!geometry) return E_FAIL;
    // Z through the z-awareness interface and M through the m-awareness one, as the host
    // defines them (the two must not be crossed).
    if (ComPtr<IZAware> z = Query<IZAware>(geometry.Get())) z->put_ZAware(m_zAware);
    if (ComPtr<IMAware> m = Query<IMAware>(geometry.Get())) m->put_MAware(m_mAware);

    // Asked at the first write instead of in Build, and only once. The answer, even an empty one,
    // holds for all later features of this writer.
    if (!m_spatialReferenceAsked) {
        m_spatialReferenceAsked = true;
        m_support->get_InputSpatialReference(&m_inputSpatialReference);
    }
    // The coordinates are taken to be in the input's reference. Without one they count as already
    // being in the output's reference, and the projection below is skipped.
    if (m_inputSpatialReference) geometry->putref_SpatialReference(m_inputSpatialReference.Get());
    else if (m_outputSpatialReference) geometry->putref_SpatialReference(m_outputSpatialReference.Get());

    // The vertices were added with x and y only, so their M can be undefined. NaN and values below
    // -1e38 are replaced by 0, and UpdatePoint puts the changed vertex back into the collection.
    if (m_mAware != VARIANT_FALSE) {
        LONG vertexCount = 0;
        collection->get_PointCount(&vertexCount);
        for (LONG i = 0; i < vertexCount; ++i) {
            ComPtr<IPoint> vertex;
            if (FAILED(collection->get_Point(i, &vertex)) || !vertex) continue;
            double mValue = 0;
            vertex->get_M(&mValue);
            if (std::isnan(mValue) || mValue < -1e38) {
                vertex->put_M(0.0);
                collection->UpdatePoint(i, vertex.Get());
            }
        }
    }

    if (ComPtr<IPolyline> polyline = Query<IPolyline>(geometry.Get())) polyline->SimplifyNetwork();

    // A failed projection would store the input's coordinates as the output's.
    if (m_inputSpatialReference && m_outputSpatialReference) {
        hr = geometry->Project(m_outputSpatialReference.Get());
        if (FAILED(hr)) return hr;
    }

    hr = m_shapeSetter->putref_Shape(geometry.Get());
    if (FAILED(hr)) return hr;
    VariantHolder oid;
    hr = m_insertCursor->InsertFeature(m_buffer.Get(), &oid);
    if (FAILED(hr)) return hr;
    ++m_featureCount;
    // The cursor is buffered, so a flush can fail over features accepted by earlier writes; the
    // failure is then reported as that of the current write.
    if (m_featureCount % kFlushEvery == 0) {
        hr = m_insertCursor->Flush();
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

// Carries on after a failure so that everything is released, and remembers the first one: if both
// StopEditing and Flush fail, the result is that of StopEditing. m_closed is set before any work,
// so a second call answers S_OK.
HRESULT OutputFeatureWriter::Close() {
    if (m_closed) return S_OK;
    m_closed = true;
    HRESULT result = S_OK;
    auto keep = [&result](HRESULT hr) {
        if (FAILED(hr) && SUCCEEDED(result)) result = hr;
    };
    if (m_writeSetting) m_writeSetting->put_BatchSize(0);
    if (m_edit) keep(m_edit->StopEditing(VARIANT_TRUE));
    m_writeSetting.Reset();
    m_edit.Reset();
    if (m_insertCursor) keep(m_insertCursor->Flush());
    m_insertCursor.Reset();
    if (m_loadMode) m_loadMode->put_LoadOnlyMode(VARIANT_FALSE);
    // Clears the input reference that WriteFeature reads through this object, which is why
    // m_support is released only afterwards.
    if (m_support) m_support->putref_InputSpatialReference(nullptr);
    m_loadMode.Reset();
    m_support.Reset();
    m_geometryDef.Reset();
    m_outputSpatialReference.Reset();
    m_inputSpatialReference.Reset();
    m_shapeSetter.Reset();
    m_secondBuffer.Reset();
    m_buffer.Reset();
    return result;
}

}  // namespace dalk

using dalk::OutputFeatureWriter;

// Closes a writer that is still open before building the next, so its buffered features are
// flushed and a failure is posted under its own name. The new writer is published only when
// complete; after a refused open s_writer stays null and the write callbacks answer 1.
extern "C" int32_t OutputFeatureOpenCallback(const char* name) {
    try {
        dalk::CloseOpenWriter();
        const BString wide(name ? name : "", 0);
        std::unique_ptr<OutputFeatureWriter> writer;
        const HRESULT hr = OutputFeatureWriter::Create(wide.Get(), writer);
        if (FAILED(hr)) {
            // The engine stops at a refused open; without the report every write would
            // answer 1 and the output would stay empty with no reason given.
            VUErrorMgr::SetGpmMessageString(hr, dalk::kMessageCreateFile, dalk::kClsidVUCallbackManager,
                                            dalk::WithReason(wide.c_str()));
            return 1;
        }
        dalk::s_writer = std::move(writer);
        dalk::s_writerName = wide.c_str();
        return 0;
    } catch (...) {
        return 1;
    }
}

// Stores a whole contour line of count vertices, not a single point. Both fields are checked
// before either is set, so a class without them fails before the buffer is touched.
extern "C" int32_t OutputFeaturePointCallback(int32_t id, double value, int32_t count, double* xy) {
    return dalk::WriteCallbackCode(-7, -9, [&]() -> HRESULT {
        OutputFeatureWriter* writer = dalk::s_writer.get();
        if (!writer || writer->FieldIndex(OutputFeatureWriter::kId) < 0 ||
            writer->FieldIndex(OutputFeatureWriter::kContour) < 0)
            return E_FAIL;
        HRESULT hr = writer->SetValue(OutputFeatureWriter::kId, id);
        if (SUCCEEDED(hr)) hr = writer->SetValue(OutputFeatureWriter::kContour, value);
        if (SUCCEEDED(hr)) hr = writer->WriteFeature(count, xy);
        return hr;
    });
}

extern "C" int32_t OutputFeatureLineCallback(int32_t arcId, int32_t gridCode, int32_t fromNode, int32_t toNode,
                                             int32_t count, double* xy) {
    return dalk::WriteCallbackCode(-11, -12, [&]() -> HRESULT {
        OutputFeatureWriter* writer = dalk::s_writer.get();
        if (!writer) return E_FAIL;
        const OutputFeatureWriter::Field fields[] = {OutputFeatureWriter::kArcId, OutputFeatureWriter::kGridCode,
                                                     OutputFeatureWriter::kFromNode, OutputFeatureWriter::kToNode};
        // Runs parallel to fields: values[i] belongs to fields[i], so a new field needs an entry
        // in both arrays and a higher bound in the loop that sets them.
        const int32_t values[] = {arcId, gridCode, fromNode, toNode};
        for (OutputFeatureWriter::Field field : fields)
            if (writer->FieldIndex(field) < 0) return E_FAIL;
        HRESULT hr = S_OK;
        for (int i = 0; i < 4 && SUCCEEDED(hr); ++i) hr = writer->SetValue(fields[i], values[i]);
        if (SUCCEEDED(hr)) hr = writer->WriteFeature(count, xy);
        return hr;
    });
}

// The engine gets no code back from a close, so a failure reaches the user only through the
// message that CloseOpenWriter posts.
extern "C" void OutputFeatureCloseCallback() {
    try {
        dalk::CloseOpenWriter();
    } catch (...) {
    }
}
