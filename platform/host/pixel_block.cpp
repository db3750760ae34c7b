// The host's pixel block: SAFEARRAY planes and MSB-first validity masks.
#include "platform/host/pixel_block_impl.h"

#include "platform/com/safearray.h"
#include "platform/host/host.h"

#include <cstring>

namespace dalk::host {

namespace {
// SAFEARRAY element counts are 32-bit.
constexpr int64_t kMaxCells = 0x7FFFFFFF;

// A complex cell takes two adjacent array elements, so a row of 100 complex cells is 200 elements
// long.
int64_t ElementsPerCell(rstPixelType type) { return IsComplexPixelType(type) ? 2 : 1; }

// The array pointer comes in by reference because the VARIANT keeps the address of the Plane's own
// field; a by-value parameter would leave byref pointing at a dead local. That address holds until
// Reshape replaces the plane vector.
HRESULT HandOutByRef(SAFEARRAY* const& array, VARIANT* out) {
    if (!out) return E_POINTER;
    VariantInit(out);
    VARTYPE vt = VT_EMPTY;
    SafeArrayGetVartype(array, &vt);
    out->vt = static_cast<VARTYPE>(VT_BYREF | VT_ARRAY | vt);
    out->byref = const_cast<SAFEARRAY**>(&array);
    return S_OK;
}

// Copies the data of `source` into `target` when element type and count agree.
HRESULT CopyInto(const VARIANT& source, SAFEARRAY* target, bool allowLonger) {
    SAFEARRAY* from = PlaneArrayOf(source);
    if (!from || !target) return E_INVALIDARG;
    VARTYPE vtFrom = VT_EMPTY, vtTo = VT_EMPTY;
    SafeArrayGetVartype(from, &vtFrom);
    SafeArrayGetVartype(target, &vtTo);
    if (vtFrom != vtTo) return E_INVALIDARG;
    // Only the total is compared, not the shape: a one-dimensional array of 12 elements fits a
    // plane of 3 rows by 4 columns, and is copied in memory order.
    auto count = [](SAFEARRAY* a) {
        uint64_t n = 1;
        for (USHORT d = 0; d < a->cDims; ++d) n *= a->rgsabound[d].cElements;
        return n;
    };
    uint64_t need = count(target), have = count(from);
    // With allowLonger, elements past the target's size are ignored, since the copy below takes
    // just `need` of them.
    if (have < need || (!allowLonger && have != need)) return E_INVALIDARG;
    std::memcpy(target->pvData, from->pvData, need * target->cbElements);
    return S_OK;
}
}  // namespace

// Plane has no destructor of its own, so arrays are released only through FreePlane.
PixelBlock::~PixelBlock() {
    for (Plane& plane : m_planes) FreePlane(plane);
}

// Resetting the plane to empty makes a second call harmless, and a plane that was never filled is
// accepted too.
void PixelBlock::FreePlane(Plane& plane) {
    if (plane.data) SafeArrayDestroy(plane.data);
    if (plane.mask) SafeArrayDestroy(plane.mask);
    plane = Plane{};
}

// Assigns `plane` only once both arrays exist, so a failed call leaves it as it was and nothing
// has to be freed for it.
HRESULT PixelBlock::MakePlane(LONG width, LONG height, rstPixelType type, Plane& plane) {
    if (!IsValidPixelType(type)) return E_INVALIDARG;
    // The limit is on elements, not cells: 40000 x 40000 (1.6 billion) passes for a real type but
    // not for a complex one (3.2 billion). The 64-bit product cannot overflow, even with both
    // sides at the largest LONG.
    if (width <= 0 || height <= 0 || int64_t(width) * height * ElementsPerCell(type) > kMaxCells) return E_INVALIDARG;
    SAFEARRAYBOUND bounds[2] = {{static_cast<ULONG>(height), 0},
                                {static_cast<ULONG>(width * ElementsPerCell(type)), 0}};
    SAFEARRAY* data = SafeArrayCreate(PixelTypeVarType(type), 2, bounds);
    if (!data) return E_OUTOFMEMORY;
    auto maskBytes = static_cast<ULONG>(MaskBytes(width, height));
    SAFEARRAY* mask = SafeArrayCreateVector(VT_UI1, 0, maskBytes);
    if (!mask) {
        SafeArrayDestroy(data);
        return E_OUTOFMEMORY;
    }
    // SafeArrayCreate hands out zeroed cells; zeroing them again would only touch fresh pages.
    auto* bits = static_cast<uint8_t*>(mask->pvData);
    std::memset(bits, 0xFF, maskBytes);
    // Padding bits past the last cell stay 0, so byte-wise counts see cells only.
    int64_t cells = int64_t(width) * height;
    // For 5 x 2 = 10 cells the mask has 2 bytes and 10 % 8 = 2, so the last byte is the low byte
    // of 0xFF00 >> 2, which is 0xC0: two valid bits, six of padding. The test is needed because a
    // remainder of 0 would clear a full byte.
    if (cells % 8) bits[maskBytes - 1] = static_cast<uint8_t>(0xFF00u >> (cells % 8));
    plane.type = type;
    plane.data = data;
    plane.mask = mask;
    return S_OK;
}

// Builds all new planes before freeing the old ones, so on failure the block keeps its former
// shape and cells; for a moment both sets are in memory.
HRESULT PixelBlock::Reshape(LONG planeCount, LONG width, LONG height, rstPixelType type) {
    if (planeCount <= 0) return E_INVALIDARG;
    std::vector<Plane> planes(static_cast<size_t>(planeCount));
    for (Plane& plane : planes) {
        HRESULT hr = MakePlane(width, height, type, plane);
        if (FAILED(hr)) {
            // Planes not reached yet are still empty, so the whole vector can be passed through
            // FreePlane.
            for (Plane& made : planes) FreePlane(made);
            return hr;
        }
    }
    for (Plane& plane : m_planes) FreePlane(plane);
    m_planes = std::move(planes);
    m_width = width;
    m_height = height;
    return S_OK;
}

HRESULT PixelBlock::get_PlaneCount(LONG* count) {
    if (!count) return E_POINTER;
    *count = PlaneCount();
    return S_OK;
}
HRESULT PixelBlock::get_Width(LONG* width) {
    if (!width) return E_POINTER;
    *width = m_width;
    return S_OK;
}
HRESULT PixelBlock::get_Height(LONG* height) {
    if (!height) return E_POINTER;
    *height = m_height;
    return S_OK;
}
HRESULT PixelBlock::get_PixelType(LONG plane, rstPixelType* type) {
    if (!type) return E_POINTER;
    if (!HasPlane(plane)) return E_INVALIDARG;
    *type = Type(plane);
    return S_OK;
}
// Changes one plane only, so planes of a block can differ in type. A by-reference VARIANT taken
// earlier then leads to the new array but still names the old element type, so fetch it again.
HRESULT PixelBlock::put_PixelType(LONG plane, rstPixelType type) {
    if (!HasPlane(plane)) return E_INVALIDARG;
    Plane fresh;
    HRESULT hr = MakePlane(m_width, m_height, type, fresh);
    if (FAILED(hr)) return hr;
    FreePlane(m_planes[size_t(plane)]);
    // Ownership of the arrays moves with this plain copy; `fresh` must not be freed as well.
    m_planes[size_t(plane)] = fresh;
    return S_OK;
}
HRESULT PixelBlock::get_PixelDataByRef(LONG plane, VARIANT* data) {
    if (!HasPlane(plane)) return E_INVALIDARG;
    return HandOutByRef(m_planes[size_t(plane)].data, data);
}
HRESULT PixelBlock::get_PixelData(LONG plane, VARIANT* data) { return get_PixelDataByRef(plane, data); }
// The element count must match exactly, which for a complex type means twice the number of cells.
HRESULT PixelBlock::put_PixelData(LONG plane, VARIANT data) {
    if (!HasPlane(plane)) return E_INVALIDARG;
    return CopyInto(data, m_planes[size_t(plane)].data, false);
}
HRESULT PixelBlock::get_NoDataMaskByRef(LONG plane, VARIANT* mask) {
    if (!HasPlane(plane)) return E_INVALIDARG;
    return HandOutByRef(m_planes[size_t(plane)].mask, mask);
}
HRESULT PixelBlock::get_NoDataMask(LONG plane, VARIANT* mask) { return get_NoDataMaskByRef(plane, mask); }
HRESULT PixelBlock::put_NoDataMask(LONG plane, VARIANT mask) {
    if (!HasPlane(plane)) return E_INVALIDARG;
    return CopyInto(mask, m_planes[size_t(plane)].mask, true);
}
HRESULT PixelBlock::get_NoDataValue(VARIANT* value) {
    if (!value) return E_POINTER;
    // VariantCopy clears its destination first, so an uninitialised VARIANT from the caller must
    // be made empty before it.
    VariantInit(value);
    return VariantCopy(value, &m_noData);
}
HRESULT PixelBlock::put_NoDataValue(VARIANT value) {
    m_noData = value;
    return S_OK;
}

// IPixelBlock is only a base of IPixelBlock3 and not in Object's interface list, so without this
// case a query for it would fail.
void* PixelBlock::FindInterface(REFIID riid) {
    if (riid == uuidof<IPixelBlock>()) return As<IPixelBlock, IPixelBlock3>();
    return Object::FindInterface(riid);
}

// The returned pointer carries no reference: the one taken here is released on return, so the
// caller must keep `block` alive while using it.
PixelBlock* AsHostBlock(IUnknown* block) {
    // Every host interface of the block leads to the same object.
    if (!block) return nullptr;
    ComPtr<IPixelBlock3> p3;
    if (FAILED(block->QueryInterface(uuidof<IPixelBlock3>(), p3.AsVoid()))) return nullptr;
    return dynamic_cast<PixelBlock*>(p3.Get());
}

// The new object has no planes and zero size until Reshape is called on it.
HRESULT CreatePixelBlockObject(REFIID riid, void** ppv) { return detail::CreateAs<PixelBlock>(riid, ppv); }

// Attach adopts the reference the object is born with. Null stands for both a refused shape or
// type and a lack of memory.
ComPtr<IPixelBlock3> CreatePixelBlock(LONG width, LONG height, rstPixelType type, LONG planeCount) {
    ComPtr<PixelBlock> block = ComPtr<PixelBlock>::Attach(new (std::nothrow) PixelBlock());
    if (!block || FAILED(block->Reshape(planeCount, width, height, type))) return nullptr;
    return ComPtr<IPixelBlock3>(block.Get());
}

}  // namespace dalk::host
