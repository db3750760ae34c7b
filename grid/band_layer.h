// The raster-band layer of the grid object and the band: both are raster bands of the host
// as well as statement builders. They keep no raster of their own for this; nearly every
// operation goes unchanged to the same operation of the inner band. What the two owners
// differ in (workspace, spatial reference, the members refreshed) comes from Host:
//   GetControllingUnknown(), m_innerBand, m_state, m_evaluateSeparately, m_expression,
//   m_outputSpatialReference, m_cachedExtent, get_SpatialReference, get_Extent,
//   LayerWorkspace(IWorkspace**).
#pragma once

#include "platform/com/unknown.h"
#include "platform/host/dataset.h"
#include "platform/host/geometry.h"
#include "platform/host/raster.h"
#include "platform/misc/operand_view.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_map.h"

#include <boost/preprocessor/arithmetic/inc.hpp>
#include <boost/preprocessor/cat.hpp>
#include <boost/preprocessor/repetition/repeat_from_to.hpp>

#include <cwctype>
#include <string>

// Slots whose arguments nothing here knows go on slot for slot.
#define DALK_LAYER_SLOT_(z, slot, Target)                                                                   \
    HRESULT BOOST_PP_CAT(Reserved, slot)() override {                                                      \
        return this->layer.template Forward<Target>([](Target* t) { return t->BOOST_PP_CAT(Reserved, slot)(); }); \
    }
// Both bounds are inclusive, because BOOST_PP_REPEAT_FROM_TO stops before its upper bound and
// BOOST_PP_INC moves that bound up by one: (9, 10) defines Reserved9 and Reserved10, (11, 11)
// defines Reserved11 alone.
#define DALK_LAYER_SLOTS(Target, first, last) BOOST_PP_REPEAT_FROM_TO(first, BOOST_PP_INC(last), DALK_LAYER_SLOT_, Target)
// `params` and `args` carry their own parentheses, so commas inside them do not split the macro's
// arguments. The lambda may capture by reference because Forward runs it before returning.
#define DALK_LAYER_FORWARD(Target, name, params, args) \
    HRESULT name params override { return this->layer.template Forward<Target>([&](Target* t) { return t->name args; }); }

namespace dalk::analysis {

// Find hands out pointers to one small sub-object per interface. A call arrives at such a face,
// which sends it on through Forward or Direct or answers from the host. Nothing is cached here, so
// a change of the host's inner band or state takes effect at the next call. The faces count
// references on the owner, so the layer has to live as long as the owner does.
template <class Host>
class RasterBandLayer {
public:
    // Only binds the reference and reads nothing from it, so an owner may construct its layer
    // while its other members are still being set up.
    explicit RasterBandLayer(Host& host) : m_host(host) {}
    // Each face refers back to the layer it sits in, so the faces of a copy would still answer for
    // the first layer.
    RasterBandLayer(const RasterBandLayer&) = delete;
    RasterBandLayer& operator=(const RasterBandLayer&) = delete;

