// RasterSub: the composite raster that the grid object and the analysis band hand out for
// their operands. In simple mode it is the raster core's BasicRaster over its own bands; in
// composite mode it holds sub-rasters (grid objects, bands, or host bands and rasters, some
// of them statements not evaluated yet), derives its frame from them without evaluating
// anything, and materialises them into bands only when a caller needs cells. The symbol
// table asks operands for IRasterSub; the conversion helper saves composites through
// SaveToOutput. raster_sub.cpp holds the list, the band collection, cloning and
// materialisation; raster_sub_props.cpp the derived properties.
#pragma once

#include "platform/bexhold/basic_raster.h"
#include "platform/com/unknown.h"
#include "platform/misc/operand_view.h"
#include "server/base_array.h"
#include "server/unknown.h"

#include <string>
#include <vector>

DALK_INTERFACE_(IRasterSub, IUnknown, "{EDCA61AB-3AC2-11D3-9F4C-00C04F8ED1D7}") {
    virtual HRESULT SetRaster(IUnknown* raster) = 0;                                   // 3
    virtual HRESULT AddSubRaster(IUnknown* sub) = 0;                                   // 4
    virtual HRESULT put_IsComposite(VARIANT_BOOL composite) = 0;                       // 5
    virtual HRESULT get_IsComposite(VARIANT_BOOL* composite) = 0;                      // 6
    virtual HRESULT GetItem(LONG index, IRasterBand** item) = 0;                       // 7
    virtual HRESULT get_HasSubRasters(VARIANT_BOOL* has) = 0;                          // 8
    virtual HRESULT CreateCompositeRaster(IRasterBandCollection** composite) = 0;      // 9
    virtual HRESULT GetFormatName(BSTR* name) = 0;                                     // 10
    // 11: out receives the raster (an IRaster).
    virtual HRESULT SaveToOutput(IUnknown* conversionOp, IUnknown** out) = 0;
    virtual HRESULT GetRaster(LONG index, IRaster** raster) = 0;                       // 12
    virtual HRESULT get_SameWorkspaceFactory(VARIANT_BOOL* same) = 0;                  // 13
    virtual HRESULT put_UserFlag(VARIANT_BOOL flag) = 0;                               // 14
    virtual HRESULT get_UserFlag(VARIANT_BOOL* flag) = 0;                              // 15
    virtual HRESULT put_UserText1(BSTR text) = 0;                                      // 16
    virtual HRESULT get_UserText1(BSTR* text) = 0;                                     // 17
    virtual HRESULT put_UserText2(BSTR text) = 0;                                      // 18
    virtual HRESULT get_UserText2(BSTR* text) = 0;                                     // 19
};

namespace dalk {

namespace detail {
// IRasterSub::GetRaster and IRasterImpl::GetRaster share a signature but not a meaning;
// this gives the first its own name inside RasterSub.
struct RasterSubFace : IRasterSub {
    HRESULT GetRaster(LONG index, IRaster** raster) final { return GetSubRaster(index, raster); }
    virtual HRESULT GetSubRaster(LONG index, IRaster** raster) = 0;
};
}  // namespace detail

class RasterSub final : public Unknown, public BasicRaster, public detail::RasterSubFace {
public:
    explicit RasterSub(IUnknown* outer = nullptr);
    ~RasterSub() override;

    DALK_DELEGATING_UNKNOWN()
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    const wchar_t* GetClassName() override { return L"RasterSub"; }
    HRESULT GetClassID(CLSID* clsid) override;  // also IPersist's

    // IRasterSub
    HRESULT SetRaster(IUnknown* raster) override;
    HRESULT AddSubRaster(IUnknown* sub) override;
    HRESULT put_IsComposite(VARIANT_BOOL composite) override;
    HRESULT get_IsComposite(VARIANT_BOOL* composite) override;
    HRESULT GetItem(LONG index, IRasterBand** item) override;
    HRESULT get_HasSubRasters(VARIANT_BOOL* has) override;
    HRESULT CreateCompositeRaster(IRasterBandCollection** composite) override;
    HRESULT GetFormatName(BSTR* name) override;
    HRESULT SaveToOutput(IUnknown* conversionOp, IUnknown** out) override;
    HRESULT GetSubRaster(LONG index, IRaster** raster) override;
    HRESULT get_SameWorkspaceFactory(VARIANT_BOOL* same) override;
    HRESULT put_UserFlag(VARIANT_BOOL flag) override;
    HRESULT get_UserFlag(VARIANT_BOOL* flag) override;
    HRESULT put_UserText1(BSTR text) override;
    HRESULT get_UserText1(BSTR* text) override;
    HRESULT put_UserText2(BSTR text) override;
    HRESULT get_UserText2(BSTR* text) override;

