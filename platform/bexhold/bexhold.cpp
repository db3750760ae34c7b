// The raster core library over the host interfaces.
#include "platform/bexhold/bexhold.h"

#include "platform/com/bstr.h"
#include "platform/com/errorinfo.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"
#include "platform/host/cell_convert.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <fstream>
#include <string>

using dalk::VariantHolder;
using dalk::host::PlaneArrayOf;

namespace {

// Works on raster planes directly in a block's memory: the block's dimensions are read first, a
// plane is resolved to raw cell and mask pointers, and the cell operations then loop over flat
// indices row * width + column. The same index addresses a cell and its mask bit, which keeps the
// two paired. Cell operations go plane by plane and stop at the first failing call, so planes
// already done keep their changes. Around that sit a lock holder, a tree walk, a settings lookup
// and NoData helpers that share one reader for VARIANT arrays.
inline bool TestBit(const uint8_t* mask, int64_t bit) { return (mask[bit >> 3] & (0x80u >> (bit & 7))) != 0; }
// Changes one bit and leaves the other seven of its byte alone. Bit 10 is in byte 10 >> 3 = 1
// under 0x80 >> 2 = 0x20, the same mapping TestBit uses. The read-modify-write is not atomic, so
// two threads must not write cells that share a byte.
inline void PutBit(uint8_t* mask, int64_t bit, bool on) {
    uint8_t m = static_cast<uint8_t>(0x80u >> (bit & 7));
    mask[bit >> 3] = static_cast<uint8_t>(on ? (mask[bit >> 3] | m) : (mask[bit >> 3] & ~m));
}

// Borrowed pointers into a block's arrays. Nothing here frees them or holds a reference, so a
// Plane must not outlive its block.
struct Plane {
    rstPixelType type = PT_UNKNOWN;
    uint8_t* data = nullptr;
    uint8_t* mask = nullptr;
};

// A plane's type and its cells and mask in place (the block's by-reference arrays).
HRESULT GetPlane(IPixelBlock3* block, LONG plane, Plane& out) {
    HRESULT hr = block->get_PixelType(plane, &out.type);
    if (FAILED(hr)) return hr;
    VARIANT data, mask;
    VariantInit(&data);
    VariantInit(&mask);
    if (FAILED(hr = block->get_PixelDataByRef(plane, &data))) return hr;
    // The data VARIANT is already filled when the mask request fails, so this path has to clear
    // it.
    if (FAILED(hr = block->get_NoDataMaskByRef(plane, &mask))) { VariantClear(&data); return hr; }
    SAFEARRAY* d = PlaneArrayOf(data);
    SAFEARRAY* m = PlaneArrayOf(mask);
    // A by-value VARIANT would hold an array of its own: writes would miss the block, and the
    // pointers would dangle once it is cleared. Unless both are by reference the plane is refused
    // with E_FAIL.
    bool byRef = (data.vt & VT_BYREF) && (mask.vt & VT_BYREF);
    if (!byRef) { VariantClear(&data); VariantClear(&mask); }
    if (!d || !m || !byRef) return E_FAIL;
    out.data = static_cast<uint8_t*>(d->pvData);
    out.mask = static_cast<uint8_t*>(m->pvData);
    return S_OK;
}

// Stops at the first failing getter, so the later outputs keep what the caller put there; callers
// start them at 0.
HRESULT BlockShape(IPixelBlock3* block, LONG& width, LONG& height, LONG& planes) {
    HRESULT hr;
    if (FAILED(hr = block->get_Width(&width)) || FAILED(hr = block->get_Height(&height)) ||
        FAILED(hr = block->get_PlaneCount(&planes)))
        return hr;
    return S_OK;
}

// Lists types whose number sits inside the VARIANT itself, in at most eight bytes. Strings, dates,
// currency and decimals are left out, so GetSafeArrayElement turns them down.
bool IsNumericVarType(VARTYPE vt) {
    switch (vt) {
    case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_I1: case VT_UI1: case VT_UI2: case VT_UI4:
    case VT_I8: case VT_UI8: case VT_INT: case VT_UINT: case VT_BOOL: return true;
    default: return false;
    }
}

std::wstring Upper(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(c));
    return text;
}

std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) out += (c < 0x80) ? char(c) : '?';
    return out;
}

