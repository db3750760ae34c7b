// The class information of a value raster and the remap of a class information: what the
// zonal histograms read of a renderer's classes.
#pragma once

#include "platform/com/unknown.h"
#include "platform/host/class_info.h"

#include <string>

struct IRemap;

// The value raster's own class information: unique values from its category names (each
// named category, its index the value) or else its colour table (each entry), otherwise a
// stretched one, so that a plain raster counts by value. The two texts are unused here.
// E_POINTER without a dataset, the failure of a dataset that is no raster.
HRESULT GEOUTIL_GetRasterColorizerClassInfo(IUnknown* valueDataset, const std::wstring& renderer,
                                            const std::wstring& option, IRasterColorizerClassInfo** info);

struct ReclassUtil {
    // The remap of the class information's classes: a number remap where the classes hold
    // numbers (a break [low, high] to class 1..n; a unique value to its whole value, a
    // single value of other class information to 1..n), a text remap of unique texts to
    // 1..n. S_FALSE and no remap for class information without classes.
    static HRESULT CreateRemapByRasterColorizerClassInfo(IRasterColorizerClassInfo* info, IRemap** remap);
};
