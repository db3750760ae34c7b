// Slices of multidimensional variables as host raster datasets (md_raster.h), over GDAL's
// multidimensional API: a slice is the classic dataset of a 2-D view of the variable.
#include "platform/host/md_raster.h"

#include "platform/com/errorinfo.h"
#include "platform/com/utf16.h"
#include "platform/com/variant.h"
#include "platform/tolvek/bstring.h"
#include "platform/host/geometry_impl.h"
#include "platform/host/raster_impl.h"
#include "platform/host/table/table_host.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>

namespace dalk::host {
using dalk::VariantHolder;
namespace {

// Sizes read from a file are bounded before anything is allocated for them.
constexpr uint64_t kMaxCellsPerSide = 0x7FFFFFFF;
// The bound is 16,777,216 values, or 128 MiB as doubles. ReadIndexValues leaves a longer slice
// dimension without values, while Describe refuses a longer x or y axis because its spacing could
// not be checked.
constexpr uint64_t kMaxIndexValues = uint64_t(1) << 24;
constexpr size_t kMaxDimensions = 32;
constexpr int kMaxGroupDepth = 16;
// Slices opened lately stay open: workers re-create a slice for every block they read.
constexpr size_t kKeptSlices = 8;

// Changes ASCII letters only, so the result does not depend on the locale and UTF-8 bytes pass
// through unchanged.
std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
}

std::string Digits(double value) {
    char text[32];
    auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    return ec == std::errc() ? std::string(text, end) : std::string("nan");
}

// ---- times ----------------------------------------------------------------------------------
// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
    // January and February count as the end of the previous year, which puts the leap day last.
    // For 1970-01-01 y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 +
    // 135080 - 719468 gives 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, through the same 400-year eras of years that start in March. Day 0
// gives doe 135080, yoe 369, doy 306 and mp 10, which is day 1 of month 1; the last line then
// turns 1969 into 1970.
void CivilFromDays(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = yoe + era * 400;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp + (mp < 10 ? 3 : -9);
    y += m <= 2;
}

// Reads at most maxDigits digits and leaves at on the first character not taken. Without a digit
// it answers false with out set to 0. The limits passed here (2, 4 and 9) keep the number far from
// overflowing.
bool ReadNumber(const std::string& text, size_t& at, int64_t& out, size_t maxDigits) {
    size_t start = at;
    out = 0;
    while (at < text.size() && at - start < maxDigits && text[at] >= '0' && text[at] <= '9')
        out = out * 10 + (text[at++] - '0');
    return at > start;
}

// "<unit> since YYYY-M-D[( |T)h:m:s[.f]][Z| UTC]": seconds per unit and the epoch in seconds
// since 1970. Months and years have no fixed length: no date for them.
bool ParseTimeUnits(const std::string& units, double& secondsPerUnit, double& epochSeconds, int64_t& epochYear) {
    // For "hours since 2000-01-01 12:00" the unit gives 3600 and the date 10957 days, so
    // epochSeconds is 10957 * 86400 + 43200 = 946728000. The outputs may be partly set when the
    // answer is false.
    const std::string lower = Lower(units);
    const size_t since = lower.find(" since ");
    if (since == std::string::npos) return false;
    const std::string unit = lower.substr(0, since);
    if (unit == "s" || unit == "sec" || unit == "secs" || unit == "second" || unit == "seconds") secondsPerUnit = 1;
    else if (unit == "min" || unit == "mins" || unit == "minute" || unit == "minutes") secondsPerUnit = 60;
    else if (unit == "h" || unit == "hr" || unit == "hrs" || unit == "hour" || unit == "hours") secondsPerUnit = 3600;
    else if (unit == "d" || unit == "day" || unit == "days") secondsPerUnit = 86400;
    else return false;
    const std::string date = lower.substr(since + 7);
    size_t at = 0;
    while (at < date.size() && date[at] == ' ') ++at;
    int64_t y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (!ReadNumber(date, at, y, 4) || at >= date.size() || date[at++] != '-' || !ReadNumber(date, at, mo, 2) ||
        at >= date.size() || date[at++] != '-' || !ReadNumber(date, at, d, 2))
        return false;
    if (mo < 1 || mo > 12 || d < 1 || d > 31) return false;
    double fraction = 0;
    if (at < date.size() && (date[at] == ' ' || date[at] == 't')) {
        // The hour is read through a copy of the position. When no number follows the space, as in
        // "2000-01-01 utc", at stays on the space and the rest goes to the zone check.
        size_t probe = at + 1;
        if (ReadNumber(date, probe, h, 2)) {
            at = probe;
            if (at < date.size() && date[at] == ':') {
                ++at;
                if (!ReadNumber(date, at, mi, 2)) return false;
                if (at < date.size() && date[at] == ':') {
                    ++at;
                    if (!ReadNumber(date, at, s, 2)) return false;
                    if (at < date.size() && date[at] == '.') {
                        size_t first = ++at;
                        int64_t digits = 0;
                        ReadNumber(date, at, digits, 9);
                        // The count of digits read gives the scale: ".25" reads 25 over two digits
                        // and becomes 0.25. Digits past the ninth stay in the text and fail the
                        // zone check.
                        fraction = double(digits) / std::pow(10.0, double(at - first));
                    }
                }
            }
        }
    }
    std::string rest = date.substr(at);
    while (!rest.empty() && rest.front() == ' ') rest.erase(rest.begin());
    // A time zone other than UTC would shift every value: no date then.
    if (!rest.empty() && rest != "z" && rest != "utc" && rest != "gmt" && rest != "+00:00" && rest != "0")
        return false;
    if (h > 23 || mi > 59 || s > 60) return false;
    epochYear = y;
    epochSeconds = double(DaysFromCivil(y, mo, d)) * 86400.0 + double(h * 3600 + mi * 60 + s) + fraction;
    return true;
}

// Decides whether DaysFromCivil fits the file's calendar. Names such as "noleap" or "360_day"
// answer false, and ValueText then shows the number with its units and calendar instead of a date.
bool GregorianCalendar(const std::string& calendar, int64_t epochYear) {
    const std::string c = Lower(calendar);
    if (c == "proleptic_gregorian") return true;
    // The mixed calendar is Julian before 1582-10-15: such epochs get no date.
    if (c.empty() || c == "standard" || c == "gregorian") return epochYear > 1582;
    return false;
}

// Splits seconds since 1970 into days, second of the day and milliseconds. For -1.5 the floor is
// -2, so the remainder becomes 86398 of day -1 and the text is 1969-12-31T23:59:58.500.
std::string IsoText(double seconds) {
    const double whole = std::floor(seconds);
    const int64_t total = static_cast<int64_t>(whole);
    int64_t days = total / 86400, rest = total % 86400;
    if (rest < 0) { rest += 86400; --days; }
    int64_t y = 0, m = 0, d = 0;
    CivilFromDays(days, y, m, d);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", int(y), int(m), int(d), int(rest / 3600),
                  int(rest / 60 % 60), int(rest % 60));
    std::string out = text;
    const long ms = std::lround((seconds - whole) * 1000.0);
    if (ms > 0 && ms < 1000) {
        std::snprintf(text, sizeof text, ".%03ld", ms);
        out += text;
    }
    return out;
}

