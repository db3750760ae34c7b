/*
 * Holds one cell neighbourhood, as a shape with sizes or as a grid of kernel values, and turns it
 * into statement texts, cell extents and cell counts. The setters only store the shape, its sizes
 * and its unit; conversion, rounding and most checks wait until a text or a count is asked for.
 * ShapeSizes then brings the sizes into the wanted unit, and the two text builders put them behind
 * the shape's word. Kernel shapes and the two fixed filters travel through a file in the tool
 * text, so building that text can write to disk. CellExtent and GetCellCount read that file back,
 * which is why both build the tool text before they look at anything else.
 */
#include "filters/raster_neighborhood.h"

#include "platform/com/bstr.h"
#include "platform/com/safearray.h"
#include "platform/host/clsids.h"
#include "platform/pramlet/geoutil_text.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/create_instance.h"
#include "platform/tolvek/path.h"
#include "platform/tolvek/string816.h"
#include "server/class_factory.h"
#include "server/class_map.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <vector>

namespace dalk {

DALK_CLASS_FACTORY(kClsidRasterNeighborhood, ClassFactory<RasterNeighborhood>);

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int64_t kMaxLong = std::numeric_limits<LONG>::max();

// trunc into the 32-bit range (NaN gives 0), so that no conversion is undefined.
double TruncLong(double x) {
    if (std::isnan(x)) return 0.0;
    x = std::trunc(x);
    // Both limits of a 32-bit integer are exact as doubles, so these comparisons clamp without a
    // rounding error of their own. An infinite value ends at a limit too.
    if (x < static_cast<double>(std::numeric_limits<LONG>::min())) return std::numeric_limits<LONG>::min();
    if (x > static_cast<double>(kMaxLong)) return static_cast<double>(kMaxLong);
    return x;
}
LONG ToLong(double x) { return static_cast<LONG>(TruncLong(x)); }

// Used for the sides of a rectangle. Only positive values round, so 2.5 gives 3, while a negative
// one is cut towards zero: -2.7 gives -2.
double RoundHalfUp(double x) { return x > 0 ? TruncLong(x + 0.5) : TruncLong(x); }

// The integer whose square lies closest to r squared; the truncated one on a tie.
double RoundRadius(double r) {
    // Comparing squares keeps the area of the circle close rather than its radius. For r = 2.5 the
    // square is 6.25, which is 2.25 from 4 and 2.75 from 9, so the result is 2, where RoundHalfUp
    // gives 3. For r = 2.6 it is 2.76 against 2.24, so the result is 3.
    double t0 = TruncLong(r), t1 = TruncLong(r + 0.5);
    return (r * r - t0 * t0 <= std::fabs(r * r - t1 * t1)) ? t0 : t1;
}

// The whole inner and outer radii whose ring measure lies closest to the exact one.
void RoundAnnulus(double i, double o, double& inner, double& outer) {
    double i0 = TruncLong(i), i1 = i > 0 ? TruncLong(i + 0.5) : i0;
    double o0 = TruncLong(o), o1 = o > 0 ? TruncLong(o + 0.5) : o0;
    // The exact ring area without the factor pi, which would scale the distances alike and so
    // change no choice.
    double target = o * o - i * i;
    // The order matters on a tie, because only a strictly smaller distance replaces the best one.
    // For radii 1.5 and 2.5 the target is 4; (1, 2) gives 3 and (2, 3) gives 5, both 1 away, and
    // (1, 2) wins as the earlier pair.
    const double candidates[4][2] = {{i0, o0}, {i1, o0}, {i0, o1}, {i1, o1}};
    double best = std::numeric_limits<double>::infinity();
    for (const auto& c : candidates) {
        double distance = std::fabs(c[1] * c[1] - c[0] * c[0] - target);
        if (distance < best) {
            best = distance;
            inner = c[0];
            outer = c[1];
        }
    }
    // Equal radii would leave a ring of no width, so one of them moves by a cell: the one that
    // rounding shifted further from its exact value. Radii 1.2 and 1.4 both become 1; the outer
    // one is off by 0.4 against 0.2, so the ring becomes 1 to 2. At 0 the outer one grows, since
    // the inner one cannot shrink below zero.
    if (inner == outer) {
        if (outer == 0) outer += 1;
        else if (std::fabs(o - outer) > std::fabs(i - inner)) outer += 1;
        else inner -= 1;
    }
}

// The cast is to 64 bits because RoundAnnulus can push an outer radius one past the 32-bit limit.
// Callers pass values that are already whole.
std::wstring Int(double wholeValue) { return std::to_wstring(static_cast<int64_t>(wholeValue)); }
std::wstring Num(double value) { return GEOUTIL_DoubleToString(value); }

// Kernel values in storage order (element (r, c) at c * rows + r), checked against the
// rows and columns they are read with.
HRESULT ReadKernelValues(const VARIANT& kernel, LONG rows, LONG columns, std::vector<double>& values,
                         bool& isInteger) {
    // Only arrays of doubles or of 32-bit integers are taken. An unset kernel has another type and
    // fails here, which is how a shape without values is noticed.
    if (kernel.vt != (VT_ARRAY | VT_R8) && kernel.vt != (VT_ARRAY | VT_I4)) return E_FAIL;
    if (!kernel.parray || rows <= 0 || columns <= 0) return E_FAIL;
    isInteger = kernel.vt == (VT_ARRAY | VT_I4);
    int64_t elements = 1;
    UINT dims = SafeArrayGetDim(kernel.parray);
    for (UINT d = 1; d <= dims; ++d) {
        LONG lower = 0, upper = -1;
        if (FAILED(SafeArrayGetLBound(kernel.parray, d, &lower)) || FAILED(SafeArrayGetUBound(kernel.parray, d, &upper)))
            return E_FAIL;
        // Only the total number of elements is compared, not the dimensions: a one-dimensional
        // array of 9 values serves a 3 by 3 kernel, and surplus values are ignored. An empty
        // dimension has its upper bound below the lower one and counts as 0.
        elements *= std::max<int64_t>(0, static_cast<int64_t>(upper) - lower + 1);
    }
    int64_t needed = static_cast<int64_t>(rows) * columns;
    if (dims == 0 || elements < needed) return E_FAIL;  // fewer values than rows by columns
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(kernel.parray, &data))) return E_FAIL;
    values.resize(static_cast<size_t>(needed));
    // A 32-bit integer is held exactly by a double, so KernelValuesText can cast integer kernels
    // back without loss.
    for (int64_t i = 0; i < needed; ++i)
        values[static_cast<size_t>(i)] =
            isInteger ? static_cast<const int32_t*>(data)[i] : static_cast<const double*>(data)[i];
    SafeArrayUnaccessData(kernel.parray);
    return S_OK;
}