    // The layer's interfaces: eleven always, five only while the inner band answers them
    // (decided afresh each time). E_NOINTERFACE for any other IID.
    HRESULT Find(REFIID riid, void** ppv) {
        void* found = nullptr;
        if (riid == uuidof<IDataset>()) found = static_cast<IDataset*>(&m_dataset);
        else if (riid == uuidof<IRasterBand>()) found = static_cast<IRasterBand*>(&m_band);
        else if (riid == uuidof<IRasterProps>()) found = static_cast<IRasterProps*>(&m_props);
        else if (riid == uuidof<IRasterDataset>()) found = static_cast<IRasterDataset*>(&m_rasterDataset);
        else if (riid == uuidof<IRawPixels>()) found = static_cast<IRawPixels*>(&m_rawPixels);
        else if (riid == uuidof<IGeoDataset>() || riid == uuidof<IGeoDataset2>())
            found = static_cast<IGeoDataset2*>(&m_geo);
        else if (riid == uuidof<INativeTypeInfo>()) found = static_cast<INativeTypeInfo*>(&m_nativeType);
        else if (riid == uuidof<IRasterMaskPrivate>()) found = static_cast<IRasterMaskPrivate*>(&m_mask);
        else if (riid == uuidof<IRasterPyramid>()) found = static_cast<IRasterPyramid*>(&m_pyramid);
        else if (riid == uuidof<IRasterBandValue>()) found = static_cast<IRasterBandValue*>(&m_bandImpl);
        else if (riid == uuidof<IRasterTransaction>()) found = static_cast<IRasterTransaction*>(&m_transaction);
        else if (riid == uuidof<IRasterBandEdit>()) found = static_cast<IRasterBandEdit*>(&m_bandEdit);
        else if (riid == uuidof<IRasterTransaction2>()) found = Conditional<IRasterTransaction2>(&m_transaction);
        else if (riid == uuidof<IGdalRasterBand>()) found = Conditional<IGdalRasterBand>(&m_gdal);
        else if (riid == uuidof<IWolmRasterBand>()) found = Conditional<IWolmRasterBand>(&m_wolm);
        else if (riid == uuidof<IRasterBandMarkerA840>()) found = Conditional<IRasterBandMarkerA840>(&m_zel);
        else if (riid == uuidof<INetCDFRasterBand>()) found = Conditional<INetCDFRasterBand>(&m_netcdf);
        if (!found) return E_NOINTERFACE;
        // The cast from void* straight to IUnknown* holds because each face's interface begins
        // with the slots of IUnknown. The reference is counted on the owner's controlling unknown,
        // not on the face.
        static_cast<IUnknown*>(found)->AddRef();
        *ppv = found;
        return S_OK;
    }

    // Calls `call` on the inner band's interface I; its result unchanged. A missing inner
    // band answers E_POINTER, an inner band without I the failure of its query.
    template <class I, class F>
    HRESULT Forward(F&& call) const {
        IRasterBand* inner = m_host.m_innerBand.Get();
        if (!inner) return E_POINTER;
        // Holds the queried reference until the call returns and then drops it, so a face keeps no
        // inner interface between calls.
        ComPtr<I> target;
        HRESULT hr = QueryTo(inner, &target);
        if (FAILED(hr)) return hr;
        if (!target) return E_NOINTERFACE;
        return call(target.Get());
    }

    // The band as IRasterBand (the one a raster of the statement holds).
    IRasterBand* Band() { return &m_band; }

private:
    // The probe only tests whether the inner band answers I; what is returned is the layer's own
    // face, so the client stays within the owner's identity. Null makes Find answer E_NOINTERFACE.
    // A face handed out earlier is not withdrawn: if the inner band later stops answering, its
    // forwarded calls return the failed query.
    template <class I, class FaceT>
    void* Conditional(FaceT* face) {
        ComPtr<I> probe;
        if (!m_host.m_innerBand || FAILED(QueryTo(m_host.m_innerBand.Get(), &probe)) || !probe) return nullptr;
        return static_cast<I*>(face);
    }