    // IRasterBandCollection
    HRESULT Add(IRasterBand* band, LONG index) override;
    HRESULT get_Count(LONG* count) override;
    HRESULT Remove(LONG index) override;
    HRESULT Clear() override;
    HRESULT AppendBand(IRasterBand* band) override;
    HRESULT AppendBands(IRasterBandCollection* bands) override;
    HRESULT get_BandIndex(IRasterBand* band, LONG* index) override;
    HRESULT Item(LONG index, IRasterBand** band) override;
    HRESULT get_BandByName(BSTR name, IRasterBand** band) override;

    // IClone
    HRESULT Assign(IClone* source) override;
    HRESULT IsEqual(IClone* other, VARIANT_BOOL* equal) override;

    // IRasterImpl: the per-band raster
    HRESULT GetBandRaster(LONG index, IRaster** raster) override;

    // Properties derived from the sub-rasters (raster_sub_props.cpp)
    HRESULT get_SpatialReference(ISpatialReference** sr) override;
    HRESULT get_PixelWidth(double* width) override;
    HRESULT get_PixelHeight(double* height) override;
    HRESULT get_AnalysisExtent(IEnvelope** extent) override;
    HRESULT MakePermanent() override;
    HRESULT put_SpatialReference(ISpatialReference* sr) override;
    HRESULT put_NoDataValue(VARIANT value) override;

    HRESULT Materialize(LONG flags, IRaster** raster) override;
    HRESULT Update() override;
    HRESULT UpdateAnalysisProps() override;
    HRESULT GetDefaultSpatialReference(ISpatialReference** sr) override;
    HRESULT GetDefaultPixelSize(double* width, double* height) override;
    HRESULT GetDefaultUnionExtent(IEnvelope** extent) override;
    HRESULT GetDefaultIntersectExtent(IEnvelope** extent) override;
    // unionFlag -1: the union of the item extents; anything else: their intersection.
    virtual HRESULT GetDefaultExtent(LONG unionFlag, IEnvelope** extent);

    bool IsComposite() const { return m_isComposite != 0; }

protected:
    HRESULT CreateRaster(IClone** copy) override;

private:
    // One sub-raster as the derivations see it.
    struct ItemRef {
        ComPtr<IRasterBand> band;
        OperandView operand;  // empty for a plain raster band
        bool skipped = false;  // a dataset operand takes no part in derivations
    };
    HRESULT CollectItems(std::vector<ItemRef>& items);
    static HRESULT ItemExtent(const ItemRef& item, IEnvelope** extent);
    static HRESULT ItemSpatialReference(const ItemRef& item, ISpatialReference** sr);
    HRESULT ProjectedItemUnion(ISpatialReference* target, bool unite, bool ignoreProjectionFailure, IEnvelope** out,
                               bool* any);
    HRESULT AddSub(IUnknown* sub, LONG index);
    HRESULT RemoveSub(LONG index);
    void ClearSubRasters();
    bool AnyDatasetOperand() const;
    IRaster* Self() { return static_cast<IRaster*>(static_cast<IRaster2*>(this)); }

    int32_t m_isComposite = 0;
    int32_t m_hasSubRasters = 0;
    BaseArray<IUnknown*> m_subRasters;  // each held with one reference
    int32_t m_userFlag = 0;
    std::wstring m_userText1;
    std::wstring m_userText2;
};

// What kind of operand a sub-raster is.
bool IsDatasetOperand(IUnknown* sub);
bool IsPendingOperand(IUnknown* sub);

}  // namespace dalk
