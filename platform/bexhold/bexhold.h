// The raster core library: validity-mask views, dataset locks and error chaining, walks
// over dataset trees, and cell operations on pixel blocks (burning NoData in, converting
// between pixel types, copying windows). Called by the block-parallel drivers, zonal
// statistics, the filters and the legacy callbacks.
#pragma once

#include "platform/com/unknown.h"
#include "platform/com/variant_types.h"
#include "platform/host/host.h"

#include <cstdint>
#include <string>
#include <vector>

// A view of one plane's validity mask: one bit per cell, row by row, most significant bit
// first, set = valid. Neither copied nor owned: changes land in the block's own mask (the
// view keeps a reference to the block so the bytes stay alive).
class BitMask {
public:
    BitMask() = default;
    BitMask(IPixelBlock* block, LONG plane);
    BitMask(LONG width, LONG height, uint8_t* bytes);

    bool IsValid() const { return m_bytes != nullptr; }  // false when the block had no such plane
    LONG Width() const { return m_width; }
    LONG Height() const { return m_height; }
    uint8_t* Bytes() const { return m_bytes; }
    int64_t ByteCount() const { return (int64_t(m_width) * m_height + 7) / 8; }

    bool Get(LONG column, LONG row) const;
    void Set(LONG column, LONG row, bool valid);
    void SetAll(bool valid);  // padding bits of the last byte stay 0

    // Leaves a cell valid only where `other` is valid too. With all six numbers 0 the two
    // masks cover the same cells and must have the same size (else E_INVALIDARG). Otherwise
    // the window of width x height cells at (otherColumn, otherRow) of `other` is ANDed
    // into the window at (column, row) of this mask.
    HRESULT Intersect(const BitMask& other, LONG otherColumn, LONG otherRow, LONG column, LONG row,
                      LONG width, LONG height);
    int64_t CountValidBits() const;  // cells only, never the padding bits

private:
    ComPtr<IPixelBlock> m_block;
    LONG m_width = 0;
    LONG m_height = 0;
    uint8_t* m_bytes = nullptr;
};

namespace RasterUtil {

// Takes the write lock of the raster's dataset for its own life, without waiting.
// LockExists() is true when another holder had it first (nothing was taken then).
class AutoLock {
public:
    explicit AutoLock(IRaster* raster);
    ~AutoLock();
    AutoLock(const AutoLock&) = delete;
    AutoLock& operator=(const AutoLock&) = delete;

    bool LockExists() const { return m_exists; }
    void UnLock();
    // A description of a lock conflict: "Cannot acquire a READ lock on raster dataset NAME".
    static std::wstring Error(const std::wstring& mode, IRaster* raster);

private:
    ComPtr<IRasterDatasetLock> m_lock;
    bool m_taken = false;
    bool m_exists = false;
};

// Leaves `text` as the calling thread's COM error information (source = the GUID) and
// returns hr unchanged.
HRESULT ChainError(HRESULT hr, const GUID& source, const std::wstring& text);

// True for a raster of the legacy engine's own tiled kind; the host has none.
bool IsVarnel(IUnknown* object);

}  // namespace RasterUtil

// A walk over a dataset tree. ForeachDataset calls BeforeOperate(tree) once, then Operate on
// each node depth first, starting with the tree itself; GetObjects names a node's children
// (none by default: the host's datasets are leaves). A failing call ends the walk with its
// HRESULT.
class ForeachOperator {
public:
    virtual ~ForeachOperator() = default;
    virtual HRESULT BeforeOperate(IUnknown* tree);
    virtual HRESULT GetObjects(IUnknown* node, std::vector<ComPtr<IUnknown>>& children);
    virtual HRESULT Operate(IUnknown* node) = 0;
};
HRESULT ForeachDataset(IUnknown* tree, ForeachOperator& op);
HRESULT ForeachDataset(IUnknown* tree, ForeachOperator* op);

// Writes the NoData value into every invalid cell of every plane (an array NoData gives
// plane p element p, or its last element for planes beyond it). planeFlags, when given,
// holds one byte per plane; 0 leaves that plane alone. Masks are not changed. A NoData value
// that the plane's type cannot hold is clamped to the type's range.
HRESULT Mask(const VARIANT& noData, IPixelBlock3* block);
HRESULT Mask(const VARIANT& noData, const uint8_t* planeFlags, IPixelBlock3* block);

// Converts every plane of `in` into the pixel type of the same plane of `out` (same size and
// at least as many planes, else E_INVALIDARG), and copies the masks. Values outside the
// target type's range are clamped to it; float values going to integer types are rounded to
// nearest, halves away from zero; NaN becomes NoData (its mask bit is cleared, the cell 0).
// Complex types convert their real part, and take an imaginary part of 0.
HRESULT Convert(IPixelBlock3* in, IPixelBlock3* out, LONG flags);

// Copies the window of out's size at (column, row) of `source` into `out`, plane by plane
// (same pixel types, else E_INVALIDARG); cells outside `source` become invalid.
HRESULT Subset(LONG column, LONG row, IPixelBlock3* source, IPixelBlock3* out);

// Element `index` of an array VARIANT (any of the numeric array types, by value or by
// reference) as a VARIANT of the element type; a scalar VARIANT is copied for index 0.
// DISP_E_BADINDEX past the end, E_INVALIDARG for other VARIANTs.
HRESULT GetSafeArrayElement(const VARIANT& array, LONG index, VARIANT* element);
// The NoData value of band `index`: an array gives element index (its last element past
// the end), a scalar is the value of every band, VT_EMPTY stays VT_EMPTY (S_FALSE).
HRESULT GetNoDataElement(const VARIANT& noData, LONG index, VARIANT* element);

// Host settings read as integers: from the environment variable of the key (dots become
// underscores, upper case: "grid.max_table_range" -> GRID_MAX_TABLE_RANGE), else from the
// settings file (the constructor's path, or $DALK_SETTINGS_FILE, lines "key = value"),
// else the default. Known defaults: "grid.max_table_range" 65536.
class RasterRegistry {
public:
    explicit RasterRegistry(const std::wstring& settingsFile = L"");
    LONG GetStringAsLong(const std::wstring& key, LONG defaultValue) const;
    LONG GetStringAsLong(const std::wstring& key) const;  // with the known default, else 0

private:
    std::wstring m_file;
};

// The value range of a pixel type (what Convert clamps to).
HRESULT QueryMinMax(rstPixelType type, double* minimum, double* maximum);
// A NoData VARIANT for the pixel type: the value clamped to the type's range, in the
// VARIANT type of the plane arrays (VT_UI1 for 0-3 ... VT_R8). The array form makes a
// VT_ARRAY|VT_R8 of every element so treated.
HRESULT MakeNoData(double value, rstPixelType type, VARIANT* noData);
HRESULT MakeNoData(const VARIANT& values, rstPixelType type, VARIANT* noData);

// Carries the properties of the stored raster behind `input` (its own dataset, or through
// identity and mask-clip functions their first raster argument's) to a new dataset: colour
// table, category names, attribute table, metadata, scale, offset and unit. S_FALSE when no
// stored raster stands behind the input (a computed result has none of its own).
HRESULT AlterRasterProperties(IRaster* input, IRasterDataset* target);
