// Raster descriptors of rasters and raster layers.
#include "platform/pramlet/pramlet.h"

#include "platform/host/table/raster_layer.h"
#include "platform/host/table/table_host.h"

HRESULT GEOUTIL_MakeRasterDescriptor(IUnknown* geoDataset, const std::wstring& field, IGeoDataset** descriptor) {
    if (!geoDataset || !descriptor) return E_POINTER;
    *descriptor = nullptr;
    ComPtr<IRaster> raster;
    ComPtr<ISelectionSet> selection;
    ComPtr<IRasterLayer> layer;
    HRESULT hr = S_OK;
    // A layer is tried first because it supplies a selection along with its raster. Anything else
    // goes through GEOUTIL_GetRaster, and its descriptor is made with a null selection.
    if (SUCCEEDED(QueryTo(geoDataset, &layer)) && layer) {
        // A call that succeeds but yields no raster becomes E_FAIL, so the caller never sees
        // success without a descriptor.
        if (FAILED(hr = layer->get_Raster(raster.GetAddressOf())) || !raster) return FAILED(hr) ? hr : E_FAIL;
        if (FAILED(hr = layer->get_SelectionSet(selection.GetAddressOf()))) return hr;
    } else if (FAILED(hr = GEOUTIL_GetRaster(geoDataset, raster.GetAddressOf(), 0)) || !raster) {
        return FAILED(hr) ? hr : E_FAIL;
    }
    ComPtr<IRasterDescriptor> made;
    if (FAILED(hr = dalk::host::table::CreateRasterDescriptor(raster.Get(), field, nullptr, selection.Get(),
                                                              made.GetAddressOf())))
        return hr;
    // The query gives the caller a reference of its own; the local one ends with this function.
    return QueryTo(made.Get(), descriptor);
}

// Tells whether the object itself answers IRasterDescriptor. A raster or layer that could merely
// be turned into a descriptor does not count, and null gives false.
bool GEOUTIL_IsRasterDescriptor(IUnknown* geoDataset) {
    ComPtr<IRasterDescriptor> descriptor;
    return geoDataset && SUCCEEDED(QueryTo(geoDataset, &descriptor)) && descriptor;
}