    // ---- the operations several interfaces share ----
    HRESULT DatasetSlot12() const { return Forward<IDataset>([](IDataset* d) { return d->Reserved12(); }); }
    // Slot 19 of IRasterBand and slot 8 of IRasterDataset also end here, so a change affects three
    // interfaces.
    HRESULT DatasetSlot13() const { return Forward<IDataset>([](IDataset* d) { return d->Reserved13(); }); }
    bool Executed() const { return m_host.m_state == operand::kStateExecuted; }
    // Once the statement is executed the inner band's IGeoDataset answers, before that the owner's
    // own getter. IRasterProps and IGeoDataset both come here, so the two interfaces follow the
    // same rule.
    HRESULT SpatialReference(ISpatialReference** sr) {
        if (Executed()) return Forward<IGeoDataset>([&](IGeoDataset* g) { return g->get_SpatialReference(sr); });
        return m_host.get_SpatialReference(sr);
    }
    HRESULT Extent(IEnvelope** extent) {
        if (Executed()) return Forward<IGeoDataset>([&](IGeoDataset* g) { return g->get_Extent(extent); });
        return m_host.get_Extent(extent);
    }
    // Whether the statement text stands for whole numbers, read from the text alone.
    bool SeparateOpen() const {
        // Both conditions must hold: once the state leaves kStateOpen, get_IsInteger and
        // CreateDefaultRaster go to the inner band even if m_evaluateSeparately is still set.
        return m_host.m_evaluateSeparately != VARIANT_FALSE && m_host.m_state == operand::kStateOpen;
    }
    // Looks for a decimal point between the first and last characters of the trimmed text. "(3 +
    // 4)" is searched as "3 + 4" and gives VARIANT_TRUE; "(3 * 0.5)" is searched as "3 * 0.5" and
    // gives VARIANT_FALSE. The pixel types of operands play no part.
    VARIANT_BOOL TextIsInteger() const {
        std::wstring text(m_host.m_expression.c_str());
        size_t first = 0;
        while (first < text.size() && std::iswspace(text[first])) ++first;
        text.erase(0, first);
        // Only the text is raised to upper case, so the words passed in must already be upper
        // case. "rand(5)" and "Random(5)" both match RAND.
        auto startsWith = [&](std::wstring_view word) {
            if (text.size() < word.size()) return false;
            for (size_t i = 0; i < word.size(); ++i)
                if (std::towupper(static_cast<wint_t>(text[i])) != static_cast<wint_t>(word[i])) return false;
            return true;
        };
        // Text that begins with these words never counts as whole numbers, even without a point:
        // "RAND(10)" would otherwise be searched as "AND(10" and give VARIANT_TRUE.
        if (startsWith(L"NORMAL") || startsWith(L"RAND")) return VARIANT_FALSE;
        while (!text.empty() && std::iswspace(text.back())) text.pop_back();
        if (text.empty()) return VARIANT_FALSE;
        // Text of one or two characters is searched as empty, so "7" gives VARIANT_TRUE. The view
        // points into `text`, which must not change from here on.
        const std::wstring_view inside = text.size() > 2 ? std::wstring_view(text).substr(1, text.size() - 2) : L"";
        return inside.find(L'.') == std::wstring_view::npos ? VARIANT_TRUE : VARIANT_FALSE;
    }

    // ---- the sub-objects, one per interface; IUnknown is the owner's ----
    template <class I>
    struct Face : I {
        explicit Face(RasterBandLayer& l) : layer(l) {}
        // All three IUnknown methods go to the controlling unknown, so the faces share the owner's
        // identity and reference count, and a client can query from one face to the owner's other
        // interfaces. A face must not count for itself, since it is a member of the layer and
        // cannot be deleted alone.
        HRESULT QueryInterface(REFIID riid, void** ppv) override {
            return layer.m_host.GetControllingUnknown()->QueryInterface(riid, ppv);
        }
        ULONG AddRef() override { return layer.m_host.GetControllingUnknown()->AddRef(); }
        ULONG Release() override { return layer.m_host.GetControllingUnknown()->Release(); }
        RasterBandLayer& layer;
    };

    // Slot numbers count from zero with IUnknown's three first: get_Name is 3 and get_Workspace is
    // 10, so the unnamed slot after it is 11. The interface's declaration fixes the order, not the
    // order of the overrides here.
    struct DatasetFace final : Face<IDataset> {
        using Face<IDataset>::Face;
        DALK_LAYER_FORWARD(IDataset, get_Name, (BSTR * v), (v))
        DALK_LAYER_FORWARD(IDataset, get_FullName, (IUnknown * *v), (v))
        DALK_LAYER_FORWARD(IDataset, get_BrowseName, (BSTR * v), (v))
        DALK_LAYER_FORWARD(IDataset, put_BrowseName, (BSTR v), (v))
        DALK_LAYER_FORWARD(IDataset, get_Type, (LONG * v), (v))
        DALK_LAYER_FORWARD(IDataset, get_Category, (BSTR * v), (v))
        DALK_LAYER_FORWARD(IDataset, get_Subsets, (IUnknown * *v), (v))
        // The statement object's own workspace, not the inner band's.
        HRESULT get_Workspace(IWorkspace** w) override { return this->layer.m_host.LayerWorkspace(w); }
        DALK_LAYER_SLOTS(IDataset, 11, 11)
        HRESULT Reserved12() override { return this->layer.DatasetSlot12(); }
        HRESULT Reserved13() override { return this->layer.DatasetSlot13(); }
        DALK_LAYER_SLOTS(IDataset, 14, 14)
        DALK_LAYER_FORWARD(IDataset, Delete, (), ())
        DALK_LAYER_SLOTS(IDataset, 16, 17)
    };