bool HoldsText(const VARIANT& v) {
    // The array and by-reference flags are dropped first, so a string, a reference to one and an
    // array of strings are all recognised.
    VARTYPE base = static_cast<VARTYPE>(v.vt & ~(VT_ARRAY | VT_BYREF));
    return base == VT_BSTR;
}

// Whole numbers whose square is at most m.
int64_t CountSquaresAtMost(int64_t m) {
    // GetCellCount passes negative limits for rows that lie outside a circle; no number qualifies
    // there.
    if (m < 0) return 0;
    // The floating-point root may be off by one for large m, so the two loops below settle it in
    // whole numbers.
    auto root = static_cast<int64_t>(std::sqrt(static_cast<double>(m)));
    while (root * root > m) --root;
    while ((root + 1) * (root + 1) <= m) ++root;
    // Negative numbers and zero count as well: for m = 5 the root is 2, and -2 to 2 makes 5
    // numbers.
    return 2 * root + 1;
}

// The angle of a cell of the wedge's grid, as the count takes it: the centre takes the start,
// the centre column 90 above and 270 below, any other cell its direction from the centre
// in degrees anticlockwise from the east.
double WedgeAngle(int64_t dx, int64_t dy, double start) {
    if (dx == 0 && dy == 0) return start;
    if (dx == 0) return dy < 0 ? 90.0 : 270.0;
    // Rows grow downwards, so dy is negated to make upwards positive. Adding 360 before the
    // remainder brings the result into 0 to 360: dx = 1, dy = -1 gives 45, and dx = 1, dy = 1
    // gives -45 and so 315.
    return std::fmod(std::atan2(static_cast<double>(-dy), static_cast<double>(dx)) * 180.0 / kPi + 360.0, 360.0);
}

// The cells of one row of the wedge (dy from the centre, dx from -w to w) whose angle lies in
// [start, end], the angle + 360 or the angle - 360 included. Along either half of the row the
// angle only rises or only falls, so each of the six comparisons switches at most once there:
// the switch columns are found by halving, and between two of them every cell answers alike,
// so one cell answers for its stretch. The result is that of testing every cell.
int64_t CountWedgeRow(int64_t dy, int64_t w, double start, double end) {
    auto inside = [&](int64_t dx) {
        const double a = WedgeAngle(dx, dy, start);
        auto in = [&](double v) { return v >= start && v <= end; };
        // The shifted angles serve ranges that cross 0. With 330 to 390 a cell at 10 matches as
        // 370; with -30 to 30 a cell at 350 matches as -10.
        return in(a) || in(a + 360.0) || in(a - 360.0);
    };
    // The centre column is tested by itself because its angle is a special case in WedgeAngle and
    // would break the steady rise or fall of the halves beside it.
    int64_t total = inside(0) ? 1 : 0;
    if (w <= 0) return total;
    // The six comparisons, each as a function of the angle that only switches once.
    const std::function<bool(double)> tests[] = {
        [&](double a) { return a >= start; },         [&](double a) { return a <= end; },
        [&](double a) { return a + 360.0 >= start; }, [&](double a) { return a + 360.0 <= end; },
        [&](double a) { return a - 360.0 >= start; }, [&](double a) { return a - 360.0 <= end; }};
    // For dy = -1, w = 3 and a range of 0 to 40, the right half has the angles 45, 26.6 and 18.4.
    // The test against 40 switches at t = 2 and the others do not switch, so the cuts are 1, 2 and
    // 4. The cell at 1 is outside and the one at 2 inside, which adds 4 - 2 = 2 cells.
    for (const int64_t sign : {int64_t(-1), int64_t(1)}) {
        // dx = sign * t, t from 1 to w.
        std::vector<int64_t> cuts = {1, w + 1};
        for (const auto& test : tests) {
            const bool first = test(WedgeAngle(sign, dy, start));
            int64_t low = 1, high = w + 1;  // the first t whose answer differs from t = 1, or w + 1
            // Throughout the search low answers like t = 1, and high either answers differently or
            // is w + 1, a column that is never tested.
            while (high - low > 1) {
                const int64_t middle = low + (high - low) / 2;
                if (test(WedgeAngle(sign * middle, dy, start)) == first) low = middle;
                else high = middle;
            }
            cuts.push_back(high);
        }
        // Tests that switch at the same column, or not at all, leave equal cuts; the comparison in
        // the loop skips the empty stretches between them.
        std::sort(cuts.begin(), cuts.end());
        for (size_t i = 0; i + 1 < cuts.size(); ++i)
            if (cuts[i] < cuts[i + 1] && inside(sign * cuts[i])) total += cuts[i + 1] - cuts[i];
    }
    return total;
}

