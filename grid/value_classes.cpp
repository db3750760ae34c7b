/*
 * Turns a class description, taken from an object, a table or a raster, into the columns and rows
 * of a per-class count. The functions share one ValueClasses: ObtainClassInfo clears and fills it,
 * DecideClassMode adds the remap and chooses between classes and plain cell values, and
 * EnumerateClasses sets labels, positions, minimum and width. CountingRange reads those last two
 * in class mode, so the enumeration has to come before it. The low and width it returns are then
 * what ClassRowsOf needs to match rows to columns.
 */
#include "grid/value_classes.h"

#include "grid/counting_tables.h"
#include "platform/host/table/table.h"
#include "platform/pramlet/class_info_util.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/bstring.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace dalk::analysis::counting {

namespace {

constexpr HRESULT kState = static_cast<HRESULT>(0x80041098);

// Probes for an interface without keeping it: the ComPtr releases the reference on return. A null
// object answers false.
template <class I>
bool Answers(IUnknown* object) {
    ComPtr<I> found;
    return object && SUCCEEDED(object->QueryInterface(uuidof<I>(), found.AsVoid())) && found;
}

// A null text becomes an empty string, since constructing a std::wstring from a null pointer is
// undefined.
std::wstring Take(BString& text) { return text.c_str() ? std::wstring(text.c_str()) : std::wstring(); }

}  // namespace

// A given classSource decides alone; the raster is consulted only when classSource is null, not as
// a fallback when the source fails. Whatever goes wrong on either path ends in the one
// kMsgNoClassInfo message.
HRESULT ObtainClassInfo(const GUID& source, IUnknown* classSource, IUnknown* valueRaster, ValueClasses& classes) {
    classes = {};
    HRESULT hr = S_OK;
    if (classSource) {
        ComPtr<ITable> table;
        if (FAILED(classSource->QueryInterface(uuidof<IRasterColorizerClassInfo>(), classes.info.AsVoid()))) {
            std::string reason;
            if (FAILED(classSource->QueryInterface(uuidof<ITable>(), table.AsVoid())) || !table ||
                FAILED(hr = host::ClassInfoFromTable(table.Get(), classes.info, reason)))
                classes.info = nullptr;
        }
    } else if (valueRaster) {
        hr = GEOUTIL_GetRasterColorizerClassInfo(valueRaster, L"", L"", classes.info.GetAddressOf());
        if (FAILED(hr)) classes.info = nullptr;
    }
    if (!classes.info) return VUErrorMgr::SetGpmMessage(kState, kMsgNoClassInfo, source);
    // The three flags are separate probes of the same object and may overlap, so later code
    // depends on the order in which it tests them.
    classes.unique = Answers<IUniqueValueClassInfo>(classes.info.Get());
    classes.valueMode = Answers<IValueModeClassInfo>(classes.info.Get());
    classes.classified = Answers<IClassifiedClassInfo>(classes.info.Get());
    return S_OK;
}

HRESULT DecideClassMode(ValueClasses& classes, bool integerField, bool alwaysClasses,
                        const std::function<LONG()>& tableRows) {
    if (!classes.info) return E_POINTER;
    HRESULT hr = S_OK;
    // Unique values over an integer field need no remap, because the cell value itself identifies
    // the class. Remap, numbers and strings then stay null, which sends CountingRange to its
    // rangeOf callback.
    if (!classes.unique || !integerField) {
        if (FAILED(hr = ReclassUtil::CreateRemapByRasterColorizerClassInfo(classes.info.Get(), classes.remap.GetAddressOf())))
            return hr;
        if (classes.remap) {
            classes.remap->QueryInterface(uuidof<INumberRemap>(), classes.numbers.AsVoid());
            classes.remap->QueryInterface(uuidof<IStringRemap>(), classes.strings.AsVoid());
        }
    }
    LONG count = 0;
    if (FAILED(hr = classes.info->get_ClassCount(&count))) return hr;
    if (alwaysClasses) {
        // Without classes of its own (stretched) the cell values are the labelled classes.
        classes.classMode = count > 0;
        classes.labelled = true;
        return S_OK;
    }
    // Tested before valueMode, so an object that answers both as unique or classified and as value
    // mode is counted by class.
    if (classes.unique || classes.classified) {
        classes.classMode = true;
    } else if (classes.valueMode || !integerField) {
        classes.classMode = false;
    } else {
        LONG n = 0;
        if (classes.remap) {
            if (FAILED(hr = classes.remap->get_Count(&n))) return hr;
        } else {
            // Reached when the remap call succeeded but gave no object. Without a callback the
            // count is taken as 0.
            n = tableRows ? tableRows() : 0;
        }
        // A text remap forces class mode however many entries it has.
        classes.classMode = n < kClassModeLimit || classes.strings;
    }
    classes.labelled = classes.classMode;
    return S_OK;
}