    // Straight on the inner band: no query, no reference.
    struct BandFace final : Face<IRasterBand> {
        using Face<IRasterBand>::Face;
        // The pointer is borrowed from the host's m_innerBand, so the host must keep that band in
        // place until `call` returns.
        template <class F>
        HRESULT Direct(F&& call) {
            IRasterBand* inner = this->layer.m_host.m_innerBand.Get();
            return inner ? call(inner) : E_POINTER;
        }
#define DALK_LAYER_DIRECT(name, params, args) \
        HRESULT name params override { return Direct([&](IRasterBand* b) { return b->name args; }); }
// The repeats that use this have an exclusive upper bound, unlike DALK_LAYER_SLOTS: (4, 5) defines
// Reserved4 alone, (11, 13) defines Reserved11 and Reserved12.
#define DALK_LAYER_DIRECT_SLOT_(z, slot, unused) DALK_LAYER_DIRECT(BOOST_PP_CAT(Reserved, slot), (), ())
        DALK_LAYER_DIRECT(get_Name, (BSTR * v), (v))
        BOOST_PP_REPEAT_FROM_TO(4, 5, DALK_LAYER_DIRECT_SLOT_, ~)
        DALK_LAYER_DIRECT(get_HasStatistics, (VARIANT_BOOL * v), (v))
        DALK_LAYER_DIRECT(get_Statistics, (IRasterStatistics * *v), (v))
        DALK_LAYER_DIRECT(get_Histogram, (IRasterHistogram * *v), (v))
        DALK_LAYER_DIRECT(ComputeStatsAndHist, (), ())
        BOOST_PP_REPEAT_FROM_TO(9, 10, DALK_LAYER_DIRECT_SLOT_, ~)
        DALK_LAYER_DIRECT(get_AttributeTable, (IUnknown * *v), (v))
        BOOST_PP_REPEAT_FROM_TO(11, 13, DALK_LAYER_DIRECT_SLOT_, ~)
        DALK_LAYER_DIRECT(get_RasterDataset, (IRasterDataset * *v), (v))
        BOOST_PP_REPEAT_FROM_TO(14, 18, DALK_LAYER_DIRECT_SLOT_, ~)
        HRESULT Reserved18() override { return this->layer.DatasetSlot12(); }
        // Like slot 18, this goes to the inner band's IDataset and not to the same slot of its
        // IRasterBand, which is why the repeats around the pair stop at 17 and resume at 20.
        HRESULT Reserved19() override { return this->layer.DatasetSlot13(); }
        BOOST_PP_REPEAT_FROM_TO(20, 23, DALK_LAYER_DIRECT_SLOT_, ~)
#undef DALK_LAYER_DIRECT_SLOT_
#undef DALK_LAYER_DIRECT
    };

    struct PropsFace final : Face<IRasterProps> {
        using Face<IRasterProps>::Face;
        DALK_LAYER_FORWARD(IRasterProps, get_Width, (LONG * v), (v))
        DALK_LAYER_FORWARD(IRasterProps, put_Width, (LONG v), (v))
        DALK_LAYER_FORWARD(IRasterProps, get_Height, (LONG * v), (v))
        DALK_LAYER_FORWARD(IRasterProps, put_Height, (LONG v), (v))
        DALK_LAYER_FORWARD(IRasterProps, get_PixelType, (rstPixelType * v), (v))
        DALK_LAYER_FORWARD(IRasterProps, put_PixelType, (rstPixelType v), (v))
        DALK_LAYER_SLOTS(IRasterProps, 9, 10)
        DALK_LAYER_FORWARD(IRasterProps, get_NoDataValue, (VARIANT * v), (v))
        DALK_LAYER_FORWARD(IRasterProps, put_NoDataValue, (VARIANT v), (v))
        DALK_LAYER_FORWARD(IRasterProps, get_MeanCellSize, (IPnt * *v), (v))
        HRESULT get_IsInteger(VARIANT_BOOL* v) override {
            if (!this->layer.SeparateOpen())
                return this->layer.template Forward<IRasterProps>([&](IRasterProps* p) { return p->get_IsInteger(v); });
            // Only the text branch checks `v`; the other one passes it on as it came. No inner
            // band is needed to get this far.
            if (!v) return E_POINTER;
            *v = this->layer.TextIsInteger();
            return S_OK;
        }
        HRESULT get_SpatialReference(ISpatialReference** sr) override { return this->layer.SpatialReference(sr); }
        HRESULT get_Extent(IEnvelope** e) override { return this->layer.Extent(e); }
        // The owner's copy follows what the inner band reports afterwards, whatever the put gave.
        HRESULT put_SpatialReference(ISpatialReference* sr) override {
            const HRESULT hr =
                this->layer.template Forward<IRasterProps>([&](IRasterProps* p) { return p->put_SpatialReference(sr); });
            auto& copy = this->layer.m_host.m_outputSpatialReference;
            // Emptied first, so that a failed read-back leaves no reference system instead of the
            // former one. The read-back's own result is dropped; the caller learns only how the
            // put went.
            copy.Reset();
            this->layer.template Forward<IGeoDataset>([&](IGeoDataset* g) { return g->get_SpatialReference(&copy); });
            return hr;
        }
        HRESULT put_Extent(IEnvelope* e) override {
            // The extent is read back from the inner band and not copied from `e`, so
            // m_cachedExtent holds what the band made of it.
            const HRESULT hr = this->layer.template Forward<IRasterProps>([&](IRasterProps* p) { return p->put_Extent(e); });
            auto& copy = this->layer.m_host.m_cachedExtent;
            copy.Reset();
            this->layer.template Forward<IGeoDataset>([&](IGeoDataset* g) { return g->get_Extent(&copy); });
            return hr;
        }
    };

