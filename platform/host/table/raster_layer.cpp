/*
 * Wraps a raster and an optional row selection in one COM object, which hands both back through
 * getters and answers extent and spatial reference by asking the raster itself for IGeoDataset.
 */
#include "platform/host/table/raster_layer.h"

#include "platform/host/geometry.h"
#include "platform/host/object.h"
#include "platform/host/raster.h"

namespace dalk::host::table {

namespace {

class RasterLayer final : public detail::Object<IRasterLayer, IGeoDataset> {
public:
    RasterLayer(IRaster* raster, ISelectionSet* selection) : m_raster(raster), m_selection(selection) {}
    HRESULT get_Raster(IRaster** raster) override { return detail::ReturnInterface(m_raster.Get(), raster); }
    HRESULT get_SelectionSet(ISelectionSet** selection) override {
        return detail::ReturnInterface(m_selection.Get(), selection);
    }
    HRESULT get_SpatialReference(ISpatialReference** sr) override {
        ComPtr<IGeoDataset> geo;
        // A raster without IGeoDataset fails here, not at creation; that HRESULT goes back to the
        // caller and `sr` is left unwritten.
        HRESULT hr = QueryTo(m_raster.Get(), &geo);
        return FAILED(hr) ? hr : geo->get_SpatialReference(sr);
    }
    HRESULT get_Extent(IEnvelope** extent) override {
        ComPtr<IGeoDataset> geo;
        HRESULT hr = QueryTo(m_raster.Get(), &geo);
        return FAILED(hr) ? hr : geo->get_Extent(extent);
    }

private:
    ComPtr<IRaster> m_raster;
    ComPtr<ISelectionSet> m_selection;
};

}  // namespace

HRESULT CreateRasterLayer(IRaster* raster, ISelectionSet* selection, IRasterLayer** layer) {
    // Only `selection` may be null: the geographic getters query the raster without checking it.
    if (!raster || !layer) return E_POINTER;
    *layer = nullptr;
    // If allocation or construction throws, the assignment never happens, so `*layer` stays null.
    return detail::Guard([&]() -> HRESULT {
        *layer = new RasterLayer(raster, selection);
        return S_OK;
    });
}

}  // namespace dalk::host::table
