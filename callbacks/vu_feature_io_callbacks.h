// IVUFeatureIOCallbacks: the feature half of VUCallbackManager, through which the legacy
// engine's feature I/O callbacks (feature_io_callbacks.cpp) open, measure and read the
// host's feature classes held as feature symbols (ids 10,000 to 89,999), and through which
// the surface-interpolation routines get their points, contours, streams and areas.
// The reader state (value field, multipoint cursor, projection) belongs to the manager,
// so one feature class is read at a time on a thread.
#pragma once

#include "engine/vu_symbol_table_interfaces.h"
#include "platform/com/types.h"
#include "platform/com/unknown.h"
#include "platform/host/table/arrays.h"

#include <cstdint>

DALK_INTERFACE_(IVUFeatureIOCallbacks, IUnknown, "{5CCE1FF0-6433-4C20-B547-AC83B1374D0E}") {
    // 1-3: kinds 1 point source, 2 line source, -1 neither; open and close of a symbol.
    virtual HRESULT GetFeatureDatasetKind(BSTR name, LONG* kind) = 0;
    virtual HRESULT OpenFeatureClass(BSTR name, BSTR itemName, LONG* featureId) = 0;
    virtual HRESULT CloseFeatureClass(LONG featureId) = 0;
    // 4-6: status 0 read, -3 read with a null attribute, -1 none.
    virtual HRESULT ReadPoint(LONG featureId, double* x, double* y, double* value, LONG* status) = 0;
    virtual HRESULT ReadAllPoints(LONG featureId, LONG* count, double* triples) = 0;
    virtual HRESULT ReadPointsByRecord(LONG featureId, LONG count, const LONG* records, double* coordinates) = 0;
    // 7-9: lines. `record` of ReadLineParts is six 32-bit words; the arrays of ReadLineMulti
    // come from calloc and pass to the caller, `partSizes` is the caller's (grown by realloc).
    virtual HRESULT ReadLine(LONG featureId, double* coordinates, double* value, LONG* vertexCount) = 0;
    virtual HRESULT ReadLineParts(LONG featureId, VARIANT_BOOL flag, LONG* objectId, LONG* record, LONG* partCount,
                                  LONG* parts, double* x, double* y, double* value) = 0;
    virtual HRESULT ReadLineMulti(LONG featureId, LONG* partCount, LONG** partSizes, double** coordinates,
                                  double** values, LONG* flag, LONG* total) = 0;
    // 10-12: counts.
    virtual HRESULT GetPointCount(LONG featureId, LONG* count) = 0;
    virtual HRESULT GetLineCount(LONG featureId, LONG* count) = 0;
    virtual HRESULT GetPointsPerLine(LONG featureId, BSTR name, LONG record, LONG* count) = 0;
    // 13: xmin, ymin, xmax, ymax in the class's own spatial reference.
    virtual HRESULT GetFeatureExtent(BSTR name, double* extent) = 0;
    // 14-16: single records.
    virtual HRESULT GetPointByRecord(LONG featureId, LONG record, double* x, double* y) = 0;
    virtual HRESULT GetPointValueByRecord(LONG featureId, LONG number, double* value) = 0;
    virtual HRESULT GetFeatureValue(LONG featureId, LONG objectId, double* value) = 0;
    // 17: sets whether shapes are projected for two inputs; S_FALSE when nothing was compared.
    virtual HRESULT CompareSpatialReferences(BSTR first, BSTR second) = 0;
    // 18: one float per feature of the class, in update-cursor order.
    virtual HRESULT PutFeatureValues(LONG featureId, BSTR fieldName, const float* values) = 0;

    // 19-23: value file and dataset queries, record readers. `record` of
    // ReadFeatureAttributes is 24 bytes: object id, 0, x, y.
    virtual HRESULT ReadValueFile(LONG featureId, BSTR mainField, LONG fileDescriptor, LONG itemCount,
                                  IStringArray* itemNames, const dalk::ItemDefinition* items, LONG matchValue) = 0;
    virtual HRESULT ComputeMinMaxRanges(BSTR name, LONG mode, BSTR fieldName, double* minimum, double* maximum) = 0;
    virtual HRESULT GetDatasetTolerances(BSTR name, LONG count, const LONG* codes, LONG* flags, double* values,
                                         LONG* status) = 0;
    virtual HRESULT GetRecordCount(LONG featureId, LONG* count) = 0;
    virtual HRESULT ReadFeatureAttributes(LONG featureId, LONG* objectId, void* record, double* value,
                                          LONG* status) = 0;

    // 24-30: surface-interpolation readers. Every argument after the name is the address of
    // an engine variable or array.
    virtual HRESULT ReadSurfacePoints(BSTR name, LONG* unit, int8_t* grid8, int16_t* grid16, LONG* cellLimit,
                                      LONG* columns, LONG* unused, double* xmin, double* xmax, double* ymin,
                                      double* ymax, double* cellSize, float* zLow, float* zHigh, LONG* written,
                                      LONG* recordCounter, double* zSum, LONG* featuresRead, LONG* inRange,
                                      LONG* counted) = 0;
    virtual HRESULT ReadSurfaceContours(BSTR name, LONG* engineArg, LONG* inUnit, LONG* outUnit, int8_t* grid8,
                                        int16_t* grid16, LONG* columns, LONG* unused, double* xmin, double* xmax,
                                        double* ymin, double* ymax, double* cellSize, float* zLow, float* zHigh,
                                        double* xs, double* ys, void* crossArg4, LONG* capacity, LONG* longest,
                                        LONG* mostNodes, LONG* runsWritten, LONG* runNumber, void* crossArg6,
                                        void* crossArg8, void* crossArg7, LONG* verticesWritten, double* heightSum,
                                        LONG* verticesRead, LONG* verticesInRuns, LONG* verticesSimplified,
                                        LONG* verticesWritten2) = 0;
    virtual HRESULT ReadSurfaceSinks(BSTR name, LONG* unit, int8_t* grid8, int16_t* grid16, LONG* cellLimit,
                                     LONG* columns, LONG* unused, double* xmin, double* xmax, double* ymin,
                                     double* ymax, double* cellSize, float* zLow, float* zHigh, LONG* written,
                                     LONG* inRange, double* valueSum, LONG* featuresRead, LONG* inside) = 0;
    virtual HRESULT ReadSurfaceStreams(BSTR name, LONG* engineArg, LONG* unit, double* xmin, double* xmax,
                                       double* ymin, double* ymax, double* cellSize, double* xs, double* ys,
                                       LONG* capacity, LONG* longest, LONG* mostNodes, LONG* linesWritten,
                                       LONG* verticesWritten, LONG* verticesRead, LONG* verticesKept,
                                       LONG* verticesSimplified) = 0;
    virtual HRESULT ReadSurfacePolygons(BSTR name, LONG* engineArg, LONG* ringUnit, double* xmin, double* xmax,
                                        double* ymin, double* ymax, double* cellSize, float* margin, double* xs,
                                        double* ys, LONG* capacity, LONG* longest, LONG* mostNodes,
                                        LONG* ringsWritten, LONG* openRings, LONG* verticesRead,
                                        LONG* verticesWritten) = 0;
    virtual HRESULT ReadSurfaceCliffs(BSTR name, LONG* engineArg, LONG* unit, double* xmin, double* xmax,
                                      double* ymin, double* ymax, double* cellSize, double* xs, double* ys,
                                      LONG* capacity, LONG* vertexBound, LONG* mostNodes, LONG* linesWritten,
                                      LONG* verticesWritten, LONG* verticesRead, LONG* verticesKept,
                                      LONG* verticesSimplified) = 0;
    virtual HRESULT ReadSurfaceLakes(BSTR name, LONG* engineArg, LONG* ringUnit, LONG* lakeUnit, double* xmin,
                                     double* xmax, double* ymin, double* ymax, double* cellSize, float* margin,
                                     double* xs, double* ys, LONG* capacity, double* copyXs, double* copyYs,
                                     LONG* copyCapacity, LONG* longest, LONG* mostNodes, LONG* ringsWritten,
                                     LONG* openRings, LONG* verticesRead, LONG* verticesWritten) = 0;

    // 31-32: record readers with item values; the item list, flags and item values are
    // indexed from 1 (entry 0 is the empty text).
    virtual HRESULT ReadFeaturesToBuffer(LONG featureId, IStringArray* items, LONG* flags, double* x, double* y,
                                         double* value, double* itemValues, LONG* status) = 0;
    virtual HRESULT ReadFeaturesToBufferEx(LONG featureId, IStringArray* items, LONG* flags, LONG* partCount,
                                           LONG** partCounts, double** coordinates, double** values, LONG* status,
                                           double* itemValues, LONG* vertexCount) = 0;
};