    struct RasterDatasetFace final : Face<IRasterDataset> {
        using Face<IRasterDataset>::Face;
        DALK_LAYER_FORWARD(IRasterDataset, get_Format, (BSTR * v), (v))
        DALK_LAYER_FORWARD(IRasterDataset, get_SensorType, (BSTR * v), (v))
        DALK_LAYER_FORWARD(IRasterDataset, get_CompressionType, (BSTR * v), (v))
        // An open statement evaluated separately hands out a raster whose one band is itself.
        HRESULT CreateDefaultRaster(IRaster** raster) override {
            // Builds a new raster object and appends this layer's band to it. When that object
            // cannot be made or has no band collection, control falls through to the inner band's
            // own CreateDefaultRaster.
            if (this->layer.SeparateOpen()) {
                ComPtr<IUnknown> object;
                ComPtr<IRasterBandCollection> bands;
                if (SUCCEEDED(YbCreateInstance(kClsidRasterSub, nullptr, 23, uuidof<IUnknown>(), object.AsVoid())) &&
                    object && SUCCEEDED(QueryTo(object.Get(), &bands)) && bands) {
                    // `bands` keeps the new raster object alive from here on.
                    object.Reset();
                    bands->AppendBand(this->layer.Band());
                    if (raster) *raster = nullptr;
                    return raster ? bands->QueryInterface(uuidof<IRaster>(), reinterpret_cast<void**>(raster)) : E_POINTER;
                }
            }
            return this->layer.template Forward<IRasterDataset>([&](IRasterDataset* d) { return d->CreateDefaultRaster(raster); });
        }
        // The inner band's open keeps its slot here; the second shared operation follows it.
        DALK_LAYER_FORWARD(IRasterDataset, OpenOnPath, (BSTR v), (v))
        HRESULT Reserved8() override { return this->layer.DatasetSlot13(); }
        DALK_LAYER_SLOTS(IRasterDataset, 9, 9)
        DALK_LAYER_FORWARD(IRasterDataset, OpenOnPathForReading, (BSTR v), (v))
        DALK_LAYER_FORWARD(IRasterDataset, get_CompleteName, (BSTR * v), (v))
        DALK_LAYER_SLOTS(IRasterDataset, 12, 12)
    };

    // Serves the IIDs of both IGeoDataset and IGeoDataset2. Spatial reference and extent can come
    // from the owner, but the other three need an inner band that answers IGeoDataset2 and
    // otherwise return the failure of that query.
    struct GeoFace final : Face<IGeoDataset2> {
        using Face<IGeoDataset2>::Face;
        HRESULT get_SpatialReference(ISpatialReference** sr) override { return this->layer.SpatialReference(sr); }
        HRESULT get_Extent(IEnvelope** e) override { return this->layer.Extent(e); }
        DALK_LAYER_FORWARD(IGeoDataset2, get_GeodataXform, (IUnknown * *v), (v))
        DALK_LAYER_FORWARD(IGeoDataset2, get_NativeSpatialReference, (ISpatialReference * *v), (v))
        DALK_LAYER_FORWARD(IGeoDataset2, get_NativeExtent, (IEnvelope * *v), (v))
    };