std::wstring TempFolderPath() {
    const char* tmp = std::getenv("TMPDIR");
    return String816Helper::convert(tmp && *tmp ? tmp : "/tmp").str();
}

}  // namespace

// A failure to create the environment is not reported: the member stays empty, and WriteKernelFile
// then falls back to the temporary folder.
RasterNeighborhood::RasterNeighborhood(IUnknown* outer) : Unknown(outer) {
    ComPtr<IRasterAnalysisEnvironment> environment;
    if (SUCCEEDED(YbCreateInstance(host::CLSID_RasterAnalysisEnvironment, nullptr, 23,
                                   uuidof<IRasterAnalysisEnvironment>(), environment.AsVoid())))
        m_environment = environment;
    SetDefault();
}

HRESULT RasterNeighborhood::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == uuidof<IRasterNeighborhood>())
        return AnswerInterface(static_cast<IRasterNeighborhood*>(static_cast<IRasterNeighborhood2*>(this)), ppv);
    if (riid == uuidof<IRasterNeighborhood2>()) return AnswerInterface(static_cast<IRasterNeighborhood2*>(this), ppv);
    if (riid == uuidof<IRasterNeighborhoodPrivate>())
        return AnswerInterface(static_cast<IRasterNeighborhoodPrivate*>(this), ppv);
    return Unknown::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT RasterNeighborhood::GetClassID(CLSID* clsid) { return WriteClassID(clsid, kClsidRasterNeighborhood); }

// ---- setters ---------------------------------------------------------------------------

void RasterNeighborhood::StartSetter() {
    // Clears the texts and kernel of the previous shape but not the three sizes. A setter that
    // takes fewer sizes leaves the others stale, so code that reads them must go by the shape.
    m_toolText.Empty();
    m_legacyText.Empty();
    m_kernelPath.Empty();
    VariantClear(&m_kernel);
    // The file written for the previous shape does not describe the new one (it stays on disk).
    m_tempKernelPath.Empty();
}

HRESULT RasterNeighborhood::SetDefault() {
    StartSetter();
    m_shape = kNbrRectangle;
    m_size1 = m_size2 = 3.0;
    m_units = kNbrCells;
    return S_OK;
}

// The radii are stored unchecked. NaN is a usable input here: ShapeSizes replaces it with the
// defaults.
HRESULT RasterNeighborhood::SetAnnulus(double inner, double outer, LONG units) {
    StartSetter();
    m_shape = kNbrAnnulus;
    m_size1 = inner;
    m_size2 = outer;
    m_units = units;
    return S_OK;
}

HRESULT RasterNeighborhood::SetCircle(double radius, LONG units) {
    StartSetter();
    m_shape = kNbrCircle;
    m_size1 = radius;
    m_units = units;
    return S_OK;
}

HRESULT RasterNeighborhood::SetIrregular(LONG rows, LONG columns, VARIANT kernel) {
    // Text is refused before anything changes, so the previous shape survives.
    if (HoldsText(kernel)) return E_FAIL;
    VariantHolder copy;
    // The copy is made before StartSetter frees the old kernel, so a failed copy leaves the object
    // as it was. VariantCopyInd also follows a by-reference variant, so the object holds the
    // values themselves and not a pointer into the caller's memory.
    if (FAILED(VariantCopyInd(&copy, &kernel))) return E_OUTOFMEMORY;
    StartSetter();
    m_shape = kNbrIrregular;
    // Rows and columns are not compared with the array here; ReadKernelValues does that when a
    // text is built.
    m_size1 = rows;
    m_size2 = columns;
    m_kernel = std::move(copy);
    m_units = kNbrCells;
    return S_OK;
}

HRESULT RasterNeighborhood::SetWeight(LONG rows, LONG columns, VARIANT kernel) {
    HRESULT hr = SetIrregular(rows, columns, kernel);
    // The shape changes only after success, because on failure SetIrregular has kept the previous
    // one.
    if (SUCCEEDED(hr)) m_shape = kNbrWeight;
    return hr;
}

HRESULT RasterNeighborhood::SetRectangle(double width, double height, LONG units) {
    StartSetter();
    m_shape = kNbrRectangle;
    // Size 1 is the vertical extent and size 2 the horizontal one, matching the rows and columns
    // of a kernel, so the two arguments are stored in swapped order.
    m_size2 = width;
    m_size1 = height;
    m_units = units;
    return S_OK;
}

