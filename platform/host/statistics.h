// Statistics and histogram objects of the host: plain in-memory values that the statistics
// tasks fill and the datasets store. IStatsHistogram objects aggregate: a stats-histogram
// may be created with class context 1 (in-process) as well as 23.
#pragma once

#include "platform/com/unknown.h"
#include "platform/com/variant_types.h"

DALK_INTERFACE_(IRasterStatistics, IUnknown, "{7E7E6103-FA34-11D1-8D22-0000F8780535}") {
    virtual HRESULT get_Minimum(double* v) = 0;                        // 3
    virtual HRESULT put_Minimum(double v) = 0;                         // 4
    virtual HRESULT get_Maximum(double* v) = 0;                        // 5
    virtual HRESULT put_Maximum(double v) = 0;                         // 6
    virtual HRESULT get_Mean(double* v) = 0;                           // 7
    virtual HRESULT put_Mean(double v) = 0;                            // 8
    virtual HRESULT get_StandardDeviation(double* v) = 0;              // 9
    virtual HRESULT put_StandardDeviation(double v) = 0;               // 10
    virtual HRESULT Recalculate() = 0;                                 // 11
    virtual HRESULT get_IsValid(VARIANT_BOOL* valid) = 0;              // 12
    virtual HRESULT put_IsValid(VARIANT_BOOL valid) = 0;               // 13
    virtual HRESULT get_IgnoredValues(VARIANT* values) = 0;            // 14
    virtual HRESULT put_IgnoredValues(VARIANT values) = 0;             // 15
    virtual HRESULT get_SkipFactorX(LONG* v) = 0;                      // 16
    virtual HRESULT get_SkipFactorY(LONG* v) = 0;                      // 17
    virtual HRESULT put_SkipFactorX(LONG v) = 0;                       // 18
    DALK_RESERVED_SLOTS(19, 19)
    virtual HRESULT put_SkipFactorY(LONG v) = 0;                       // 20
};

// The cell count that goes with statistics.
DALK_INTERFACE_(IRasterStatisticsCount, IUnknown, "{DF4D6BE8-3D73-4BE6-9F7D-791DD658172C}") {
    virtual HRESULT get_Count(double* count) = 0;                      // 3
    DALK_RESERVED_SLOTS(4, 24)
    virtual HRESULT put_Count(double count) = 0;                       // 25
};

// Counts (as a VT_ARRAY|VT_R8 vector) over equal bins between a lower and an upper bound.
DALK_INTERFACE_(IRasterHistogram, IUnknown, "{7ACA3D0B-0629-11D2-8D24-0000F8780535}") {
    virtual HRESULT get_Counts(VARIANT* counts) = 0;                   // 3: the caller owns the copy
    virtual HRESULT put_Counts(VARIANT counts) = 0;                    // 4
};

DALK_INTERFACE_(IRasterHistogramBins, IUnknown, "{CE577CF3-8B91-423A-96AF-FC287475AECB}") {
    // 3: binCount counts over [lower, upper]; `reserved` is null.
    virtual HRESULT PutBins(LONG binCount, double lower, double upper, void* reserved, const double* counts) = 0;
    virtual HRESULT GetBins(LONG* binCount, double* lower, double* upper) = 0;  // 4
};

struct IStatsHistogram;

