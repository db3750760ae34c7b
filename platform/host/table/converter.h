// The dataset converter: makes any geodataset into a raster that matches an analysis
// environment. Rasters pass through; feature classes (or zone descriptors over them) are
// burnt at cell centres with GDAL's rasteriser into a 32-bit integer zone raster in the
// in-memory workspace. Under the overlap policy "distinct sets" every distinct set of
// overlapping features gets its own code, and the overlap information lists, per code,
// the features it stands for. Zonal statistics over zone features is its caller.
#pragma once

#include "platform/com/unknown.h"
#include "platform/host/environment.h"
#include "platform/host/raster.h"
#include "platform/host/table/arrays.h"

// How overlapping zone features are rasterised.
enum dalkGPRasterizeOverlapPolicy : int32_t {
    dalkGPRasterizeOverlapLast = 0,      // the feature drawn last wins the cell
    dalkGPRasterizeOverlapFirst = 1,     // the first feature keeps the cell
    dalkGPRasterizeOverlapDistinct = 2,  // each distinct set of features gets its own code
};

// Per code, the features it stands for. Codes are 0, 1, 2, ... in order of first
// appearance in the raster (row by row). With a zone field, a feature id is the feature's
// zone value for numeric fields, and its 1-based position in the feature class for text
// fields, whose names are then listed in the name collection at id - 1.
DALK_INTERFACE_(IRasterizeOverlapInfoPS, IUnknown, "{5B0D7C22-3E1A-4F6B-8C9D-0E1F2A3B4C51}") {
    virtual HRESULT get_Codes(IArray** codes) = 0;                     // 3: one IDoubleArray per code
    virtual HRESULT get_CodeCount(LONG* count) = 0;                    // 4
    virtual HRESULT get_Names(IStringArray** names) = 0;               // 5: S_FALSE and null without text zones
};

DALK_INTERFACE_(IRasterizeOverlap, IUnknown, "{F7C02B6D-D0A6-482A-9EFA-1F7DD95B2F30}") {
    virtual HRESULT get_OverlapPolicy(LONG* policy) = 0;               // 3
    virtual HRESULT put_OverlapPolicy(LONG policy) = 0;                // 4: E_INVALIDARG outside 0..2
    // 5: the information of the last rasterisation; S_FALSE and null before any.
    virtual HRESULT get_OverlapInfo(IRasterizeOverlapInfoPS** info) = 0;
};

// The grid feature zones are burnt on: a raster of the analysis (its extent, cell count,
// and own cell width and height, square or not), so that the zones meet its cells one to
// one. Without one the environment's extent and cell size make a grid of square cells.
DALK_INTERFACE_(IRasterizeGrid, IUnknown, "{3C1E9A47-6B2D-4F0E-A8D5-7E2B91C4F603}") {
    virtual HRESULT putref_GridRaster(IRaster* raster) = 0;            // 3: null forgets it
};

DALK_INTERFACE_(IRasterOpBaseSPS, IUnknown, "{B6CE2A5D-E16E-4B10-BCF8-4211C9D3E8A5}") {
    DALK_RESERVED_SLOTS(3, 11)
    // 12: the dataset as a raster under the converter's environment. `operation` and the
    // two numbers are accepted as callers pass them (their own interface, 0, -1).
    // A feature class needs a cell size: the environment's, else the shorter side of the
    // extent / 250. Extent: the environment's, else the features'.
    virtual HRESULT ToRaster(IUnknown* operation, IGeoDataset* dataset, IRaster** raster, LONG reserved,
                             LONG band) = 0;
};

namespace dalk::host::table {

inline constexpr CLSID CLSID_DatasetConverter = dalk::ParseGuid("{A539C928-91F9-4C04-98DC-4E39B7E8E7C4}");

// A converter with a fresh environment (same as creating the class).
ComPtr<IRasterOpBaseSPS> CreateDatasetConverter();

}  // namespace dalk::host::table