// Succeeds only when from_chars stops exactly at the trimmed end. " 42\r" gives 42, while "42px",
// blank text and a number too large for LONG give false. Trimming '\r' lets files with CRLF line
// ends parse.
bool ParseLong(const std::string& text, LONG& value) {
    size_t first = text.find_first_not_of(" \t\r");
    size_t last = text.find_last_not_of(" \t\r");
    if (first == std::string::npos) return false;
    const char* begin = text.data() + first;
    const char* end = text.data() + last + 1;
    // from_chars does not accept a leading plus sign, so it is stepped over.
    if (*begin == '+') ++begin;
    auto r = std::from_chars(begin, end, value);
    return r.ec == std::errc() && r.ptr == end;
}

}  // namespace

// ---- BitMask -----------------------------------------------------------------------------------
BitMask::BitMask(IPixelBlock* block, LONG plane) {
    ComPtr<IPixelBlock3> b3;
    // A constructor has no HRESULT to return; each failure here leaves m_bytes null, and callers
    // must ask IsValid().
    if (!block || FAILED(block->QueryInterface(uuidof<IPixelBlock3>(), b3.AsVoid()))) return;
    Plane p;
    LONG planes = 0;
    if (FAILED(BlockShape(b3.Get(), m_width, m_height, planes)) || plane < 0 || plane >= planes ||
        FAILED(GetPlane(b3.Get(), plane, p))) {
        // BlockShape may have filled the size before the plane was refused, so it is reset to keep
        // an invalid view at 0 x 0.
        m_width = m_height = 0;
        return;
    }
    m_block = ComPtr<IPixelBlock>(block);
    m_bytes = p.mask;
}

// Wraps the caller's bytes without a block reference: the buffer must outlive the view and hold
// ByteCount() bytes.
BitMask::BitMask(LONG width, LONG height, uint8_t* bytes) : m_width(width), m_height(height), m_bytes(bytes) {}

// Needs a valid view and a cell inside it; nothing is checked here. Rows follow one another
// without padding, so at width 10 column 1 of row 2 is bit 21, in byte 2. The index is 64-bit
// because row * width can exceed 32 bits.
bool BitMask::Get(LONG column, LONG row) const { return TestBit(m_bytes, int64_t(row) * m_width + column); }
void BitMask::Set(LONG column, LONG row, bool valid) { PutBit(m_bytes, int64_t(row) * m_width + column, valid); }

void BitMask::SetAll(bool valid) {
    if (!m_bytes) return;
    int64_t cells = int64_t(m_width) * m_height, bytes = ByteCount();
    std::memset(m_bytes, valid ? 0xFF : 0x00, size_t(bytes));
    // With 10 cells the mask has 2 bytes and 10 % 8 = 2, so the last byte becomes the low 8 bits
    // of 0xFF00 >> 2, which is 0xC0: two valid cells and six zero padding bits.
    if (valid && cells % 8) m_bytes[bytes - 1] = static_cast<uint8_t>(0xFF00u >> (cells % 8));
}

HRESULT BitMask::Intersect(const BitMask& other, LONG otherColumn, LONG otherRow, LONG column, LONG row, LONG width,
                           LONG height) {
    if (!m_bytes || !other.m_bytes) return E_POINTER;
    // Equal sizes mean equal bit layouts, so whole bytes can be ANDed. Six zeros select this case
    // even if the caller meant an empty window at the origin.
    if (!otherColumn && !otherRow && !column && !row && !width && !height) {
        if (other.m_width != m_width || other.m_height != m_height) return E_INVALIDARG;
        int64_t bytes = ByteCount();
        for (int64_t i = 0; i < bytes; ++i) m_bytes[i] &= other.m_bytes[i];
        return S_OK;
    }
    // Windows are not clipped: both must lie inside their masks, and no bit has changed when this
    // check refuses them.
    if (width < 0 || height < 0 || column < 0 || row < 0 || otherColumn < 0 || otherRow < 0 ||
        column + width > m_width || row + height > m_height || otherColumn + width > other.m_width ||
        otherRow + height > other.m_height)
        return E_INVALIDARG;
    // The two windows may start at different bit offsets within a byte, so this goes cell by cell.
    // Bits are only cleared, so a cell already invalid here stays invalid.
    for (LONG r = 0; r < height; ++r)
        for (LONG c = 0; c < width; ++c)
            if (!other.Get(otherColumn + c, otherRow + r)) Set(column + c, row + r, false);
    return S_OK;
}