// ---- GDAL --------------------------------------------------------------------------------------
std::string AttributeText(const std::shared_ptr<GDALMDArray>& array, const char* name) {
    if (!array) return {};
    auto attribute = array->GetAttribute(name);
    if (!attribute || attribute->GetDataType().GetClass() != GEDTC_STRING) return {};
    const char* text = attribute->ReadAsString();
    return text ? text : "";
}

// The values of a 1-D indexing variable, numbers or texts; false on a failed read.
bool ReadIndexValues(const std::shared_ptr<GDALMDArray>& array, uint64_t size, std::vector<double>& numbers,
                     std::vector<std::string>& texts) {
    numbers.clear();
    texts.clear();
    // An indexing variable that does not hold exactly one value per index is treated as absent:
    // both lists stay empty and the answer is true. False is kept for a read that was tried and
    // failed.
    if (!array || array->GetDimensionCount() != 1 || array->GetDimensions()[0]->GetSize() != size) return true;
    if (size > kMaxIndexValues) return true;  // too many to keep: shown by index
    const GUInt64 start[1] = {0};
    const size_t count[1] = {static_cast<size_t>(size)};
    const auto klass = array->GetDataType().GetClass();
    if (klass == GEDTC_NUMERIC) {
        numbers.resize(count[0]);
        return array->Read(start, count, nullptr, nullptr, GDALExtendedDataType::Create(GDT_Float64), numbers.data());
    }
    if (klass == GEDTC_STRING) {
        // GDAL allocates each string and the caller frees it. Starting from null pointers lets the
        // loop below free what was read even when the read fails part way.
        std::vector<char*> raw(count[0], nullptr);
        const bool ok = array->Read(start, count, nullptr, nullptr, GDALExtendedDataType::CreateString(), raw.data());
        for (char* text : raw) {
            texts.emplace_back(text ? text : "");
            CPLFree(text);
        }
        return ok;
    }
    return true;
}

HRESULT GdalReason(const std::string& what) { return GdalFailure(E_FAIL, what.c_str()); }

// Members are destroyed in reverse order, so the array is let go before the dataset it was read
// from.
struct OpenedVariable {
    std::shared_ptr<GDALDataset> dataset;
    std::shared_ptr<GDALMDArray> array;
};

std::shared_ptr<GDALDataset> OpenMultidimensional(const std::string& file, bool update = false) {
    static std::once_flag once;
    std::call_once(once, [] { GDALAllRegister(); });
    GDALDataset* opened =
        GDALDataset::Open(file.c_str(), GDAL_OF_MULTIDIM_RASTER | (update ? GDAL_OF_UPDATE : GDAL_OF_READONLY));
    if (!opened) return nullptr;
    return std::shared_ptr<GDALDataset>(opened, DatasetCore::GdalClose{});
}

HRESULT OpenVariable(const std::string& file, const std::string& variable, OpenedVariable& out, bool update = false) {
    QuietGdalScope quiet;
    CPLErrorReset();
    out.dataset = OpenMultidimensional(file, update);
    if (!out.dataset) {
        GdalReason("Cannot open " + file);
        return FailWithMessage(E_FAIL, kMsgCannotOpen, file);
    }
    auto root = out.dataset->GetRootGroup();
    if (!root) {
        GdalReason("Cannot read the groups of " + file);
        return FailWithMessage(E_FAIL, kMsgCannotOpen, file);
    }
    // A name with a slash is a full path through the groups, given its leading slash when absent:
    // "ocean/temp" becomes "/ocean/temp". A plain name is looked up in the root group.
    out.array = variable.find('/') != std::string::npos
                    ? root->OpenMDArrayFromFullname(variable[0] == '/' ? variable : "/" + variable)
                    : root->OpenMDArray(variable);
    if (!out.array) {
        GdalReason("No variable " + variable + " in " + file);
        return FailWithMessage(E_FAIL, kMsgCannotOpen, VariablePath(file, variable));
    }
    return S_OK;
}

HRESULT Refuse(const std::string& path, const std::string& why) {
    dalk::com::SetErrorInfoText(CLSID_Raster, L"Raster", detail::FromUtf8(path + ": " + why).c_str());
    PostNumberedMessage(E_FAIL, kMsgBadVariable, CLSID_RasterWorkspaceFactory, {detail::FromUtf8(path), detail::FromUtf8(why)});
    return E_FAIL;
}

// What the host needs of a variable: its dimensions and indexing values, the cell grid of its
// last two dimensions and whether it is stored south-up.
struct Layout {
    MdVariableInfo info;
    double geoTransform[6] = {0, 1, 0, 0, 0, -1};
    bool flipY = false;
};

