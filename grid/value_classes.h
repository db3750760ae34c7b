// The value classes of a zonal histogram, once for the grid object and the band: the class
// information (the caller's or the value raster's own), class mode or value mode, the classes
// and their labels, and the range and remap channel the counters count them through.
#pragma once

#include "grid/counting_classes.h"
#include "platform/host/class_info.h"

#include <functional>
#include <string>
#include <vector>

namespace dalk::analysis::counting {

inline constexpr LONG kMsgNoClassInfo = 10397;
inline constexpr LONG kMsgClassWidth = 10399;

// The 50-class rule: a number remap of this many classes or more counts by value.
inline constexpr LONG kClassModeLimit = 50;

struct ValueClasses {
    ComPtr<IRasterColorizerClassInfo> info;
    bool unique = false, valueMode = false, classified = false;
    bool classMode = false;
    // LABEL is written: class mode, and the band always (labelled by value without classes).
    bool labelled = false;
    // The classes: their labels, the position of row 0 and the number of positions, and the
    // positions that hold a class.
    int32_t count = 0;
    std::vector<std::wstring> labels;
    std::vector<int64_t> positions;  // class i's position (class order)
    int32_t minimum = 1;
    int64_t width = 0;
    std::vector<bool> bits;
    ComPtr<IRemap> remap;
    ComPtr<INumberRemap> numbers;
    ComPtr<IStringRemap> strings;
};

// The class information: the source's when it answers for class information (a table of
// VALUE and LABEL stands for unique values), else, without a source, the value raster's own.
// Anything else, or none: 10397 from `source`.
HRESULT ObtainClassInfo(const GUID& source, IUnknown* classSource, IUnknown* valueRaster, ValueClasses& classes);

// Remap and class mode. The grid keeps class mode for unique values, classified ones, and
// (without the value-mode flag, for an integer field) fewer than 50 classes or a text remap;
// `alwaysClasses` (the band) keeps it always. `tableRows` gives the row count of the value
// raster's table when there is no remap to count.
HRESULT DecideClassMode(ValueClasses& classes, bool integerField, bool alwaysClasses,
                        const std::function<LONG()>& tableRows);

// The classes and labels (class mode). `numberLabels`: classes without labels of their own
// are labelled 1..n (the band); otherwise their labels stay empty.
HRESULT EnumerateClasses(ValueClasses& classes, bool numberLabels);

// The range counted: with a number remap its channel (contiguous for unique values) and
// outputs, which in class mode must span the class width (10399 when `checkWidth`); a text
// remap through `textRanges` (the ranges of the raster's codes, S_FALSE without them); else
// `rangeOf`, replaced in class mode by the class range when the two differ. 10401 for a
// width below 1.
using RangeOf = std::function<HRESULT(int32_t& low, int64_t& width)>;
using TextRanges = std::function<HRESULT(IStringRemap* remap, ClassRanges& ranges)>;
HRESULT CountingRange(const GUID& source, const GUID& countingSource, const ValueClasses& classes, bool checkWidth,
                      const RangeOf& rangeOf, const TextRanges& textRanges, RemapChannel& channel, int32_t& low,
                      int64_t& width);

// The rows of the table: the column of the count matrix each reads and its label. Class mode:
// every class position (with unique values only those that hold a class), the k-th row
// labelled by label k; value mode: every value of the range, labelled by the value.
struct ClassRow {
    int64_t column;  // -1: outside the counted range, no cells
    int64_t value;   // the class value (class minimum + position), or the cell value
    std::wstring label;
};
std::vector<ClassRow> ClassRowsOf(const ValueClasses& classes, int32_t low, int64_t width);

}  // namespace dalk::analysis::counting