// Both angles are in degrees, whatever the unit, which applies to the radius alone. A start at or
// above the end is accepted; GetCellCount turns it into a range across 0.
HRESULT RasterNeighborhood::SetWedge(double radius, double startAngle, double endAngle, LONG units) {
    StartSetter();
    m_shape = kNbrWedge;
    m_size1 = radius;
    m_size2 = startAngle;
    m_size3 = endAngle;
    m_units = units;
    return S_OK;
}

HRESULT RasterNeighborhood::SetHighPass() {
    StartSetter();
    m_shape = kNbrHighPass;
    m_units = kNbrCells;
    return S_OK;
}

HRESULT RasterNeighborhood::SetLowPass() {
    StartSetter();
    m_shape = kNbrLowPass;
    m_units = kNbrCells;
    return S_OK;
}

// 1 selects the low pass; every other value selects the high pass.
HRESULT RasterNeighborhood::SetFilter(LONG kind) { return kind == 1 ? SetLowPass() : SetHighPass(); }

HRESULT RasterNeighborhood::SetIrregularFile(BSTR path) {
    try {
        StartSetter();
        m_kernelPath = String(path ? path : L"");
        m_shape = kNbrIrregular;
        m_units = kNbrCells;
        // An empty path is reported only after the shape has changed. The kernel values are gone
        // by then too, so a later tool text fails until another setter is called.
        return m_kernelPath.IsEmpty() ? E_FAIL : S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT RasterNeighborhood::SetWeightFile(BSTR path) {
    try {
        // The kernel values, rows and columns stay as they were.
        m_legacyText.Empty();
        m_tempKernelPath.Empty();
        // The path takes precedence over kernel values still held, both in ToolKernelFile and in
        // LegacyKernelPart, while GetKernel goes on returning those values.
        m_kernelPath = String(path ? path : L"");
        m_shape = kNbrWeight;
        m_units = kNbrCells;
        return m_kernelPath.IsEmpty() ? E_FAIL : S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// ---- sizes and texts -------------------------------------------------------------------

RasterNeighborhood::Sizes RasterNeighborhood::ShapeSizes(bool inCells, double cellSize) const {
    // To the text's unit: map units divide by the cell size for a text in cells, cells
    // multiply by it for a text in map units; other units are taken as they are.
    auto scale = [&](double x) {
        // A width of 25 map units with a cell size of 10 becomes 2.5 cells; 3 cells in a text in
        // map units become 30.
        if (inCells) return m_units == kNbrMapUnits ? x / cellSize : x;
        return m_units == kNbrCells ? x * cellSize : x;
    };
    // A size the shape uses that is NaN brings the shape's defaults, whole in cells.
    auto fallback = [&](double x) { return inCells ? TruncLong(x) : x; };
    // Sides and radii round by different rules: 2.5 cells give a side of 3 but a radius of 2.
    auto side = [&](double x) { return inCells ? RoundHalfUp(scale(x)) : scale(x); };
    auto radius = [&](double x) { return inCells ? RoundRadius(scale(x)) : scale(x); };
    // The meaning of a, b and c depends on the shape: width and height for a rectangle, the radius
    // for a circle, inner and outer radius for an annulus, and radius, start and end for a wedge.
    Sizes s;
    switch (m_shape) {
    case kNbrRectangle:
        // One NaN replaces both sides, so a default is never combined with a size the caller gave.
        if (std::isnan(m_size1) || std::isnan(m_size2)) {
            s.a = fallback(m_defaultColumns);
            s.b = fallback(m_defaultRows);
        } else {
            s.a = side(m_size2);
            s.b = side(m_size1);
        }
        break;
    case kNbrCircle: s.a = std::isnan(m_size1) ? fallback(m_defaultRadius) : radius(m_size1); break;
    case kNbrAnnulus:
        if (std::isnan(m_size1) || std::isnan(m_size2)) {
            s.a = fallback(m_defaultInner);
            s.b = fallback(m_defaultOuter);
        } else if (inCells) {
            // The two radii are rounded together, since rounding them one by one could change the
            // area of a thin ring a good deal or close it.
            RoundAnnulus(scale(m_size1), scale(m_size2), s.a, s.b);
        } else {
            s.a = scale(m_size1);
            s.b = scale(m_size2);
        }
        break;
    case kNbrWedge:
        if (std::isnan(m_size1) || std::isnan(m_size2) || std::isnan(m_size3)) {
            s.a = fallback(m_defaultRadius);
            s.b = m_defaultStart;
            s.c = m_defaultEnd;
        } else {
            s.a = radius(m_size1);
            s.b = m_size2;  // angles are never converted
            s.c = m_size3;
        }
        break;
    default: break;
    }
    return s;
}

HRESULT RasterNeighborhood::KernelValuesText(String& fileText) const {
    LONG rows = ToLong(m_size1), columns = ToLong(m_size2);
    std::vector<double> values;
    bool isInteger = false;
    HRESULT hr = ReadKernelValues(m_kernel, rows, columns, values, isInteger);
    if (FAILED(hr)) return hr;
    // The header names columns before rows, the order in which ReadKernelFile takes them.
    std::wstring text = std::to_wstring(columns) + L" " + std::to_wstring(rows) + L"\n";
    for (LONG r = 0; r < rows; ++r) {
        for (LONG c = 0; c < columns; ++c) {
            // Values are stored column by column but written row by row. With 2 rows, the element
            // in row 1 and column 2 is at 2 * 2 + 1 = 5.
            double v = values[static_cast<size_t>(c) * static_cast<size_t>(rows) + static_cast<size_t>(r)];
            text += L" ";
            // 17 significant digits are enough for a double to be read back unchanged.
            text += isInteger ? std::to_wstring(static_cast<int32_t>(v)) : GEOUTIL_FormatG(v, 17);
        }
        text += L"\n";
    }
    fileText = String(std::move(text));
    return S_OK;
}

HRESULT RasterNeighborhood::LegacyKernelPart(String& part) const {
    part.Empty();
    if (!m_kernelPath.IsEmpty()) {
        // Quoted when it has a blank, so the statement keeps it as one argument.
        part = m_kernelPath.Contains(L" ") ? String(L"\"") + m_kernelPath + L"\"" : m_kernelPath;
        // The part is filled in even when the file does not exist, so BuildLegacyText can return
        // the text along with the failure.
        return FileSystemPath(m_kernelPath).Exists() ? S_OK : E_FAIL;
    }
    LONG rows = ToLong(m_size1), columns = ToLong(m_size2);
    std::vector<double> values;
    bool isInteger = false;
    HRESULT hr = ReadKernelValues(m_kernel, rows, columns, values, isInteger);
    if (FAILED(hr)) return hr;
    std::wstring text = Num(columns) + L" " + Num(rows);
    for (LONG r = 0; r < rows; ++r) {
        // The semicolon separates rows, and the header shares the first one. A 3 by 3 kernel of
        // ones reads "3 3 1 1 1; 1 1 1; 1 1 1".
        if (r > 0) text += L";";
        for (LONG c = 0; c < columns; ++c)
            text += L" " + Num(values[static_cast<size_t>(c) * static_cast<size_t>(rows) + static_cast<size_t>(r)]);
    }
    part = String(std::move(text));
    return S_OK;
}

HRESULT RasterNeighborhood::WriteKernelFile(const std::wstring& contents, String& path) {
    std::wstring folder;
    ComPtr<IWorkspace> workspace;
    if (m_environment && SUCCEEDED(m_environment->get_OutWorkspace(&workspace)) && workspace)
        GEOUTIL_GetWorkspacePathName(workspace.Get(), folder);
    // This covers a missing environment, an environment without an output workspace, and a
    // workspace that yields no path.
    if (folder.empty()) folder = TempFolderPath();
    std::wstring name = GEOUTIL_CreateTempNameShort(folder, L"nbr", 13);
    if (name.empty()) return E_FAIL;
    std::string narrow = String816Helper::convert(name.c_str());
    std::string bytes = String816Helper::convert(contents.c_str());
    // "x": never write over a file that appeared since the name was chosen.
    FILE* file = std::fopen(narrow.c_str(), "wx");
    if (!file) return E_FAIL;
    bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // Buffered data may reach the disk only on closing, so the result of fclose counts as well. It
    // stands first in the condition so that the file is closed even after a failed write.
    written = (std::fclose(file) == 0) && written;
    if (!written) {
        std::remove(narrow.c_str());
        return E_FAIL;
    }
    // Remembered only once the file is complete. Later calls then reuse it through ToolKernelFile
    // until a setter forgets it.
    m_tempKernelPath = String(name);
    path = m_tempKernelPath;
    return S_OK;
}

HRESULT RasterNeighborhood::ToolKernelFile(String& path) {
    // The file is looked for on disk each time, so one that was deleted in the meantime is written
    // again.
    bool haveTemp = !m_tempKernelPath.IsEmpty() && FileSystemPath(m_tempKernelPath).Exists();
    if (m_shape == kNbrIrregular || m_shape == kNbrWeight) {
        // A path given by the caller comes first and is passed on without a look at the disk; a
        // missing file shows up only when it is read.
        if (!m_kernelPath.IsEmpty()) {
            path = String(GEOUTIL_GetShortenFilePath(m_kernelPath.str()));
            return S_OK;
        }
        if (haveTemp) {
            path = m_tempKernelPath;
            return S_OK;
        }
        String contents;
        HRESULT hr = KernelValuesText(contents);
        if (FAILED(hr)) return hr;
        return WriteKernelFile(contents.str(), path);
    }
    if (haveTemp) {
        path = m_tempKernelPath;
        return S_OK;
    }
    std::wstring contents = L"3 3\n";
    if (m_shape == kNbrLowPass) {
        for (int r = 0; r < 3; ++r)
            contents += L" " + GEOUTIL_FormatG(1.0, 17) + L" " + GEOUTIL_FormatG(1.0, 17) + L" " +
                        GEOUTIL_FormatG(1.0, 17) + L"\n";
    } else {
        // The weights add up to zero, 6.8 - 4 * 1 - 4 * 0.7, so a neighbourhood of equal cells
        // gives no response.
        const double weights[3][3] = {{-0.7, -1, -0.7}, {-1, 6.8, -1}, {-0.7, -1, -0.7}};
        for (const auto& row : weights)
            contents += L" " + GEOUTIL_FormatG(row[0], 17) + L" " + GEOUTIL_FormatG(row[1], 17) + L" " +
                        GEOUTIL_FormatG(row[2], 17) + L"\n";
    }
    return WriteKernelFile(contents, path);
}

std::wstring RasterNeighborhood::SizedShapeText(bool inCells, double cellSize, const wchar_t* afterWord,
                                                const wchar_t* between) const {
    Sizes s = ShapeSizes(inCells, cellSize);
    // Sizes in cells are whole numbers; wedge angles are never converted.
    auto number = [&](double v) { return inCells ? Int(v) : Num(v); };
    // The brackets are needed: a literal plus a wchar_t pointer does not compile, so the separator
    // must first join the string from number. A 3 by 3 rectangle gives "Rectangle, 3 , 3" as tool
    // text and "Rectangle 3 3" as legacy text.
    switch (m_shape) {
    case kNbrRectangle: return L"Rectangle" + (afterWord + number(s.a)) + between + number(s.b);
    case kNbrCircle: return L"Circle" + (afterWord + number(s.a));
    case kNbrAnnulus: return L"Annulus" + (afterWord + number(s.a)) + between + number(s.b);
    case kNbrWedge: return L"Wedge" + (afterWord + number(s.a)) + between + Num(s.b) + between + Num(s.c);
    default: return {};
    }
}

HRESULT RasterNeighborhood::BuildToolText(bool inCells, double cellSize, String& text) {
    std::wstring out;
    HRESULT hr = S_OK;
    switch (m_shape) {
    case kNbrRectangle:
    case kNbrCircle:
    case kNbrAnnulus:
    case kNbrWedge: out = SizedShapeText(inCells, cellSize, L", ", L" , "); break;
    case kNbrIrregular:
    case kNbrWeight:
    case kNbrLowPass:
    case kNbrHighPass: {
        String file;
        hr = ToolKernelFile(file);
        if (FAILED(hr)) return hr;
        // The low and high pass have no word of their own in the tool text; they appear as a
        // weight kernel with the file ToolKernelFile wrote.
        out = (m_shape == kNbrIrregular ? L"Irregular, " : L"Weight, ") + file.str();
        break;
    }
    default: return E_FAIL;
    }
    m_toolText = String(std::move(out));
    text = m_toolText;
    return hr;
}

HRESULT RasterNeighborhood::BuildLegacyText(bool inCells, double cellSize, String& text) {
    std::wstring out;
    HRESULT hr = S_OK;
    switch (m_shape) {
    case kNbrRectangle:
    case kNbrCircle:
    case kNbrAnnulus:
    case kNbrWedge: out = SizedShapeText(inCells, cellSize, L" ", L" "); break;
    case kNbrIrregular:
    case kNbrWeight: {
        out = m_shape == kNbrIrregular ? L"Irregular" : L"Weight";
        String part;
        // A failure here does not end the method: the text is still stored and handed back, and hr
        // carries the failure to QueryText.
        hr = LegacyKernelPart(part);
        if (!part.IsEmpty()) out += L" " + part.str();
        break;
    }
    case kNbrLowPass: out = L"LowPass"; break;
    case kNbrHighPass: out = L"HighPass"; break;
    default: return E_FAIL;
    }
    m_legacyText = String(std::move(out));
    text = m_legacyText;
    return hr;
}

// ---- IRasterNeighborhoodPrivate --------------------------------------------------------

HRESULT RasterNeighborhood::get_ShapeType(LONG* shape) {
    if (!shape) return E_POINTER;
    *shape = m_shape;
    return S_OK;
}

HRESULT RasterNeighborhood::get_Units(LONG* units) {
    if (!units) return E_POINTER;
    *units = m_units;
    return S_OK;
}

namespace {
HRESULT ReturnText(const String& text, BSTR* out) {
    *out = nullptr;
    // An empty text is a success with a null string, so callers must expect null along with S_OK.
    // Otherwise the caller owns the string.
    if (text.IsEmpty()) return S_OK;
    *out = SysAllocString(text.c_str());
    return *out ? S_OK : E_OUTOFMEMORY;
}
}  // namespace

// The tool text fails without text when its kernel file fails; the legacy text comes back
// whenever it is not empty, with the failure of its kernel part.
HRESULT RasterNeighborhood::QueryText(bool tool, bool inCells, double cellSize, BSTR* text) {
    if (!text) return E_POINTER;
    *text = nullptr;
    try {
        String built;
        HRESULT hr = tool ? BuildToolText(inCells, cellSize, built) : BuildLegacyText(inCells, cellSize, built);
        if (tool && FAILED(hr)) return hr;
        HRESULT copied = ReturnText(built, text);
        // A failed kernel part outranks the result of the copy, so a caller can receive both a
        // text and an error code, and must free the text then too.
        return FAILED(hr) ? hr : copied;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT RasterNeighborhood::GetGPStringInCells(double cellSize, BSTR* text) { return QueryText(true, true, cellSize, text); }
HRESULT RasterNeighborhood::GetGPStringInMapUnits(double cellSize, BSTR* text) {
    return QueryText(true, false, cellSize, text);
}
HRESULT RasterNeighborhood::GetLegacyStringInCells(double cellSize, BSTR* text) {
    return QueryText(false, true, cellSize, text);
}
HRESULT RasterNeighborhood::GetLegacyStringInMapUnits(double cellSize, BSTR* text) {
    return QueryText(false, false, cellSize, text);
}

HRESULT RasterNeighborhood::GetKernelName(BSTR* name) {
    if (!name) return E_POINTER;
    *name = nullptr;
    try {
        if (!m_kernelPath.IsEmpty()) return ReturnText(m_kernelPath, name);
        // The prefix tells a file written by this object from one the caller named. With neither,
        // the call succeeds and the name stays null.
        if (!m_tempKernelPath.IsEmpty() && FileSystemPath(m_tempKernelPath).Exists())
            return ReturnText(String(L"___") + m_tempKernelPath, name);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT RasterNeighborhood::GetKernel(LONG* rows, LONG* columns, VARIANT* kernel) {
    if (!rows || !columns || !kernel) return E_POINTER;
    *rows = ToLong(m_size1);
    *columns = ToLong(m_size2);
    // The caller's variant is initialised, not cleared, so whatever it held is not released; it
    // should come in empty.
    VariantInit(kernel);
    return VariantCopy(kernel, &m_kernel);
}

String RasterNeighborhood::KernelFileName() const {
    // The same precedence as in ToolKernelFile: the caller's path first, then the file written
    // here.
    return m_kernelPath.IsEmpty() ? m_tempKernelPath : m_kernelPath;
}

HRESULT RasterNeighborhood::ReadKernelFile(LONG* columns, LONG* rows, LONG* nonZero) const {
    String path = KernelFileName();
    if (path.IsEmpty()) return E_FAIL;
    FILE* file = std::fopen(String816Helper::convert(path).c_str(), "rb");
    if (!file) return E_FAIL;
    std::string text;
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
    bool readFailed = std::ferror(file) != 0;
    std::fclose(file);
    if (readFailed) return E_FAIL;

    // Numbers separated by white space, read in the "C" locale.
    size_t at = 0;
    auto nextToken = [&](std::string_view& token) {
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
        size_t start = at;
        while (at < text.size() && !std::isspace(static_cast<unsigned char>(text[at]))) ++at;
        // The token is a view into text, so text must not change while tokens are in use.
        token = std::string_view(text).substr(start, at - start);
        return !token.empty();
    };
    std::string_view token;
    LONG header[2] = {0, 0};
    for (LONG& value : header) {
        if (!nextToken(token)) return E_FAIL;
        auto result = std::from_chars(token.data(), token.data() + token.size(), value);
        // The number must fill the whole token, so a header value such as "3.0" or "3x" is
        // refused.
        if (result.ec != std::errc() || result.ptr != token.data() + token.size()) return E_FAIL;
    }
    *columns = header[0];
    *rows = header[1];
    // A caller that wants only the size stops here, and the values are then neither read nor
    // checked.
    if (!nonZero) return S_OK;
    if (header[0] <= 0 || header[1] <= 0) return E_FAIL;
    int64_t wanted = static_cast<int64_t>(header[0]) * header[1];
    int64_t counted = 0;
    for (int64_t i = 0; i < wanted; ++i) {
        double value = 0;
        // Too few values are an error; anything after the last wanted value is ignored.
        if (!nextToken(token)) return E_FAIL;
        auto result = std::from_chars(token.data(), token.data() + token.size(), value);
        if (result.ec != std::errc() || result.ptr != token.data() + token.size()) return E_FAIL;
        if (value != 0.0) ++counted;
    }
    if (counted > kMaxLong) return E_FAIL;
    *nonZero = static_cast<LONG>(counted);
    return S_OK;
}

HRESULT RasterNeighborhood::CellExtent(double cellSize, LONG* rows, LONG* columns, Sizes* cells) {
    String text;
    // The text itself is not used. The call is needed because it writes the kernel file of a shape
    // given by values, without which ReadKernelFile below would have nothing to open.
    HRESULT hr = BuildToolText(true, cellSize, text);
    if (FAILED(hr)) return hr;
    Sizes s = ShapeSizes(true, cellSize);
    if (cells) *cells = s;
    int64_t r = ToLong(m_size1), c = ToLong(m_size2);
    switch (m_shape) {
    case kNbrRectangle:
        c = static_cast<int64_t>(s.a);
        r = static_cast<int64_t>(s.b);
        break;
    case kNbrCircle:
    // The radius reaches out on both sides of the centre cell, so radius 2 needs 5 by 5 cells.
    case kNbrWedge: r = c = 2 * static_cast<int64_t>(s.a) + 1; break;
    case kNbrAnnulus: r = c = 2 * static_cast<int64_t>(s.b) + 1; break;
    case kNbrIrregular:
    case kNbrWeight: {
        LONG fileColumns = 0, fileRows = 0;
        if (FAILED(ReadKernelFile(&fileColumns, &fileRows, nullptr))) return E_FAIL;
        c = fileColumns;
        r = fileRows;
        break;
    }
    default: r = c = 3; break;
    }
    // The extents are computed in 64 bits because doubling a large radius can leave the 32-bit
    // range; the check has to come before the casts.
    if (r <= 0 || c <= 0 || r > kMaxLong || c > kMaxLong) return E_FAIL;
    *rows = static_cast<LONG>(r);
    *columns = static_cast<LONG>(c);
    return S_OK;
}

HRESULT RasterNeighborhood::ParseCellSize(double cellSize, LONG* rows, LONG* columns) {
    if (!rows || !columns) return E_POINTER;
    try {
        LONG r = 0, c = 0;
        // Local variables take the result, so the caller's values stay untouched on failure.
        HRESULT hr = CellExtent(cellSize, &r, &c, nullptr);
        if (FAILED(hr)) return hr;
        *rows = r;
        *columns = c;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT RasterNeighborhood::GetCellCount(double cellSize, LONG* count) {
    if (!count) return E_POINTER;
    *count = 0;
    try {
        String text;
        // As in CellExtent, this makes sure the kernel file exists before the irregular and weight
        // cases read it.
        HRESULT hr = BuildToolText(true, cellSize, text);
        if (FAILED(hr)) return hr;
        Sizes s = ShapeSizes(true, cellSize);
        int64_t total = 0;
        // The square grid around the centre must fit 32 bits (so k stays below 23170 and no
        // product here overflows).
        auto gridTooLarge = [](int64_t k) { return k < 0 || (2.0 * double(k) + 1) * (2.0 * double(k) + 1) > double(kMaxLong); };
        switch (m_shape) {
        case kNbrRectangle:
            total = static_cast<int64_t>(s.a) * static_cast<int64_t>(s.b);
            break;
        case kNbrCircle: {
            auto k = static_cast<int64_t>(s.a);
            if (gridTooLarge(k)) return E_FAIL;
            // Adds up the circle row by row. For radius 2 the middle row has 5 cells, the rows
            // beside it 3 each and the outermost 1 each, 13 in all.
            for (int64_t dr = -k; dr <= k; ++dr) total += CountSquaresAtMost(k * k - dr * dr);
            break;
        }
        case kNbrAnnulus: {
            // The hole takes only cells strictly nearer than the inner radius, hence the - 1 in
            // the sum below; cells exactly on the inner radius stay in the ring. Radii 1 and 2
            // lose only the centre and give 12 cells.
            auto inner = static_cast<int64_t>(s.a), outer = static_cast<int64_t>(s.b);
            if (gridTooLarge(outer)) return E_FAIL;
            // An inner radius above the outer one leaves a row, and so the ring, empty.
            for (int64_t dr = -outer; dr <= outer; ++dr)
                total += std::max<int64_t>(
                    0, CountSquaresAtMost(outer * outer - dr * dr) - CountSquaresAtMost(inner * inner - dr * dr - 1));
            break;
        }
        case kNbrWedge: {
            auto k = static_cast<int64_t>(s.a);
            if (gridTooLarge(k)) return E_FAIL;
            double start = s.b, end = s.c;
            // 330 to 30 becomes 330 to 390. Equal angles become a full turn, so the whole circle
            // counts.
            if (start >= end) end += 360.0;
            // A start more than 360 above the end also stops here, since a single turn is added,
            // and the count is 0.
            if (!(start <= end)) break;  // NaN angles: no cell counts
            // A row of the circle holds 2 * w + 1 cells, so taking off the centre and halving
            // gives back w. With radius 2 and dy = 1 the count is 3 and w is 1.
            for (int64_t dy = -k; dy <= k; ++dy) total += CountWedgeRow(dy, (CountSquaresAtMost(k * k - dy * dy) - 1) / 2, start, end);
            break;
        }
        case kNbrIrregular: {
            LONG columns = 0, rows = 0, nonZero = 0;
            if (FAILED(ReadKernelFile(&columns, &rows, &nonZero))) return E_FAIL;
            // Only non-zero cells belong to an irregular neighbourhood, so the whole file has to
            // be read.
            total = nonZero;
            break;
        }
        case kNbrWeight: {
            LONG columns = 0, rows = 0;
            if (FAILED(ReadKernelFile(&columns, &rows, nullptr))) return E_FAIL;
            // A weight of zero still counts as a cell here, so the header alone is enough.
            total = static_cast<int64_t>(columns) * rows;
            break;
        }
        // The low and high pass are 3 by 3.
        default: total = 9; break;
        }
        if (total > kMaxLong || total < std::numeric_limits<LONG>::min()) return E_FAIL;
        *count = static_cast<LONG>(total);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// These are the values ShapeSizes puts in place of NaN. They are given in cells, whatever unit the
// current shape uses.
HRESULT RasterNeighborhood::GetDefaultAnnulus(double* inner, double* outer, LONG* units) {
    if (!inner || !outer || !units) return E_POINTER;
    *inner = m_defaultInner;
    *outer = m_defaultOuter;
    *units = kNbrCells;
    return S_OK;
}

HRESULT RasterNeighborhood::GetDefaultCircle(double* radius, LONG* units) {
    if (!radius || !units) return E_POINTER;
    *radius = m_defaultRadius;
    *units = kNbrCells;
    return S_OK;
}

HRESULT RasterNeighborhood::GetDefaultRectangle(double* width, double* height, LONG* units) {
    if (!width || !height || !units) return E_POINTER;
    *width = m_defaultColumns;
    *height = m_defaultRows;
    *units = kNbrCells;
    return S_OK;
}

// The radius is the one GetDefaultCircle returns; only the angles belong to the wedge alone.
HRESULT RasterNeighborhood::GetDefaultWedge(double* radius, double* startAngle, double* endAngle, LONG* units) {
    if (!radius || !startAngle || !endAngle || !units) return E_POINTER;
    *radius = m_defaultRadius;
    *startAngle = m_defaultStart;
    *endAngle = m_defaultEnd;
    *units = kNbrCells;
    return S_OK;
}

}  // namespace dalk
