// The output feature writer: the library's side of the legacy engine's contour and stream
// output. The grid object and the analysis band register the four callbacks below with
// Set_SHAPEW_Contour_Callbacks / Set_SHAPEW_Stream_Callbacks around a raster-to-feature
// statement; the engine then opens the output by its feature-symbol name, hands over one
// polyline per write and closes it. One writer is open per process at a time (the engine
// runs one statement at a time); it inserts through a buffered insert cursor of the
// feature class that the thread's symbol table holds under that name.
#pragma once

#include "platform/com/unknown.h"
#include "platform/host/table/feature.h"
#include "platform/host/table/feature_load.h"

#include <cstdint>
#include <memory>
#include <string>

extern "C" {
// 0 once the writer is open; 1 when it cannot be built (message 10028 is posted).
int32_t OutputFeatureOpenCallback(const char* name);
// 0 written; 1 no writer, "Id" or "Contour" missing or another failure; -7 out of memory;
// -9 size limit or access denied.
int32_t OutputFeaturePointCallback(int32_t id, double value, int32_t count, double* xy);
// 0 written; 1 no writer, a field missing or another failure; -11 out of memory; -12 size
// limit or access denied.
int32_t OutputFeatureLineCallback(int32_t arcId, int32_t gridCode, int32_t fromNode, int32_t toNode, int32_t count,
                                  double* xy);
// Flushes and closes the writer; a failing flush is posted as message 10295.
void OutputFeatureCloseCallback();
}

namespace dalk {

class OutputFeatureWriter {
public:
    enum Field { kId, kContour, kArcId, kGridCode, kFromNode, kToNode, kPointId, kFieldCount };

    // The writer on the feature symbol `name`, or the failing step's HRESULT.
    static HRESULT Create(BSTR name, std::unique_ptr<OutputFeatureWriter>& writer);
    ~OutputFeatureWriter();
    OutputFeatureWriter(const OutputFeatureWriter&) = delete;
    OutputFeatureWriter& operator=(const OutputFeatureWriter&) = delete;

    LONG FieldIndex(Field field) const { return m_fields[field]; }
    // Sets a field of the shared feature buffer (kept until the next write overwrites it).
    HRESULT SetValue(Field field, int32_t value);
    HRESULT SetValue(Field field, double value);
    // One polyline of `count` (x, y) pairs with the buffer's values.
    HRESULT WriteFeature(LONG count, const double* points);
    // Finishes the edit, flushes and releases; the first failure is the result.
    HRESULT Close();

    int32_t FeatureCount() const { return m_featureCount; }

    // Outputs bigger than this are refused in workspaces that carry the size check.
    static constexpr int64_t kSizeLimit = 2139999999;
    // Where the size estimate of a new writer starts (a test reaches the limit cheaply).
    static void SetInitialSizeEstimate(int64_t bytes);

private:
    OutputFeatureWriter() = default;
    HRESULT Build(BSTR name);

    ComPtr<IAnalysisSupport> m_support;
    ComPtr<IWorkspaceEdit> m_edit;
    ComPtr<IWorkspaceWriteBatch> m_writeSetting;
    ComPtr<IFeatureClassLoad> m_loadMode;
    ComPtr<IGeometryDef> m_geometryDef;
    VARIANT_BOOL m_zAware = VARIANT_FALSE;
    VARIANT_BOOL m_mAware = VARIANT_FALSE;
    bool m_spatialReferenceAsked = false;
    ComPtr<ISpatialReference> m_outputSpatialReference;
    ComPtr<ISpatialReference> m_inputSpatialReference;
    ComPtr<IFeatureBuffer> m_shapeSetter;
    ComPtr<IFeatureBufferSource> m_secondBuffer;
    ComPtr<IFeatureBuffer> m_buffer;
    ComPtr<IFeatureCursor> m_insertCursor;
    bool m_sizeCheck = false;
    int64_t m_estimatedSize = 4096;
    LONG m_fields[kFieldCount] = {-1, -1, -1, -1, -1, -1, -1};
    int32_t m_featureCount = 0;
    bool m_closed = false;
};

// The process-wide writer while one is open (null otherwise); for tests.
OutputFeatureWriter* OpenOutputFeatureWriter();

}  // namespace dalk