// Serves two callers. ListVariables passes forRaster false and gets names, sizes and the slice
// count without axis checks. OpenSlice passes true and also gets a geotransform, or a refusal when
// the variable cannot be shown as a grid of evenly spaced cells.
HRESULT Describe(const OpenedVariable& opened, const std::string& path, Layout& layout, bool forRaster) {
    const auto& array = opened.array;
    MdVariableInfo& info = layout.info;
    info.name = array->GetFullName();
    const auto& type = array->GetDataType();
    info.dataType = type.GetClass() == GEDTC_NUMERIC ? GDALGetDataTypeName(type.GetNumericDataType())
                    : type.GetClass() == GEDTC_STRING ? "String" : "Compound";
    const auto& dims = array->GetDimensions();
    if (dims.size() > kMaxDimensions) return Refuse(path, "more than 32 dimensions");
    for (const auto& dim : dims) {
        info.dimensionNames.push_back(dim->GetName());
        info.dimensionSizes.push_back(dim->GetSize());
    }
    // Such a variable cannot be a raster but is still listed with its type and sizes, so for a
    // listing this is no failure.
    if (dims.size() < 2 || type.GetClass() != GEDTC_NUMERIC) {
        if (forRaster) return Refuse(path, dims.size() < 2 ? "fewer than two dimensions" : "cells are not numbers");
        return S_OK;
    }
    uint64_t slices = 1;
    for (size_t i = 0; i + 2 < dims.size(); ++i) {
        MdDimension dim;
        dim.name = dims[i]->GetName();
        dim.size = dims[i]->GetSize();
        auto indexing = dims[i]->GetIndexingVariable();
        if (!ReadIndexValues(indexing, dim.size, dim.values, dim.texts))
            return GdalReason("Cannot read the values of " + dim.name + " in " + path);
        dim.units = AttributeText(indexing, "units");
        if (dim.units.empty() && indexing) dim.units = indexing->GetUnit();  // where a driver keeps it
        dim.calendar = AttributeText(indexing, "calendar");
        // The bound is tested by division before multiplying, so the product cannot overflow;
        // sizes 3 and 4 give 12 slices. The test for size 0 comes first to keep it out of the
        // divisor. Once slices is 0, later dimensions leave it 0.
        if (dim.size == 0 || slices > uint64_t(0x7FFFFFFF) / dim.size) {
            slices = 0;  // no slice, or more than a slice index can name
        } else {
            slices *= dim.size;
        }
        info.sliceDimensions.push_back(std::move(dim));
    }
    info.sliceCount = slices;
    if (!forRaster) return S_OK;
    if (slices == 0) return Refuse(path, "its slices cannot be counted by a 32-bit index");
    const uint64_t width = dims.back()->GetSize(), height = dims[dims.size() - 2]->GetSize();
    if (width == 0 || height == 0 || width > kMaxCellsPerSide || height > kMaxCellsPerSide)
        return Refuse(path, "its y or x dimension is empty or too large");
    // Cell centres along x and y; without an indexing variable cells of size 1 from (0, height).
    double axis[2][3] = {{0, 1, 0}, {double(height), -1, 0}};  // {first edge, step, ...} of x and y
    for (int a = 0; a < 2; ++a) {
        const auto& dim = dims[dims.size() - 1 - size_t(a)];
        std::vector<double> values;
        std::vector<std::string> texts;
        auto indexing = dim->GetIndexingVariable();
        if (!indexing) continue;
        // ReadIndexValues would answer true with no values for such a length, and the axis would
        // pass as one without coordinates.
        if (dim->GetSize() > kMaxIndexValues) return Refuse(path, "its " + dim->GetName() + " axis is too long to check");
        if (!ReadIndexValues(indexing, dim->GetSize(), values, texts))
            return GdalReason("Cannot read the values of " + dim->GetName() + " in " + path);
        // Without numbers the axis keeps its default, so a height of 3 runs from 3 down to 0.
        if (values.empty()) continue;
        const size_t n = values.size();
        // The mean step over the whole axis. A single value gives no spacing and gets a cell size
        // of 1.
        const double step = n > 1 ? (values[n - 1] - values[0]) / double(n - 1) : 1.0;
        if (!std::isfinite(step) || step == 0.0) return Refuse(path, "its " + dim->GetName() + " values do not step");
        // A geotransform can only describe even spacing, so each gap must match the mean step
        // within 1e-5 of it. With a step of 0.25 a gap may be off by 0.0000025.
        for (size_t i = 1; i < n; ++i)
            if (std::fabs((values[i] - values[i - 1]) - step) > 1e-5 * std::fabs(step))
                return Refuse(path, "its " + dim->GetName() + " values are not evenly spaced");
        if (a == 0) {
            if (step < 0) return Refuse(path, "its x values decrease");
            // The values are cell centres but a geotransform starts at the outer edge: centres
            // 0.5, 1.5, 2.5 have step 1 and give a left edge of 0.
            axis[0][0] = values[0] - step / 2;
            axis[0][1] = step;
        } else {
            // North-up: the top edge is half a cell beyond the largest centre.
            layout.flipY = step > 0;
            // Centres 10, 20, 30 have step 10, so flipY is set, the top edge is 30 + 5 = 35 and
            // the cell height -10. Stored as 30, 20, 10 they give the same grid without the flip.
            const double top = std::max(values[0], values[n - 1]) + std::fabs(step) / 2;
            axis[1][0] = top;
            axis[1][1] = -std::fabs(step);
        }
    }
    const double gt[6] = {axis[0][0], axis[0][1], 0.0, axis[1][0], 0.0, axis[1][1]};
    std::copy(gt, gt + 6, layout.geoTransform);
    return S_OK;
}

// Resolves the path first so that different spellings of one file share an entry. A path that
// cannot be resolved is used as given.
std::string SliceKey(const std::string& file, const std::string& variable, LONG slice) {
    std::error_code ec;
    std::string canonical = std::filesystem::weakly_canonical(file, ec).string();
    if (ec) canonical = file;
    return canonical + '\n' + variable + '\n' + std::to_string(slice);
}

std::mutex& SliceMutex() { static std::mutex m; return m; }
// Weak entries find a slice that is still held without keeping it open. An expired entry stays in
// the map and is overwritten when that slice is opened again. SliceMutex must be held to touch
// this map, KeptSlices or Writers.
std::map<std::string, std::weak_ptr<DatasetCore>>& SliceCores() {
    static std::map<std::string, std::weak_ptr<DatasetCore>> m;
    return m;
}
std::deque<CorePtr>& KeptSlices() { static std::deque<CorePtr> kept; return kept; }
// The one writable slice of each file: two handles writing one file (or one chunk of it)
// would lose each other's cells.
std::map<std::string, std::weak_ptr<DatasetCore>>& Writers() {
    static std::map<std::string, std::weak_ptr<DatasetCore>> m;
    return m;
}

