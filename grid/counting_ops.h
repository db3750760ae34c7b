// The counting operations of the grid object and the band, written once: the histogram
// table, the zonal histogram (both orientations) and the cross-tabulation. A face resolves
// its operands into CountInputs (what the legacy counters read, and the raster behind it)
// and calls these with its own CLSID, lock and counter width.
#pragma once

#include "grid/counting_classes.h"
#include "grid/counting_tables.h"
#include "grid/value_classes.h"
#include "platform/com/types.h"
#include "platform/host/table/table.h"
#include "platform/pramlet/grid_bands.h"

#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

struct IRaster;
struct IRasterAnalysisEnvironmentBase;

namespace dalk::analysis::counting {

// One operand of a count: the name the legacy counters read (a path or a symbol), the raster
// behind it, the field that names its classes and how its messages name it.
struct CountInput {
    std::string legacyName;
    ComPtr<IUnknown> raster;
    std::wstring fieldName = L"VALUE";
    bool textField = false;
    std::wstring dataName;
};


// An input read by its path: the raster opened there (a failure posts 10160 naming it).
HRESULT PathInput(const std::wstring& path, CountInput& input);
// An input that is a raster, raster dataset or band: read by its dataset's path.
HRESULT RasterInput(IUnknown* object, CountInput& input);

// The bands of a raster input, each as the counters read it: the first by the dataset's
// path, a stack's member by its member path, any other band of a file through a temporary
// single-band description of it that `scratch` names (the caller deletes them after the count).
// A raster without bands gives none.
HRESULT BandInputs(IUnknown* object, std::vector<CountInput>& inputs, std::vector<std::string>& scratch);
// Deletes the scratch files of BandInputs (and what GDAL wrote beside them).
void DeleteScratch(std::vector<std::string>& scratch);
// Scratch files deleted when the operation's scope ends (declare it before the inputs that
// read them).
struct ScratchFiles {
    std::vector<std::string> files;
    ScratchFiles() = default;
    ScratchFiles(const ScratchFiles&) = delete;
    ScratchFiles& operator=(const ScratchFiles&) = delete;
    ~ScratchFiles() { DeleteScratch(files); }
};

// True for zones that are features: a feature class or a feature descriptor.
bool IsFeatureInput(IUnknown* input);
// Feature zones converted to a temporary zone grid on the value raster's cells (the
// settings' explicit cell size rules), named in `scratch` for DeleteScratch. A text zone
// field burns codes whose texts label the zones.
HRESULT FeatureZonesInput(const CountingFace& who, IUnknown* features, const CountInput& values,
                          IRasterAnalysisEnvironmentBase* settings, CountInput& zones, std::vector<std::string>& scratch);

// A raster descriptor's raster and field (VALUE without one; text when the field holds
// texts); S_FALSE for anything that is no raster descriptor.
HRESULT DescriptorField(IUnknown* input, ComPtr<IUnknown>& raster, std::wstring& field, bool& text);
// The raster of a numeric field: every cell the field's value in the attribute-table row
// of its VALUE (NoData without one), written to a scratch grid for DeleteScratch.
HRESULT FieldRasterInput(const CountInput& source, const std::wstring& field, CountInput& out,
                         std::vector<std::string>& scratch);
// The same with the codes given: every cell the code of its VALUE (NoData without one).
HRESULT CodeRasterInput(const CountInput& source, const std::unordered_map<int64_t, double>& codes, CountInput& out,
                        std::vector<std::string>& scratch);
// An input counted by a descriptor's field: a number field other than VALUE through
// FieldRasterInput (the input read by its path), then the field named on the input.
HRESULT ApplyDescriptorField(CountInput& input, const std::wstring& field, bool text, std::vector<std::string>& scratch);
// A raster layer as its raster descriptor (no field, the layer's selection kept); any other
// input as it is.
HRESULT DescriptorOfLayer(IUnknown* input, ComPtr<IUnknown>& out);
// A raster descriptor read as its raster counted by its field; anything else by `read`.
template <class Read>
HRESULT DescribedInputOr(IUnknown* object, CountInput& input, std::vector<std::string>& scratch, Read read) {
    ComPtr<IUnknown> described;
    std::wstring field;
    bool text = false;
    HRESULT hr = DescriptorField(object, described, field, text);
    if (FAILED(hr)) return hr;
    if (hr != S_OK) return read(object, input);
    if (FAILED(hr = RasterInput(described.Get(), input))) return hr;
    return ApplyDescriptorField(input, field, text, scratch);
}

// Zones of a count: features through FeatureZonesInput, anything else through the face's
// own reading of an operand.
template <class Read>
HRESULT ZoneInputOr(const CountingFace& who, IRasterAnalysisEnvironmentBase* settings, IUnknown* zones,
                    const CountInput& values, ScratchFiles& scratch, CountInput& input, Read read) {
    if (IsFeatureInput(zones)) return FeatureZonesInput(who, zones, values, settings, input, scratch.files);
    return read(zones, input);
}

// Class value -> text: a raster's attribute-table texts of a field, keyed by VALUE.
using ClassTexts = std::map<int64_t, std::wstring>;
// The attribute table's texts of `field` (S_FALSE and none without a table or field).
HRESULT AttributeTexts(IUnknown* raster, const std::wstring& field, ClassTexts& texts);
// The output texts of the table filter attached to the raster (S_FALSE without a filter).
HRESULT FilterTexts(IUnknown* raster, ClassTexts& texts);

// The cell range of the input's raster (band 0), truncated: first and count of the classes
// between; 10423 naming the data when it cannot be read, 10005 past the count cap.
HRESULT ClassRangeOf(const CountingFace& who, const CountInput& input, int32_t& low, int64_t& count);

// The histogram table of one input in `folder` (a new "histogram" table). With a number
// remap on a non-text field the remap's outputs are the classes (contiguous ranges for
// mode 1) labelled by value; with a text remap the rows carry CLASS, the text of the class
// (textsOf gives them) and COUNT; else the cell values are the classes.
using TextsOf = std::function<HRESULT(ClassTexts&)>;
// With shapes (a feature class) only the cells whose centres the shapes cover count.
HRESULT HistogramTableOf32(const CountingFace& who, const CountInput& input, LONG classMode, IUnknown* remap,
                           IUnknown* shapes, const std::wstring& folder, const TextsOf& textsOf, ITable** table);
HRESULT HistogramTableOf64(const CountingFace& who, const CountInput& input, LONG classMode, IUnknown* remap,
                           IUnknown* shapes, const std::wstring& folder, const TextsOf& textsOf, ITable** table);

// Zonal histogram: zones and values counted on one matrix; rows per value class with one
// field per zone that has cells (classesAsFields false), or rows per zone with one field
// "CLASS_%d" per class. The value classes (ValueClassesOf) give the rows and their labels.
struct ZonalHistogramRequest {
    CountInput zones, values;
    bool classesAsFields = false;
    ValueClasses classes;
    bool checkClassWidth = true;  // 10399 for a remap whose outputs miss the class width
    std::wstring path;            // the table to write
    // Receives the labels of the classes written (rows or fields), in order.
    std::vector<std::wstring>* writtenLabels = nullptr;
};
// The value classes of a zonal histogram of `values`: the class information (10397), the
// class mode (always for `alwaysClasses`), the classes and labels (numbered for
// `alwaysClasses` when the class information has none).
HRESULT ValueClassesOf(const CountingFace& who, IUnknown* classSource, const CountInput& values, bool alwaysClasses,
                       ValueClasses& classes);
HRESULT ZonalHistogramOf32(const CountingFace& who, const ZonalHistogramRequest& request, ITable** table);
HRESULT ZonalHistogramOf64(const CountingFace& who, const ZonalHistogramRequest& request, ITable** table);

// Cross-tabulation: the area (count x cell area) of every class in every zone, one row per
// zone that has cells and one double field per class found in them, named by
// AreaFieldName. Zone and class values come from the inputs' attribute tables (VALUE, and
// the field's text for a text field).
struct ValueList;
// The values of an input: S_FALSE when it has no attribute table (its cells then give them).
using ValuesOf = std::function<HRESULT(const CountInput&, ValueList&)>;
struct CrossTabRequest {
    CountInput zones, classes;
    ValuesOf valuesOf;  // null: EnumerateValues over the attribute table
    double cellArea = 1.0;
    std::wstring path;
};
// The area of a cell of the count: the settings' explicit cell size, else the larger of the
// two inputs' cell sizes, squared.
double CellAreaOf(IRasterAnalysisEnvironmentBase* settings, const CountInput& zones, const CountInput& classes);
HRESULT CrossTabulateOf32(const CountingFace& who, const CrossTabRequest& request, ITable** table);
HRESULT CrossTabulateOf64(const CountingFace& who, const CrossTabRequest& request, ITable** table);

// The values of an input's attribute table: each VALUE once (and its text for a text
// field, first met), ascending; 10117 without a table, 10010 without the fields, 10005 for a
// table without rows.
struct ValueList {
    std::vector<int64_t> values;
    std::map<int64_t, std::wstring> texts;
    size_t longestText = 0;
};
HRESULT EnumerateValues(const CountingFace& who, const CountInput& input, ValueList& list);

}  // namespace dalk::analysis::counting
