// Internal to platform/host: the pixel block class, for the raster and cursor code that
// fills blocks without going through VARIANTs.
#pragma once

#include "platform/com/variant.h"
#include "platform/host/pixel_block.h"
#include "platform/host/object.h"

#include <vector>

namespace dalk::host {

// Keeps a block's cells and validity masks as a pair of SAFEARRAYs per plane; planes share one
// width and height, but each has its own cell type. Reshape gives the block its planes and must
// come first, as calls that name a plane return E_INVALIDARG until then. COM callers use the
// VARIANT methods, which check the plane index, while host code reaches the same memory through
// Data and Mask. Reshape and put_PixelType replace arrays, so pointers taken before them must not
// be used afterwards.
class PixelBlock final : public detail::Object<IPixelBlock3, IPixelBlockShape> {
public:
    PixelBlock() = default;

    HRESULT get_PlaneCount(LONG* count) override;
    HRESULT get_Width(LONG* width) override;
    HRESULT get_Height(LONG* height) override;
    HRESULT get_PixelType(LONG plane, rstPixelType* type) override;
    HRESULT put_PixelType(LONG plane, rstPixelType type) override;
    HRESULT get_PixelDataByRef(LONG plane, VARIANT* data) override;
    HRESULT get_PixelData(LONG plane, VARIANT* data) override;
    HRESULT put_PixelData(LONG plane, VARIANT data) override;
    HRESULT get_NoDataMaskByRef(LONG plane, VARIANT* mask) override;
    HRESULT get_NoDataMask(LONG plane, VARIANT* mask) override;
    HRESULT put_NoDataMask(LONG plane, VARIANT mask) override;
    HRESULT get_NoDataValue(VARIANT* value) override;
    HRESULT put_NoDataValue(VARIANT value) override;
    HRESULT Reshape(LONG planeCount, LONG width, LONG height, rstPixelType type) override;

    LONG Width() const { return m_width; }
    LONG Height() const { return m_height; }
    LONG PlaneCount() const { return static_cast<LONG>(m_planes.size()); }
    rstPixelType Type(LONG plane) const { return m_planes[static_cast<size_t>(plane)].type; }
    // Neither this nor Type and Mask check the index; the caller must pass 0 to PlaneCount() - 1.
    void* Data(LONG plane) const { return m_planes[static_cast<size_t>(plane)].data->pvData; }
    uint8_t* Mask(LONG plane) const { return static_cast<uint8_t*>(m_planes[static_cast<size_t>(plane)].mask->pvData); }

protected:
    void* FindInterface(REFIID riid) override;

private:
    // Copying a Plane copies the pointers, not the arrays, so only one copy may be freed.
    struct Plane {
        rstPixelType type = PT_UNKNOWN;
        SAFEARRAY* data = nullptr;
        SAFEARRAY* mask = nullptr;
    };
    // Private, so a block cannot live on the stack; the last Release deletes it.
    ~PixelBlock() override;
    static HRESULT MakePlane(LONG width, LONG height, rstPixelType type, Plane& plane);
    static void FreePlane(Plane& plane);
    bool HasPlane(LONG plane) const { return plane >= 0 && plane < PlaneCount(); }

    LONG m_width = 0;
    LONG m_height = 0;
    std::vector<Plane> m_planes;
    VariantHolder m_noData;
};

// The host block behind an interface, or null for another implementation.
PixelBlock* AsHostBlock(IUnknown* block);

HRESULT CreatePixelBlockObject(REFIID riid, void** ppv);

}  // namespace dalk::host