// Starts from the layout of classes without values: class i at position i, numbered from 1, width
// n. Only unique values that carry numbers replace it further down.
HRESULT EnumerateClasses(ValueClasses& classes, bool numberLabels) {
    IRasterColorizerClassInfo* info = classes.info.Get();
    if (!info) return E_POINTER;
    LONG n = 0;
    HRESULT hr = info->get_ClassCount(&n);
    if (FAILED(hr)) return hr;
    // Checked before the count sizes any vector; a negative one would turn into a huge size_t.
    if (n < 0 || size_t(n) > host::kClassFileMaxClasses) return E_INVALIDARG;
    classes.count = n;
    classes.labels.assign(size_t(n), std::wstring());
    classes.positions.resize(size_t(n));
    for (LONG i = 0; i < n; ++i) classes.positions[size_t(i)] = i;
    classes.minimum = 1;
    classes.width = n;
    classes.bits.clear();
    ComPtr<ILabelledUniqueValues> uniqueLabels;
    ComPtr<ILabelledClasses> classLabels;
    ComPtr<IClassifiedClassInfo> classified;
    info->QueryInterface(uuidof<ILabelledUniqueValues>(), uniqueLabels.AsVoid());
    info->QueryInterface(uuidof<ILabelledClasses>(), classLabels.AsVoid());
    info->QueryInterface(uuidof<IClassifiedClassInfo>(), classified.AsVoid());
    // Stops at the first label that fails and hands back its code; the labels already read stay in
    // place.
    auto readLabels = [&](auto&& read) -> HRESULT {
        for (LONG i = 0; i < n; ++i) {
            BString label;
            if (FAILED(hr = read(i, label))) return hr;
            classes.labels[size_t(i)] = Take(label);
        }
        return S_OK;
    };
    // Without unique-value labels the layout stays 1 to n. Class labels are preferred; the other
    // two sources serve only when numberLabels is set, and otherwise the labels remain empty.
    if (!uniqueLabels) {
        if (classLabels) {
            if (FAILED(hr = readLabels([&](LONG i, BString& l) { return classLabels->get_ClassLabel(i, &l); })))
                return hr;
            classes.bits.assign(size_t(n), true);
        } else if (numberLabels && classified) {
            if (FAILED(hr = readLabels([&](LONG i, BString& l) { return classified->get_ClassifiedLabel(i, &l); })))
                return hr;
        } else if (numberLabels) {
            for (LONG i = 0; i < n; ++i) classes.labels[size_t(i)] = std::to_wstring(i + 1);
        }
        return S_OK;
    }
    VARIANT_BOOL hasValues = VARIANT_FALSE;
    if (FAILED(hr = info->get_HasValues(&hasValues))) return hr;
    if (FAILED(hr = readLabels([&](LONG i, BString& l) { return uniqueLabels->get_HeadingLabel(0, i, &l); }))) return hr;
    // Unique classes without values keep their running positions, and each is marked as occupied.
    if (hasValues != VARIANT_TRUE) {
        classes.bits.assign(size_t(n), true);
        return S_OK;
    }
    // Class values: each class at its truncated value, so labels follow their values.
    double lowest = std::numeric_limits<double>::infinity(), highest = -lowest;
    std::vector<double> values(static_cast<size_t>(n));
    for (LONG i = 0; i < n; ++i) {
        if (FAILED(hr = info->get_Value(i, 0, &values[size_t(i)]))) return hr;
        const double whole = std::trunc(values[size_t(i)]);
        // Written as a negated range test so that NaN is refused too. It must precede the integer
        // casts below, which are undefined for a double out of range.
        if (!(whole >= -2147483648.0 && whole <= 2147483647.0)) return E_INVALIDARG;
        lowest = std::min(lowest, whole);
        highest = std::max(highest, whole);
    }
    // With no classes, lowest and highest are still infinite and must not be cast; minimum 1 and
    // width 0 stand.
    if (n == 0) return S_OK;
    // Values 3, 7.9 and 5 truncate to 3, 7 and 5: minimum 3, width 5, positions 0, 4 and 2, with
    // bits 1 and 3 left false as gaps. The 64-bit arithmetic holds the full 32-bit span, and the
    // limit is tested before bits is allocated.
    const int64_t width = int64_t(highest) - int64_t(lowest) + 1;
    if (width > kMaxCountCells) return E_OUTOFMEMORY;
    classes.minimum = static_cast<int32_t>(lowest);
    classes.width = width;
    classes.bits.assign(size_t(width), false);
    for (LONG i = 0; i < n; ++i) {
        // Classes that truncate to the same whole number, such as 2.1 and 2.9, share a position.
        const int64_t position = int64_t(std::trunc(values[size_t(i)])) - classes.minimum;
        classes.positions[size_t(i)] = position;
        classes.bits[size_t(position)] = true;
    }
    return S_OK;
}