int64_t BitMask::CountValidBits() const {
    if (!m_bytes) return 0;
    int64_t cells = int64_t(m_width) * m_height, full = cells / 8, count = 0;
    for (int64_t i = 0; i < full; ++i) count += std::popcount(m_bytes[i]);
    // Padding bits may be set in a mask filled elsewhere, so the last partial byte is trimmed
    // before counting: with 10 cells only the bits of cells 8 and 9 remain. The byte is read only
    // when there is a remainder, since otherwise m_bytes[full] lies past the end.
    if (cells % 8) count += std::popcount(static_cast<uint8_t>(m_bytes[full] & (0xFF00u >> (cells % 8))));
    return count;
}

// ---- RasterUtil --------------------------------------------------------------------------------
namespace RasterUtil {

// Goes from the raster to its dataset to the lock interface. If a step fails neither flag is set,
// so LockExists() being false does not prove that a lock is held.
AutoLock::AutoLock(IRaster* raster) {
    ComPtr<IRaster2> r2;
    ComPtr<IRasterDataset> dataset;
    if (!raster || FAILED(raster->QueryInterface(uuidof<IRaster2>(), r2.AsVoid())) ||
        FAILED(r2->get_RasterDataset(&dataset)) || !dataset ||
        FAILED(dataset->QueryInterface(uuidof<IRasterDatasetLock>(), m_lock.AsVoid())))
        return;
    if (m_lock->Take(0.0) == S_OK) m_taken = true;
    else m_exists = true;
}

AutoLock::~AutoLock() { UnLock(); }

// Clearing m_taken makes a second call do nothing, so an early UnLock() followed by the destructor
// releases the lock once.
void AutoLock::UnLock() {
    if (m_taken && m_lock) m_lock->ReleaseLock();
    m_taken = false;
}

std::wstring AutoLock::Error(const std::wstring& mode, IRaster* raster) {
    std::wstring name = L"(unnamed)";
    ComPtr<IRaster2> r2;
    ComPtr<IRasterDataset> dataset;
    ComPtr<IDataset> ds;
    BSTR text = nullptr;
    if (raster && SUCCEEDED(raster->QueryInterface(uuidof<IRaster2>(), r2.AsVoid())) &&
        SUCCEEDED(r2->get_RasterDataset(&dataset)) && dataset &&
        SUCCEEDED(dataset->QueryInterface(uuidof<IDataset>(), ds.AsVoid())) && SUCCEEDED(ds->get_Name(&text)) && text) {
        name.assign(text, SysStringLen(text));
        SysFreeString(text);
    }
    return L"Cannot acquire a " + mode + L" lock on raster dataset " + name;
}

HRESULT ChainError(HRESULT hr, const GUID& source, const std::wstring& text) {
    dalk::com::SetErrorInfoText(source, L"RasterUtil", text.c_str());
    return hr;
}

bool IsVarnel(IUnknown*) { return false; }

}  // namespace RasterUtil

// ---- ForeachDataset ----------------------------------------------------------------------------
HRESULT ForeachOperator::BeforeOperate(IUnknown*) { return S_OK; }
HRESULT ForeachOperator::GetObjects(IUnknown*, std::vector<ComPtr<IUnknown>>& children) {
    children.clear();
    return S_OK;
}

namespace {
// Operates on a node before asking for its children, so Operate can still affect what GetObjects
// returns. The root has depth 0, so a chain of 257 nodes passes and a longer one ends with E_FAIL.
HRESULT Walk(IUnknown* node, ForeachOperator& op, int depth) {
    if (depth > 256) return E_FAIL;  // a cycle in the tree
    HRESULT hr = op.Operate(node);
    if (FAILED(hr)) return hr;
    // The vector keeps a reference to each child while the loop walks beneath it. Null entries are
    // skipped.
    std::vector<ComPtr<IUnknown>> children;
    if (FAILED(hr = op.GetObjects(node, children))) return hr;
    for (auto& child : children)
        if (child && FAILED(hr = Walk(child.Get(), op, depth + 1))) return hr;
    return S_OK;
}
}  // namespace