HRESULT OpenSlice(const std::string& file, const std::string& variable, LONG slice, bool update, CorePtr& core) {
    OpenedVariable opened;
    HRESULT hr = OpenVariable(file, variable, opened, update);
    if (FAILED(hr)) return hr;
    const std::string path = VariablePath(file, variable);
    auto layout = std::make_shared<Layout>();
    QuietGdalScope quiet;
    if (FAILED(hr = Describe(opened, path, *layout, true))) return hr;
    if (FAILED(hr = CheckSliceIndex(layout->info, slice))) return hr;
    // A view with the slice's index on every non-spatial dimension and its classic dataset: x
    // the second dimension of the view, y the first (turned north-up by the core).
    std::string viewExpression = "[";
    // With slice dimensions of sizes 3 and 4, slice 6 has indexes 1 and 2 and the expression
    // becomes "[1,2,:,:]". An index removes its dimension from the view, so y and x are what
    // remain.
    for (uint64_t index : SliceIndexes(layout->info, slice)) viewExpression += std::to_string(index) + ",";
    viewExpression += ":,:]";
    auto view = opened.array->GetView(viewExpression);
    if (!view) return GdalReason("Cannot cut slice " + std::to_string(slice) + " of " + path);
    GDALDataset* classic = view->AsClassicDataset(1, 0);
    if (!classic) return GdalReason("Cannot read slice " + std::to_string(slice) + " of " + path);
    auto fresh = std::make_shared<DatasetCore>();
    // The core holds the source dataset along with the classic one made from its view, so the file
    // stays open while the slice is in use.
    fresh->mdSource = opened.dataset;
    fresh->gdal.reset(classic);
    if (FAILED(FillCoreLayout(*fresh, layout->geoTransform)))
        return Refuse(path, "its cells have a type the host cannot hold");
    // The array's own system, in x-then-y order as the host's coordinates run.
    if (auto srs = opened.array->GetSpatialRef()) {
        std::unique_ptr<OGRSpatialReference> copy(srs->Clone());
        copy->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
        fresh->spatialReference = WrapOgr(copy.get());
    }
    // Slice 0 gets no suffix, while slice 5 of temp is named "temp[5]", a form that OpenSliceCore
    // reads back.
    fresh->path = path + (slice > 0 ? "[" + std::to_string(slice) + "]" : std::string());
    fresh->readOnly = !update;
    fresh->flipRows = layout->flipY;
    // An aliasing pointer: it points at info but shares ownership of the whole Layout, which
    // therefore lives as long as this pointer or a copy of it.
    fresh->md = std::shared_ptr<const MdVariableInfo>(layout, &layout->info);
    fresh->mdFile = file;
    fresh->mdVariable = variable;
    fresh->mdSlice = slice;
    core = std::move(fresh);
    return S_OK;
}

// Looks for the core behind a raster and, failing that, a dataset. S_FALSE means there is none or
// it is no slice; as that is a success code, callers must compare with S_OK and not use FAILED.
HRESULT MessageCoreOf(IUnknown* object, CorePtr& core) {
    core = CoreOf(object);
    if (!core) core = CoreOfDataset(object);
    return core && core->md ? S_OK : S_FALSE;
}

HRESULT PutText(IPropertySet* set, const wchar_t* name, const std::string& text) {
    BString key(name);
    VariantHolder value(std::wstring_view(detail::FromUtf8(text)));
    return set->SetProperty(key.Get(), value);
}

HRESULT GetText(IPropertySet* set, const wchar_t* name, std::string& text) {
    BString key(name);
    VariantHolder value;
    HRESULT hr = set->GetProperty(key.Get(), &value);
    if (FAILED(hr)) return hr;
    std::wstring wide;
    if (FAILED(hr = value.ToString(&wide))) return hr;
    text = dalk::WideToUtf8(wide);
    return S_OK;
}

}  // namespace

// ---- dimensions ---------------------------------------------------------------------------------
bool MdDimension::IsTime() const {
    double perUnit = 0, epoch = 0;
    int64_t year = 0;
    return !values.empty() && ParseTimeUnits(units, perUnit, epoch, year) && GregorianCalendar(calendar, year);
}

// Answers a stored text first, then the index itself when no value was read, then a date, and last
// the number with its units. With "days since 2000-01-01", 1.5 gives 2000-01-02T12:00:00; a value
// of 10 in m gives "10 m".
std::string MdDimension::ValueText(uint64_t i) const {
    if (i < texts.size()) return texts[i];
    if (i >= values.size()) return std::to_string(i);
    const double value = values[i];
    double perUnit = 0, epoch = 0;
    int64_t year = 0;
    if (std::isfinite(value) && ParseTimeUnits(units, perUnit, epoch, year) && GregorianCalendar(calendar, year)) {
        const double seconds = epoch + value * perUnit;
        // Years 1 to 9999 only: the text form has four digits.
        if (seconds >= -62135596800.0 && seconds < 253402300800.0) return IsoText(seconds);
    }
    std::string text = Digits(value);
    if (!units.empty()) text += " " + units;
    if (!calendar.empty()) text += " (" + calendar + ")";
    return text;
}