    struct BandImplFace final : Face<IRasterBandValue> {
        using Face<IRasterBandValue>::Face;
        DALK_LAYER_SLOTS(IRasterBandValue, 3, 10)
        HRESULT Reserved11() override { return E_NOTIMPL; }
        HRESULT Reserved12() override { return E_NOTIMPL; }
        // The statement object's own NoData getter.
        HRESULT get_SingleValue(VARIANT* v) override { return this->layer.m_props.get_NoDataValue(v); }
        DALK_LAYER_SLOTS(IRasterBandValue, 14, 15)
    };

    // Slots 3 to 8 ask the inner band for the base interface, so they work with a band that knows
    // only IRasterTransaction. Slots 9 and 10 need IRasterTransaction2, which Find gives out only
    // while the inner band answers it.
    struct TransactionFace final : Face<IRasterTransaction2> {
        using Face<IRasterTransaction2>::Face;
        DALK_LAYER_SLOTS(IRasterTransaction, 3, 8)
        DALK_LAYER_SLOTS(IRasterTransaction2, 9, 10)
    };

    struct BandEditFace final : Face<IRasterBandEdit> {
        using Face<IRasterBandEdit>::Face;
        DALK_LAYER_FORWARD(IRasterBandEdit, AlterStatistics, (IRasterStatistics * v), (v))
        DALK_LAYER_FORWARD(IRasterBandEdit, AlterHistogram, (IRasterHistogram * v), (v))
        DALK_LAYER_SLOTS(IRasterBandEdit, 5, 5)
    };

// `I` is the interface clients see, `Target` the one asked of the inner band. They differ only for
// ZelFace, which Find offers when the inner band answers IRasterBandMarkerA840 but whose calls
// need IWolmRasterBand.
#define DALK_LAYER_SLOT_FACE(Name, I, Target, first, last) \
    struct Name final : Face<I> {                           \
        using Face<I>::Face;                                \
        DALK_LAYER_SLOTS(Target, first, last)               \
    };
    DALK_LAYER_SLOT_FACE(RawPixelsFace, IRawPixels, IRawPixels, 3, 8)
    DALK_LAYER_SLOT_FACE(NativeTypeFace, INativeTypeInfo, INativeTypeInfo, 3, 3)
    DALK_LAYER_SLOT_FACE(MaskFace, IRasterMaskPrivate, IRasterMaskPrivate, 3, 6)
    DALK_LAYER_SLOT_FACE(PyramidFace, IRasterPyramid, IRasterPyramid, 3, 6)
    DALK_LAYER_SLOT_FACE(GdalFace, IGdalRasterBand, IGdalRasterBand, 3, 6)
    DALK_LAYER_SLOT_FACE(WolmFace, IWolmRasterBand, IWolmRasterBand, 3, 4)
    // The two operations are those of the other marker: they reach the inner band's IWolmRasterBand.
    DALK_LAYER_SLOT_FACE(ZelFace, IRasterBandMarkerA840, IWolmRasterBand, 3, 4)
#undef DALK_LAYER_SLOT_FACE
    struct NetCDFFace final : Face<INetCDFRasterBand> {
        using Face<INetCDFRasterBand>::Face;
    };

    Host& m_host;
    // The faces merely store the reference, so `*this` can be passed before the layer is fully
    // constructed; a face's constructor must not call into the layer.
    DatasetFace m_dataset{*this};
    BandFace m_band{*this};
    PropsFace m_props{*this};
    RasterDatasetFace m_rasterDataset{*this};
    RawPixelsFace m_rawPixels{*this};
    GeoFace m_geo{*this};
    NativeTypeFace m_nativeType{*this};
    MaskFace m_mask{*this};
    PyramidFace m_pyramid{*this};
    BandImplFace m_bandImpl{*this};
    TransactionFace m_transaction{*this};
    BandEditFace m_bandEdit{*this};
    GdalFace m_gdal{*this};
    WolmFace m_wolm{*this};
    ZelFace m_zel{*this};
    NetCDFFace m_netcdf{*this};
};

}  // namespace dalk::analysis

#undef DALK_LAYER_FORWARD
#undef DALK_LAYER_SLOTS
#undef DALK_LAYER_SLOT_