DALK_INTERFACE_(IStatsHistogramValues, IUnknown, "{DBE269BF-6BDE-43F2-9BFB-D90551D7EFE3}") {
    virtual HRESULT get_Minimum(double* v) = 0;                        // 3
    virtual HRESULT put_Minimum(double v) = 0;                         // 4
    virtual HRESULT get_Maximum(double* v) = 0;                        // 5
    virtual HRESULT put_Maximum(double v) = 0;                         // 6
    virtual HRESULT get_Mean(double* v) = 0;                           // 7
    virtual HRESULT put_Mean(double v) = 0;                            // 8
    virtual HRESULT get_StandardDeviation(double* v) = 0;              // 9
    virtual HRESULT put_StandardDeviation(double v) = 0;               // 10
    virtual HRESULT get_Count(double* v) = 0;                          // 11
    virtual HRESULT put_Count(double v) = 0;                           // 12
    virtual HRESULT get_Counts(VARIANT* counts) = 0;                   // 13: the caller owns the copy
    virtual HRESULT put_Counts(VARIANT counts) = 0;                    // 14: copied; the caller keeps its array
    virtual HRESULT get_BinCount(LONG* n) = 0;                         // 15
    virtual HRESULT get_BinWidth(double* w) = 0;                       // 16
    virtual HRESULT SetEmpty() = 0;                                    // 17: no values, no histogram
    virtual HRESULT get_IsEmpty(VARIANT_BOOL* empty) = 0;              // 18
    virtual HRESULT get_HasStatistics(VARIANT_BOOL* has) = 0;          // 19
    virtual HRESULT get_HasHistogram(VARIANT_BOOL* has) = 0;           // 20
    DALK_RESERVED_SLOTS(21, 22)
    virtual HRESULT SetBinning(LONG binCount, double binWidth, double minimum, double maximum) = 0;  // 23
    DALK_RESERVED_SLOTS(24, 25)
    // 26: the counts as a raster histogram; E_FAIL when no binning was set.
    virtual HRESULT get_Histogram(IRasterHistogram** histogram) = 0;
};

DALK_INTERFACE_(IStatsHistogramMoments, IUnknown, "{14BB900C-1020-47BF-92E1-D82AD311E222}") {
    virtual HRESULT GetMoments(double* minimum, double* maximum, double* count, double* mean, double* ssd) = 0;  // 3
    // 4: ssd is the sum of squared deviations from the mean; sets mean and standard
    // deviation (population) as well.
    virtual HRESULT PutMoments(double minimum, double maximum, double count, double mean, double ssd) = 0;
};

struct IRaster;

// The histogram calculator: fills stats-histograms from a raster's cells. Item k of the
// collection (an IArray of stats-histograms) receives band k: moments, and counts over its
// own minimum and maximum in its bins (256 when it has none).
DALK_INTERFACE_(IHistogramCalculator, IUnknown, "{5EA490EE-8638-4412-9DF6-1FDA5B9A8937}") {
    DALK_RESERVED_SLOTS(3, 4)
    virtual HRESULT ComputeFromRaster(IRaster* raster, IUnknown* collection) = 0;  // 5
};

// Merging of stats-histograms (moments combined, counts added when the binning agrees).
DALK_INTERFACE_(IStatsHistogram, IUnknown, "{2B9062E8-DF44-4012-A0E4-CF0EFAA21693}") {
    virtual HRESULT Aggregate(IStatsHistogram* other) = 0;             // 3
};

DALK_INTERFACE_(IHistogramSettings, IUnknown, "{7C39B731-A6A8-4843-A734-FF607331E57A}") {
    virtual HRESULT get_BinCount(LONG* n) = 0;                         // 3
    virtual HRESULT put_BinCount(LONG n) = 0;                          // 4
    virtual HRESULT put_UniqueValueLimit(LONG limit) = 0;              // 5
    virtual HRESULT get_UniqueValueLimit(LONG* limit) = 0;             // 6
};

// The table sink: (value, count) pairs in the order added.
DALK_INTERFACE_(IValueCountSink, IUnknown, "{E07D1C59-C0DA-4A19-BDFA-C555CA4E0971}") {
    virtual HRESULT AddValue(double value, double count, void* reserved) = 0;  // 3
};
DALK_INTERFACE_(IValueCountTable, IUnknown, "{B2768AB2-E583-4CCF-831D-36237C2F520A}") {
    DALK_RESERVED_SLOTS(3, 6)
    virtual HRESULT get_Value(LONG index, double* value) = 0;          // 7
    virtual HRESULT get_Count(LONG index, double* count) = 0;          // 8
    virtual HRESULT get_Size(LONG* size) = 0;                          // 9
};