// ---- paths ---------------------------------------------------------------------------------------
bool ParseVariablePath(const std::string& path, std::string& file, std::string& variable) {
    // Splits a path such as NETCDF:"/data/t.nc":temp into /data/t.nc and temp. A colon before
    // index 2 is refused, which keeps a drive letter such as C: from passing as a prefix.
    size_t colon = path.find(':');
    if (colon < 2 || colon == std::string::npos || colon + 1 >= path.size() || path[colon + 1] != '"') return false;
    for (size_t i = 0; i < colon; ++i) {
        const char c = path[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    // Searching from the end lets the file name itself contain a quote and a colon. A match at
    // colon + 1 is the opening quote again, so there is no file name.
    const size_t close = path.rfind("\":");
    if (close == std::string::npos || close <= colon + 1) return false;
    file = path.substr(colon + 2, close - colon - 2);
    variable = path.substr(close + 2);
    return !file.empty() && !variable.empty();
}

std::string VariablePath(const std::string& file, const std::string& variable) {
    std::string ext = Lower(std::filesystem::path(file).extension().string());
    std::string prefix = ext == ".nc" || ext == ".nc4" || ext == ".cdf" ? "NETCDF"
                         : ext == ".zarr"                              ? "ZARR"
                         : ext == ".h5" || ext == ".hdf5" || ext == ".he5" ? "HDF5"
                                                                         : "MD";
    return prefix + ":\"" + file + "\":" + variable;
}

// Hands out one shared core per slice and mode. A live one is found through SliceCores; otherwise
// the slice is opened and entered there. A file has one writable slice at a time: asking for that
// same slice again shares it, asking for another for update answers E_ACCESSDENIED. After a
// failure core is null.
HRESULT OpenSliceCore(const std::string& fileIn, const std::string& variableIn, LONG slice, CorePtr& core,
                      bool update) {
    core.reset();
    std::string file = fileIn, variable = variableIn;
    // A trailing "[N]" names slice N (the name a slice's dataset reports).
    if (!variable.empty() && variable.back() == ']') {
        // For "temp[5]" the number 5 replaces the slice argument and variable becomes "temp". The
        // suffix counts only when from_chars gets as far as the closing bracket, so "temp[a]"
        // stays a name.
        const size_t open = variable.rfind('[');
        LONG named = 0;
        const char* first = variable.data() + open + 1;
        const char* last = variable.data() + variable.size() - 1;
        if (open != std::string::npos && open > 0 && std::from_chars(first, last, named).ptr == last && named >= 0) {
            slice = named;
            variable.resize(open);
        }
    }
    // The mode is part of the key, so a caller asking to write is not given a core opened for
    // reading.
    const std::string key = SliceKey(file, variable, slice) + (update ? "\nupdate" : "");
    // Held through the open, so two threads asking for the same slice do not both open it.
    std::lock_guard<std::mutex> lock(SliceMutex());
    if (auto it = SliceCores().find(key); it != SliceCores().end())
        if (auto existing = it->second.lock()) {
            core = existing;
            return S_OK;
        }
    // An empty variable and slice 0 make a key for the file alone, so writers to different
    // variables of one file also exclude each other.
    const std::string writerKey = SliceKey(file, "", 0);
    if (update)
        if (auto writer = Writers()[writerKey].lock())
            return FailWithMessage(E_ACCESSDENIED, kMsgLocked, VariablePath(file, variable));
    HRESULT hr = OpenSlice(file, variable, slice, update, core);
    if (FAILED(hr)) return hr;
    SliceCores()[key] = core;
    if (update) {
        // A writer is left out of KeptSlices, so the claim on the file ends when its last user
        // lets go.
        Writers()[writerKey] = core;
        return S_OK;
    }
    auto& kept = KeptSlices();
    kept.push_back(core);
    // Dropping the oldest closes it only if nobody else holds it; a slice in use can still be
    // found through its weak entry.
    if (kept.size() > kKeptSlices) kept.pop_front();
    return S_OK;
}

// The last dimension runs fastest.
std::vector<uint64_t> SliceIndexes(const MdVariableInfo& info, LONG slice) {
    // Peels off the dimensions by remainder and division. With sizes 3 and 4, slice 6 gives 6 % 4
    // = 2, then 6 / 4 = 1 and 1 % 3 = 1, so the indexes are 1 and 2. The range is not checked
    // here: slice 12 would wrap round to 0 and 0.
    std::vector<uint64_t> indexes(info.sliceDimensions.size());
    uint64_t rest = static_cast<uint64_t>(std::max<LONG>(slice, 0));
    for (size_t i = indexes.size(); i-- > 0;) {
        const uint64_t size = std::max<uint64_t>(info.sliceDimensions[i].size, 1);
        indexes[i] = rest % size;
        rest /= size;
    }
    return indexes;
}

MdSlice SliceAt(const MdSlice& slice, LONG index) {
    MdSlice at = slice;
    at.slice = index;
    at.indexes = SliceIndexes(slice.variable, index);
    return at;
}

// An object that is no slice is treated as a variable with a single slice, so index 0 passes and
// other indexes are refused with the same numbered message.
HRESULT CheckSliceOf(IUnknown* object, LONG slice) {
    MdSlice md;
    if (SliceOf(object, md) == S_OK) return CheckSliceIndex(md.variable, slice);
    MdVariableInfo plain;
    plain.name = "a raster without slices";
    plain.sliceCount = 1;
    return CheckSliceIndex(plain, slice);
}

// Negatives are ruled out before the unsigned comparison, where they would turn into huge values.
// A sliceCount of 0 refuses every index. A refusal both sets the error info and posts
// kMsgBadSlice.
HRESULT CheckSliceIndex(const MdVariableInfo& variable, LONG slice) {
    if (slice >= 0 && static_cast<uint64_t>(slice) < variable.sliceCount) return S_OK;
    std::string dims, sizes;
    for (const MdDimension& dim : variable.sliceDimensions) {
        dims += (dims.empty() ? "" : " x ") + dim.name;
        sizes += (sizes.empty() ? "" : " x ") + std::to_string(dim.size);
    }
    std::string why;
    if (variable.sliceDimensions.empty())
        why = variable.name + " has one slice (index 0)";
    else if (variable.sliceDimensions.size() == 1)
        why = "dimension " + dims + " of " + variable.name + " has size " + sizes + " (indexes 0 to " +
              std::to_string(variable.sliceCount - 1) + ")";
    else
        why = "dimensions " + dims + " of " + variable.name + " have sizes " + sizes + ", " +
              std::to_string(variable.sliceCount) + " slices in row-major order (indexes 0 to " +
              std::to_string(variable.sliceCount - 1) + ")";
    const std::wstring text = detail::FromUtf8(why);
    dalk::com::SetErrorInfoText(CLSID_Raster, L"Raster",
                                (L"Slice index " + std::to_wstring(slice) + L" is out of range: " + text).c_str());
    PostNumberedMessage(E_INVALIDARG, kMsgBadSlice, CLSID_Raster, {std::to_wstring(slice), text});
    return E_INVALIDARG;
}

// Walks the groups depth first and describes the arrays without opening slices. A variable that
// cannot be opened or described fails the whole call, and variables may then hold the ones found
// before it.
HRESULT ListVariables(const std::string& file, std::vector<MdVariableInfo>& variables) {
    variables.clear();
    QuietGdalScope quiet;
    CPLErrorReset();
    auto dataset = OpenMultidimensional(file);
    if (!dataset) {
        GdalReason("Cannot open " + file);
        return FailWithMessage(E_FAIL, kMsgCannotOpen, file);
    }
    auto root = dataset->GetRootGroup();
    if (!root) return GdalReason("Cannot read the groups of " + file);
    try {
        std::vector<std::pair<std::shared_ptr<GDALGroup>, int>> groups{{root, 0}};
        while (!groups.empty()) {
            auto [group, depth] = groups.back();
            groups.pop_back();
            for (const std::string& name : group->GetMDArrayNames()) {
                OpenedVariable opened{dataset, group->OpenMDArray(name)};
                if (!opened.array) return GdalReason("Cannot open variable " + name + " of " + file);
                Layout layout;
                HRESULT hr = Describe(opened, VariablePath(file, opened.array->GetFullName()), layout, false);
                if (FAILED(hr)) return hr;
                variables.push_back(std::move(layout.info));
            }
            if (depth >= kMaxGroupDepth) continue;  // a loop of links must end
            const auto names = group->GetGroupNames();
            // The vector works as a stack, so pushing the names in reverse makes the groups come
            // out in the order GDAL names them. A group that cannot be opened is passed over.
            for (auto it = names.rbegin(); it != names.rend(); ++it)
                if (auto sub = group->OpenGroup(*it)) groups.push_back({sub, depth + 1});
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT SliceOf(IUnknown* object, MdSlice& slice) {
    CorePtr core;
    if (MessageCoreOf(object, core) != S_OK) return S_FALSE;
    slice.variablePath = VariablePath(core->mdFile, core->mdVariable);
    slice.variable = *core->md;
    slice.slice = core->mdSlice;
    slice.indexes = SliceIndexes(*core->md, core->mdSlice);
    return S_OK;
}

// Writes the property set that RasterAtSlice takes; of its entries only VariablePath is read
// there. *info is set at the very end, so a failure after the pointer check leaves it null.
HRESULT SliceInfoProperties(IRaster* raster, IPropertySet** info) {
    if (!raster || !info) return E_POINTER;
    *info = nullptr;
    MdSlice slice;
    if (SliceOf(raster, slice) != S_OK) return E_INVALIDARG;
    ComPtr<IPropertySet> set = CreatePropertySet();
    if (!set) return E_OUTOFMEMORY;
    std::string names;
    for (const MdDimension& dim : slice.variable.sliceDimensions) names += (names.empty() ? "" : ",") + dim.name;
    HRESULT hr = S_OK;
    if (FAILED(hr = PutText(set.Get(), L"VariablePath", slice.variablePath)) ||
        FAILED(hr = PutText(set.Get(), L"Dimensions", names)))
        return hr;
    BString countKey(L"SliceCount"), indexKey(L"SliceIndex");
    if (FAILED(hr = set->SetProperty(countKey.Get(), VariantHolder(static_cast<int32_t>(slice.variable.sliceCount)))) ||
        FAILED(hr = set->SetProperty(indexKey.Get(), VariantHolder(static_cast<int32_t>(slice.slice)))))
        return hr;
    *info = set.Detach();
    return S_OK;
}

// Gives a raster on the wanted slice of the variable named in info. The slice comes from the
// argument, not from the SliceIndex stored in info.
HRESULT RasterAtSlice(IRaster* view, IPropertySet* info, LONG slice, IRaster** raster) {
    if (!view || !info || !raster) return E_POINTER;
    *raster = nullptr;
    std::string path;
    HRESULT hr = GetText(info, L"VariablePath", path);
    if (FAILED(hr)) return hr;
    std::string file, variable;
    if (!ParseVariablePath(path, file, variable)) return E_INVALIDARG;
    // A view already on the wanted slice is handed back with one more reference. File and variable
    // are compared as text, so another spelling of the path goes on to OpenSliceCore.
    CorePtr viewCore = CoreOf(view);
    if (viewCore && viewCore->md && viewCore->mdSlice == slice && viewCore->mdFile == file &&
        viewCore->mdVariable == variable) {
        view->AddRef();
        *raster = view;
        return S_OK;
    }
    CorePtr core;
    // The re-created slice may be written when the view may.
    if (FAILED(hr = OpenSliceCore(file, variable, slice, core, viewCore && !viewCore->readOnly))) return hr;
    ComPtr<IRaster> made = MakeRasterLike(view, core);
    if (!made) return E_INVALIDARG;
    *raster = made.Detach();
    return S_OK;
}

// Finds the slice description as a nested property set under key. A missing key, a value that is
// no object and an object without IPropertySet all answer E_FAIL.
HRESULT RasterAtSlice(IRaster* view, IPropertySet* properties, const std::wstring& key, LONG slice, IRaster** raster) {
    if (!view || !properties || !raster) return E_POINTER;
    *raster = nullptr;
    BString name(key.c_str());
    VariantHolder stored;
    HRESULT hr = properties->GetProperty(name.Get(), &stored);
    if (FAILED(hr)) return E_FAIL;
    ComPtr<IPropertySet> info;
    if (stored.vt != VT_UNKNOWN || !stored.punkVal ||
        FAILED(stored.punkVal->QueryInterface(uuidof<IPropertySet>(), info.AsVoid())))
        return E_FAIL;
    return RasterAtSlice(view, info.Get(), slice, raster);
}

namespace {

// The driver that creates multidimensional files of the path's extension: by the
// extensions it lists, else by a name equal to the extension.
GDALDriver* CreatorFor(const std::string& file) {
    std::string ext = Lower(std::filesystem::path(file).extension().string());
    if (ext.size() < 2) return nullptr;
    ext.erase(0, 1);
    // Creation is limited to these two extensions, the same pair that IsVariableFilePath accepts,
    // so the two lists must stay in step.
    if (ext != "nc" && ext != "zarr") return nullptr;
    auto* manager = GetGDALDriverManager();
    for (int i = 0; i < manager->GetDriverCount(); ++i) {
        GDALDriver* driver = manager->GetDriver(i);
        if (!driver->GetMetadataItem(GDAL_DCAP_CREATE_MULTIDIMENSIONAL)) continue;
        const char* listed = driver->GetMetadataItem(GDAL_DMD_EXTENSIONS);
        const CPLStringList extensions(CSLTokenizeString(listed ? listed : ""));
        if (extensions.FindString(ext.c_str()) >= 0 || EQUAL(driver->GetDescription(), ext.c_str())) return driver;
    }
    return nullptr;
}

bool WriteDoubles(const std::shared_ptr<GDALMDArray>& array, const std::vector<double>& values) {
    const GUInt64 start[1] = {0};
    const size_t count[1] = {values.size()};
    return array->Write(start, count, nullptr, nullptr, GDALExtendedDataType::Create(GDT_Float64), values.data());
}

bool WriteTextAttribute(const std::shared_ptr<GDALMDArray>& array, const char* name, const std::string& text) {
    if (text.empty()) return true;
    auto attribute = array->CreateAttribute(name, {}, GDALExtendedDataType::CreateString());
    return attribute && attribute->Write(text.c_str());
}

// An indexing variable of the dimension holding numbers or texts.
bool WriteIndexing(GDALGroup& root, const std::shared_ptr<GDALDimension>& dim, const MdDimension* like,
                   const std::vector<double>& numbers) {
    // Texts win when like has them, and numbers is then ignored. The new y and x axes pass a null
    // like and carry numbers only.
    const bool texts = like && !like->texts.empty();
    auto array = root.CreateMDArray(dim->GetName(), {dim},
                                    texts ? GDALExtendedDataType::CreateString()
                                          : GDALExtendedDataType::Create(GDT_Float64));
    if (!array) return false;
    if (texts) {
        std::vector<const char*> raw;
        for (const std::string& t : like->texts) raw.push_back(t.c_str());
        const GUInt64 start[1] = {0};
        const size_t count[1] = {raw.size()};
        if (!array->Write(start, count, nullptr, nullptr, GDALExtendedDataType::CreateString(), raw.data()))
            return false;
    } else if (!WriteDoubles(array, numbers)) {
        return false;
    }
    if (like && (!WriteTextAttribute(array, "units", like->units) || !WriteTextAttribute(array, "calendar", like->calendar)))
        return false;
    CPLPushErrorHandler(CPLQuietErrorHandler);
    dim->SetIndexingVariable(array);  // drivers that tie them by name refuse it: the names match
    CPLPopErrorHandler();
    return true;
}

// Lays out the slice dimensions of like, then y and x, then the data array over them all; axis
// values are written but no cells. A failed step turns ok false and the later steps are skipped,
// so the dataset is closed and the failure reported in one place.
HRESULT WriteNewFile(GDALDriver* driver, const std::string& file, const std::string& name, const MdVariableInfo* like,
                     const RasterSpec& layout) {
    GDALDataset* made = driver->CreateMultiDimensional(file.c_str(), nullptr, nullptr);
    if (!made) return GdalFailure(E_FAIL, ("Cannot create " + file).c_str());
    bool ok = true;
    {
        // The braces end the life of the groups, dimensions and arrays before the dataset is
        // flushed and closed.
        auto root = made->GetRootGroup();
        ok = root != nullptr;
        std::vector<std::shared_ptr<GDALDimension>> dims;
        if (like)
            for (const MdDimension& d : like->sliceDimensions) {
                if (!ok) break;
                auto dim = root->CreateDimension(d.name, "", "", d.size);
                std::vector<double> numbers = d.values;
                if (numbers.size() != d.size) {
                    numbers.resize(size_t(d.size));
                    for (uint64_t i = 0; i < d.size; ++i) numbers[size_t(i)] = double(i);
                }
                ok = dim && (d.values.empty() && d.texts.empty() ? true : WriteIndexing(*root, dim, &d, numbers));
                dims.push_back(dim);
            }
        const OGRSpatialReference* srs = OgrOf(layout.spatialReference.Get());
        const bool geographic = srs && srs->IsGeographic();
        const double cellHeight = layout.cellHeight > 0 ? layout.cellHeight : layout.cellSize;
        std::vector<double> ys(size_t(layout.height)), xs(size_t(layout.width));
        // Cell centres lie half a cell in from the edge: top 100 and cell height 10 give 95, 85
        // and so on. Describe undoes this on opening, taking the top edge as 95 + 5 = 100.
        for (LONG r = 0; r < layout.height; ++r) ys[size_t(r)] = layout.top - cellHeight * (r + 0.5);
        for (LONG c = 0; c < layout.width; ++c) xs[size_t(c)] = layout.left + layout.cellSize * (c + 0.5);
        std::shared_ptr<GDALDimension> y, x;
        if (ok) {
            y = root->CreateDimension(geographic ? "lat" : "y", "HORIZONTAL_Y", "", GUInt64(layout.height));
            x = root->CreateDimension(geographic ? "lon" : "x", "HORIZONTAL_X", "", GUInt64(layout.width));
            ok = y && x && WriteIndexing(*root, y, nullptr, ys) && WriteIndexing(*root, x, nullptr, xs);
        }
        std::shared_ptr<GDALMDArray> array;
        if (ok) {
            // y and x go last, in this order, because Describe takes the last two dimensions as
            // the grid.
            dims.push_back(y);
            dims.push_back(x);
            array = root->CreateMDArray(name, dims, GDALExtendedDataType::Create(GdalTypeOf(layout.pixelType)));
            ok = array != nullptr;
        }
        if (ok && layout.noData) ok = array->SetNoDataValue(*layout.noData);
        if (ok && srs) {
            std::unique_ptr<OGRSpatialReference> copy(srs->Clone());
            copy->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
            ok = array->SetSpatialRef(copy.get());
        }
    }
    std::string reason = ok ? std::string() : std::string(CPLGetLastErrorMsg());
    // Clears errors that failed no step, such as a refused SetIndexingVariable, so that the check
    // after closing sees only what the flush and close raised.
    CPLErrorReset();
    made->FlushCache();
    GDALClose(made);
    // Data may reach the disk only on flush or close, so a full disk can first show here.
    if (ok && CPLGetLastErrorType() >= CE_Failure) {
        ok = false;
        reason = CPLGetLastErrorMsg();
    }
    if (ok) return S_OK;
    // The reset cleared GDAL's last error, so the saved reason is raised again before GdalFailure
    // is called.
    CPLError(CE_Failure, CPLE_AppDefined, "%s", reason.c_str());
    return GdalFailure(STG_E_WRITEFAULT, ("Cannot write " + file).c_str());
}

// Times keep their units: as text, ISO 8601 where the calendar allows. Other numbers are
// doubles; dimensions without indexing values hold the index.
bool NumberField(const MdDimension& dim) {
    return dim.texts.empty() && Lower(dim.units).find(" since ") == std::string::npos;
}
double NumberValue(const MdDimension& dim, uint64_t index) {
    return index < dim.values.size() ? dim.values[index] : double(index);
}
}  // namespace

bool IsVariableFilePath(const std::string& file) {
    const std::string ext = Lower(std::filesystem::path(file).extension().string());
    return ext == ".nc" || ext == ".zarr";
}

// Creates the file with one variable and opens the wanted slice for writing. An existing path is
// refused, so the clean-up on failure is meant for what this call made. Without like the variable
// is a plain y by x grid and only slice 0 is accepted.
HRESULT CreateVariable(const std::string& file, const std::string& name, const MdVariableInfo* like,
                       const RasterSpec& layout, LONG slice, IRasterDataset** dataset) {
    if (!dataset) return E_POINTER;
    *dataset = nullptr;
    // Writing !(cellSize > 0) also catches NaN. The listed characters have a meaning in variable
    // paths: slashes part groups, brackets name a slice, and quotes and colons mark off the file.
    if (layout.width <= 0 || layout.height <= 0 || !(layout.cellSize > 0) || name.empty() ||
        name.find_first_of("/\"[]:") != std::string::npos)
        return E_INVALIDARG;
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) return static_cast<HRESULT>(0x800700B7u);
    static std::once_flag once;
    std::call_once(once, [] { GDALAllRegister(); });
    GDALDriver* driver = CreatorFor(file);
    if (!driver) return E_INVALIDARG;
    MdVariableInfo sliced;
    if (like) sliced = *like;
    if (!like) sliced.sliceCount = 1;
    if (FAILED(CheckSliceIndex(sliced, slice))) return E_INVALIDARG;
    QuietGdalScope quiet;
    CPLErrorReset();
    HRESULT hr = WriteNewFile(driver, file, name, like, layout);
    CorePtr core;
    if (SUCCEEDED(hr)) hr = OpenSliceCore(file, name, slice, core, true);
    if (FAILED(hr)) {
        std::filesystem::remove_all(file, ec);  // nothing half-made stays
        return hr;
    }
    *dataset = MakeDatasetObject(core).Detach();
    return S_OK;
}

// The slice opened here counts as the file's one writer, so the call fails with E_ACCESSDENIED
// while another slice of the file is open for writing.
HRESULT OpenVariableForWriting(const std::string& file, const std::string& name, LONG slice, IRasterDataset** dataset) {
    if (!dataset) return E_POINTER;
    *dataset = nullptr;
    CorePtr core;
    HRESULT hr = OpenSliceCore(file, name, slice, core, true);
    if (FAILED(hr)) return hr;
    *dataset = MakeDatasetObject(core).Detach();
    return S_OK;
}

// A plain number is given bare, without its units; texts and times go through ValueText. A
// dimension index past the end answers an empty string.
std::string SliceFieldText(const MdSlice& slice, size_t d) {
    if (d >= slice.variable.sliceDimensions.size()) return {};
    const MdDimension& dim = slice.variable.sliceDimensions[d];
    const uint64_t index = d < slice.indexes.size() ? slice.indexes[d] : 0;
    return NumberField(dim) ? Digits(NumberValue(dim, index)) : dim.ValueText(index);
}

// Builds one field and one property per slice dimension, under the same name. Both outputs are
// handed over together at the end, so a failure on the way leaves them null.
HRESULT SliceTableFields(const MdSlice& slice, IFields** fields, IPropertySet** values) {
    if (!fields || !values) return E_POINTER;
    *fields = nullptr;
    *values = nullptr;
    ComPtr<IFieldsEdit> edit = table::CreateFields();
    ComPtr<IPropertySet> set = CreatePropertySet();
    if (!edit || !set) return E_OUTOFMEMORY;
    HRESULT hr = S_OK;
    for (size_t i = 0; i < slice.variable.sliceDimensions.size(); ++i) {
        const MdDimension& dim = slice.variable.sliceDimensions[i];
        const uint64_t index = i < slice.indexes.size() ? slice.indexes[i] : 0;
        const bool number = NumberField(dim);
        const std::wstring name = detail::FromUtf8(dim.name);
        ComPtr<IFieldEdit> field = table::CreateField(name, number ? dalkFieldTypeDouble : dalkFieldTypeString,
                                                      number ? 0 : 64);
        if (!field) return E_OUTOFMEMORY;
        ComPtr<IField> asField;
        if (FAILED(hr = QueryTo(field.Get(), asField.GetAddressOf())) || FAILED(hr = edit->AddField(asField.Get())))
            return hr;
        BString key(name.c_str());
        VariantHolder value = number ? VariantHolder(NumberValue(dim, index))
                                     : VariantHolder(std::wstring_view(detail::FromUtf8(SliceFieldText(slice, i))));
        if (FAILED(hr = set->SetProperty(key.Get(), value))) return hr;
    }
    ComPtr<IFields> out;
    if (FAILED(hr = QueryTo(edit.Get(), out.GetAddressOf()))) return hr;
    *fields = out.Detach();
    *values = set.Detach();
    return S_OK;
}

}  // namespace dalk::host