HRESULT ForeachDataset(IUnknown* tree, ForeachOperator& op) {
    if (!tree) return E_POINTER;
    // Operators are free to throw; this turns exceptions into HRESULTs so that none leaves the
    // walk.
    try {
        HRESULT hr = op.BeforeOperate(tree);
        if (FAILED(hr)) return hr;
        return Walk(tree, op, 0);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT ForeachDataset(IUnknown* tree, ForeachOperator* op) { return op ? ForeachDataset(tree, *op) : E_POINTER; }

// ---- cell operations -------------------------------------------------------------------------
HRESULT Mask(const VARIANT& noData, IPixelBlock3* block) { return Mask(noData, nullptr, block); }

HRESULT Mask(const VARIANT& noData, const uint8_t* planeFlags, IPixelBlock3* block) {
    if (!block) return E_POINTER;
    LONG width = 0, height = 0, planes = 0;
    HRESULT hr = BlockShape(block, width, height, planes);
    if (FAILED(hr)) return hr;
    const int64_t cells = int64_t(width) * height;
    for (LONG p = 0; p < planes; ++p) {
        if (planeFlags && !planeFlags[p]) continue;
        VariantHolder element;
        hr = GetNoDataElement(noData, p, &element);
        if (FAILED(hr)) return hr;
        if (hr == S_FALSE) continue;  // no NoData value
        VariantHolder asDouble;
        // The NoData value may arrive in any numeric VARIANT type, so it goes through double on
        // its way to the plane's type.
        if (FAILED(VariantChangeType(&asDouble, &element, 0, VT_R8))) return E_INVALIDARG;
        Plane plane;
        if (FAILED(hr = GetPlane(block, p, plane))) return hr;
        const int64_t nb = dalk::host::PixelTypeBytes(plane.type);
        uint8_t cell[16] = {};
        double value = asDouble.dblVal;
        dalk::host::PixelRange range = dalk::host::PixelTypeRange(plane.type);
        // Clamping comes before the store: in a plane with the range 0 to 255, 300 is written as
        // 255 and -1 as 0.
        value = std::fmin(std::fmax(value, range.min), range.max);
        dalk::host::StoreDouble(value, cell, plane.type);
        // The value was encoded once above; only its first nb bytes are copied, into cells whose
        // mask bit is 0.
        for (int64_t i = 0; i < cells; ++i)
            if (!TestBit(plane.mask, i)) std::memcpy(plane.data + i * nb, cell, size_t(nb));
    }
    return S_OK;
}

HRESULT Convert(IPixelBlock3* in, IPixelBlock3* out, LONG) {
    if (!in || !out) return E_POINTER;
    LONG w1 = 0, h1 = 0, p1 = 0, w2 = 0, h2 = 0, p2 = 0;
    HRESULT hr;
    if (FAILED(hr = BlockShape(in, w1, h1, p1)) || FAILED(hr = BlockShape(out, w2, h2, p2))) return hr;
    // Extra planes in `out` are allowed and are left untouched.
    if (w1 != w2 || h1 != h2 || p2 < p1) return E_INVALIDARG;
    const int64_t cells = int64_t(w1) * h1;
    for (LONG p = 0; p < p1; ++p) {
        Plane a, b;
        if (FAILED(hr = GetPlane(in, p, a)) || FAILED(hr = GetPlane(out, p, b))) return hr;
        // The mask goes first because ConvertCells clears bits in b.mask for NaN cells, and a
        // later copy would set them again. When both blocks share one mask there is nothing to
        // copy, and memcpy must not be given overlapping ranges.
        if (a.mask != b.mask) std::memcpy(b.mask, a.mask, size_t(dalk::host::MaskBytes(w1, h1)));
        dalk::host::ConvertCells(a.data, a.type, b.data, b.type, size_t(cells), b.mask, 0);
    }
    return S_OK;
}

HRESULT Subset(LONG column, LONG row, IPixelBlock3* source, IPixelBlock3* out) {
    if (!source || !out) return E_POINTER;
    LONG sw = 0, sh = 0, sp = 0, ow = 0, oh = 0, op = 0;
    HRESULT hr;
    if (FAILED(hr = BlockShape(source, sw, sh, sp)) || FAILED(hr = BlockShape(out, ow, oh, op))) return hr;
    if (sp < op) return E_INVALIDARG;
    for (LONG p = 0; p < op; ++p) {
        Plane s, o;
        if (FAILED(hr = GetPlane(source, p, s)) || FAILED(hr = GetPlane(out, p, o))) return hr;
        if (s.type != o.type) return E_INVALIDARG;
        const int64_t nb = dalk::host::PixelTypeBytes(s.type);
        // Clearing first means cells outside the source need no code of their own: the loops skip
        // them and they stay 0 and invalid.
        std::memset(o.mask, 0, size_t(dalk::host::MaskBytes(ow, oh)));
        std::memset(o.data, 0, size_t(int64_t(ow) * oh * nb));
        for (LONG r = 0; r < oh; ++r) {
            LONG sr = row + r;
            // The window may start before the source. With row = -2, output rows 0 and 1 map to
            // source rows -2 and -1 and are skipped, and output row 2 receives source row 0.
            if (sr < 0 || sr >= sh) continue;
            for (LONG c = 0; c < ow; ++c) {
                LONG sc = column + c;
                if (sc < 0 || sc >= sw) continue;
                int64_t from = int64_t(sr) * sw + sc, to = int64_t(r) * ow + c;
                std::memcpy(o.data + to * nb, s.data + from * nb, size_t(nb));
                PutBit(o.mask, to, TestBit(s.mask, from));
            }
        }
    }
    return S_OK;
}

HRESULT GetSafeArrayElement(const VARIANT& array, LONG index, VARIANT* element) {
    if (!element) return E_POINTER;
    VariantInit(element);
    SAFEARRAY* sa = PlaneArrayOf(array);
    if (!sa) {
        const VARIANT* scalar = &array;
        // Looks through one level of reference, so a pointer to a scalar VARIANT works like the
        // scalar.
        if (array.vt == (VT_BYREF | VT_VARIANT) && array.pvarVal) scalar = array.pvarVal;
        if (!IsNumericVarType(scalar->vt)) return E_INVALIDARG;
        if (index != 0) return DISP_E_BADINDEX;
        return VariantCopy(element, scalar);
    }
    if (sa->cDims != 1) return E_INVALIDARG;
    if (index < 0 || ULONG(index) >= sa->rgsabound[0].cElements) return DISP_E_BADINDEX;
    VARTYPE vt = VT_EMPTY;
    SafeArrayGetVartype(sa, &vt);
    // `index` counts from 0 whatever the array's lower bound: with a lower bound of 1, index 0
    // reads element 1.
    LONG at = sa->rgsabound[0].lLbound + index;
    if (vt == VT_VARIANT) {
        // SafeArrayGetElement makes a copy in `inner`, and the plain assignment hands it to the
        // caller. Clearing `inner` afterwards would free what `element` now holds.
        VARIANT inner;
        VariantInit(&inner);
        HRESULT hr = SafeArrayGetElement(sa, &at, &inner);
        if (FAILED(hr)) return hr;
        *element = inner;
        return S_OK;
    }
    if (!IsNumericVarType(vt)) return E_INVALIDARG;
    // The numeric members of the union share llVal's address, so the raw element can be written
    // there. The type is set only after success, so a failed read leaves VT_EMPTY.
    HRESULT hr = SafeArrayGetElement(sa, &at, &element->llVal);
    if (FAILED(hr)) return hr;
    element->vt = vt;
    return S_OK;
}

HRESULT GetNoDataElement(const VARIANT& noData, LONG index, VARIANT* element) {
    if (!element) return E_POINTER;
    VariantInit(element);
    if (noData.vt == VT_EMPTY || noData.vt == VT_NULL) return S_FALSE;
    if (SAFEARRAY* sa = PlaneArrayOf(noData)) {
        if (sa->cDims != 1 || sa->rgsabound[0].cElements == 0) return S_FALSE;
        LONG last = static_cast<LONG>(sa->rgsabound[0].cElements) - 1;
        // The index is clamped at both ends: with three elements, index 5 reads element 2 and
        // index -1 reads element 0.
        return GetSafeArrayElement(noData, std::min(std::max<LONG>(index, 0), last), element);
    }
    return GetSafeArrayElement(noData, 0, element);
}

// ---- settings ----------------------------------------------------------------------------------
RasterRegistry::RasterRegistry(const std::wstring& settingsFile) : m_file(settingsFile) {}

LONG RasterRegistry::GetStringAsLong(const std::wstring& key) const {
    return GetStringAsLong(key, key == L"grid.max_table_range" ? 65536 : 0);
}

// Nothing is cached, so each call sees the current environment and file. A value that does not
// parse counts as absent and the search moves on to the next place.
LONG RasterRegistry::GetStringAsLong(const std::wstring& key, LONG defaultValue) const {
    std::string name = Narrow(key);
    std::string env = Narrow(Upper(key));
    for (char& c : env) if (c == '.') c = '_';
    LONG value = 0;
    if (const char* text = std::getenv(env.c_str()); text && ParseLong(text, value)) return value;
    std::string file = Narrow(m_file);
    if (file.empty()) if (const char* f = std::getenv("DALK_SETTINGS_FILE")) file = f;
    if (!file.empty()) {
        std::ifstream in(file);
        std::string line;
        // '#' starts a comment only in the first column. The first line whose key matches exactly,
        // case included, and whose value parses wins; a match with a bad value does not end the
        // search.
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            std::string k = line.substr(0, eq);
            k.erase(0, k.find_first_not_of(" \t"));
            k.erase(k.find_last_not_of(" \t") + 1);
            if (k == name && ParseLong(line.substr(eq + 1), value)) return value;
        }
    }
    return defaultValue;
}

HRESULT QueryMinMax(rstPixelType type, double* minimum, double* maximum) {
    if (!minimum || !maximum) return E_POINTER;
    if (!dalk::host::IsValidPixelType(type)) return E_INVALIDARG;
    dalk::host::PixelRange range = dalk::host::PixelTypeRange(type);
    *minimum = range.min;
    *maximum = range.max;
    return S_OK;
}

HRESULT MakeNoData(double value, rstPixelType type, VARIANT* noData) {
    if (!noData) return E_POINTER;
    VariantInit(noData);
    if (!dalk::host::IsValidPixelType(type) || std::isnan(value)) return E_INVALIDARG;
    uint8_t cell[16] = {};
    dalk::host::StoreDouble(value, cell, type);
    VARTYPE vt = dalk::host::PixelTypeVarType(type);
    // Copies the cell's bytes into the VARIANT's union, at most eight because a cell may be wider
    // than that.
    std::memcpy(&noData->llVal, cell, size_t(std::min<int32_t>(8, dalk::host::PixelTypeBytes(type))));
    noData->vt = vt;
    return S_OK;
}

HRESULT MakeNoData(const VARIANT& values, rstPixelType type, VARIANT* noData) {
    if (!noData) return E_POINTER;
    VariantInit(noData);
    SAFEARRAY* sa = PlaneArrayOf(values);
    if (!sa) {
        // A scalar takes the other overload, so its result has the plane's own VARIANT type and
        // not an array.
        VariantHolder d;
        if (FAILED(VariantChangeType(&d, &values, 0, VT_R8))) return E_INVALIDARG;
        return MakeNoData(d.dblVal, type, noData);
    }
    if (!dalk::host::IsValidPixelType(type) || sa->cDims != 1) return E_INVALIDARG;
    ULONG n = sa->rgsabound[0].cElements;
    SAFEARRAY* out = SafeArrayCreateVector(VT_R8, 0, n);
    if (!out) return E_OUTOFMEMORY;
    dalk::host::PixelRange range = dalk::host::PixelTypeRange(type);
    for (ULONG i = 0; i < n; ++i) {
        VariantHolder element, d;
        if (FAILED(GetSafeArrayElement(values, LONG(i), &element)) || FAILED(VariantChangeType(&d, &element, 0, VT_R8))) {
            // noData does not own the array yet, so a failure has to destroy it here.
            SafeArrayDestroy(out);
            return E_INVALIDARG;
        }
        // For an integer type with the range 0 to 255, 300 becomes 255 and 2.5 becomes 3. The
        // result stays a double even for integer types.
        double v = std::fmin(std::fmax(d.dblVal, range.min), range.max);
        if (dalk::host::IsIntegerPixelType(type)) v = std::round(v);
        static_cast<double*>(out->pvData)[i] = v;
    }
    noData->vt = VT_ARRAY | VT_R8;
    noData->parray = out;
    return S_OK;
}