// Takes the range from the number remap, else from the text remap, else from rangeOf. Failures to
// build or query the channel are reported under countingSource, width errors under source.
HRESULT CountingRange(const GUID& source, const GUID& countingSource, const ValueClasses& classes, bool checkWidth,
                      const RangeOf& rangeOf, const TextRanges& textRanges, RemapChannel& channel, int32_t& low,
                      int64_t& width) {
    channel.Reset();
    low = 0;
    width = 0;
    HRESULT hr = S_OK;
    bool fromChannel = false;
    if (classes.numbers) {
        if (FAILED(hr = BuildRemapChannel(classes.numbers.Get(), classes.unique, channel)))
            return hr == E_FAIL ? VUErrorMgr::SetGpmMessage(kState, kMsgCounting, countingSource) : hr;
        fromChannel = true;
    } else if (classes.strings && textRanges) {
        ClassRanges ranges;
        if (FAILED(hr = textRanges(classes.strings.Get(), ranges))) return hr;
        // A success code other than S_OK means no text ranges were supplied, and control falls
        // through to rangeOf.
        if (hr == S_OK) {
            if (!channel.Init(ranges)) return VUErrorMgr::SetGpmMessage(kState, kMsgCounting, countingSource);
            int32_t outputs = 0;
            if (!channel.Outputs(low, outputs)) return VUErrorMgr::SetGpmMessage(kState, kMsgCounting, countingSource);
            width = outputs;
            // Texts the raster's table lacks are classes all the same.
            if (classes.classMode) {
                low = classes.minimum;
                width = classes.width;
            }
            return width < 1 ? VUErrorMgr::SetGpmMessage(kState, kMsgValueWidth, source) : S_OK;
        }
    }
    if (fromChannel) {
        int32_t outputs = 0;
        if (!channel.Outputs(low, outputs)) return VUErrorMgr::SetGpmMessage(kState, kMsgCounting, countingSource);
        width = outputs;
        // A differing width is an error only with checkWidth; otherwise the channel's own low and
        // width stand.
        if (classes.classMode && width != classes.width) {
            if (checkWidth) return VUErrorMgr::SetGpmMessage(kState, kMsgClassWidth, source);
        }
    } else {
        if (FAILED(hr = rangeOf(low, width))) return hr;
        // Here the classes win over a differing range: 12 columns from rangeOf against classes at
        // minimum 3 and width 5 become low 3, width 5. When the widths agree, the low from rangeOf
        // is kept.
        if (classes.classMode && width != classes.width) {
            width = classes.width;
            low = classes.minimum;
        }
    }
    if (width < 1) return VUErrorMgr::SetGpmMessage(kState, kMsgValueWidth, source);
    return S_OK;
}

// In plain mode each column is its own row: low 10 and width 3 give the values 10, 11 and 12,
// labelled with their digits.
std::vector<ClassRow> ClassRowsOf(const ValueClasses& classes, int32_t low, int64_t width) {
    std::vector<ClassRow> rows;
    if (!classes.classMode) {
        for (int64_t c = 0; c < width; ++c) {
            const int64_t value = int64_t(low) + c;
            rows.push_back({c, value, std::to_wstring(value)});
        }
        return rows;
    }
    // The label of a position is its first class's.
    std::map<int64_t, size_t> classAt;
    for (size_t i = 0; i < classes.positions.size(); ++i) classAt.emplace(classes.positions[i], i);
    for (int64_t p = 0; p < classes.width; ++p) {
        // Unique classes skip the gaps between their values, so 3, 5 and 7 yield three rows out of
        // five positions. Other kinds get a row for each position.
        if (classes.unique && (size_t(p) >= classes.bits.size() || !classes.bits[size_t(p)])) continue;
        const int64_t value = int64_t(classes.minimum) + p;
        const int64_t column = value - low;
        const auto it = classAt.find(p);
        // A class outside the counted range keeps its row with column -1. With low 5 and width 2,
        // value 7 would be column 2 and so gets -1.
        rows.push_back({column >= 0 && column < width ? column : -1, value,
                        it != classAt.end() ? classes.labels[it->second] : std::wstring()});
    }
    return rows;
}

}  // namespace dalk::analysis::counting
