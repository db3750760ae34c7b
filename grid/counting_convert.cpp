// Zone features of a count, converted to a temporary zone grid on the value raster's cells
// (the shape fill: polygons hold the cells whose centres they hold), so that zones and values
// meet cell for cell. A text zone field burns codes 1, 2, ... whose texts go into the grid's
// value table under the field's name.
#include "grid/counting_ops.h"

#include "grid/feature_raster.h"
#include "platform/com/utf16.h"
#include "platform/host/geometry.h"
#include "platform/host/raster.h"
#include "platform/host/table/feature_descriptor.h"
#include "platform/host/table/table_host.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/bstring.h"
#include "server/class_map.h"

#include <gdal.h>

#include <cmath>
#include <filesystem>

namespace dalk::analysis::counting {

namespace {

constexpr HRESULT kState = static_cast<HRESULT>(0x80041098);


// The feature descriptor of a zone input: one the conversion reads as it is; a descriptor
// of features by its field; a feature class by its object id.
HRESULT DescriptorOf(IUnknown* input, ComPtr<IUnknown>& descriptor) {
    ComPtr<IFeatureClassInput> described;
    if (SUCCEEDED(QueryTo(input, &described)) && described) {
        descriptor = ComPtr<IUnknown>(input);
        return S_OK;
    }
    ComPtr<IFeatureClass> features;
    BString field;
    ComPtr<IGeoDataDescriptor> other;
    if (SUCCEEDED(QueryTo(input, &other)) && other) {
        ComPtr<IGeoDataset> dataset;
        ComPtr<IField> named;
        if (FAILED(other->get_GeoDataset(&dataset)) || !dataset || FAILED(QueryTo(dataset.Get(), &features)) || !features)
            return E_NOINTERFACE;
        if (other->get_Field(&named) == S_OK && named) named->get_Name(&field);
    } else if (FAILED(QueryTo(input, &features)) || !features) {
        return E_NOINTERFACE;
    }
    HRESULT hr = S_OK;
    if (!field.c_str()[0] && FAILED(hr = features->get_OIDFieldName(&field))) return hr;
    ComPtr<IUnknown> made;
    if (FAILED(hr = host::table::CreateFeatureInput(features.Get(), field.c_str(), L"", 0, made.GetAddressOf()))) return hr;
    descriptor = made;
    return S_OK;
}

// The value raster's grid: its bounds and (square) cell width.
bool GridOf(const std::string& path, double bounds[4], double& cell) {
    GDALDatasetH dataset = GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
    if (!dataset) return false;
    double transform[6] = {0, 1, 0, 0, 0, -1};
    const bool known = GDALGetGeoTransform(dataset, transform) == CE_None;
    const int columns = GDALGetRasterXSize(dataset), rows = GDALGetRasterYSize(dataset);
    GDALClose(dataset);
    if (!known || transform[2] != 0 || transform[4] != 0 || !(transform[1] > 0) || columns < 1 || rows < 1) return false;
    cell = transform[1];
    bounds[0] = transform[0];
    bounds[2] = transform[0] + columns * transform[1];
    const double top = transform[3], bottom = transform[3] + rows * transform[5];
    bounds[1] = std::min(top, bottom);
    bounds[3] = std::max(top, bottom);
    return true;
}

// The same of a raster object the counters read by another name (a symbol).
bool PropsGrid(IUnknown* object, double bounds[4], double& cell) {
    ComPtr<IRasterProps> props;
    ComPtr<IEnvelope> extent;
    LONG width = 0;
    if (!object || FAILED(QueryTo(object, &props)) || !props || FAILED(props->get_Extent(&extent)) || !extent ||
        FAILED(props->get_Width(&width)) || width < 1 ||
        FAILED(extent->QueryCoords(&bounds[0], &bounds[1], &bounds[2], &bounds[3])))
        return false;
    cell = (bounds[2] - bounds[0]) / width;
    return std::isfinite(cell) && cell > 0;
}

}  // namespace

bool IsFeatureInput(IUnknown* input) {
    ComPtr<IUnknown> descriptor;
    return input && SUCCEEDED(DescriptorOf(input, descriptor));
}

HRESULT FeatureZonesInput(const CountingFace& who, IUnknown* features, const CountInput& values,
                          IRasterAnalysisEnvironmentBase* settings, CountInput& zones, std::vector<std::string>& scratch) {
    ComPtr<IUnknown> descriptor;
    HRESULT hr = DescriptorOf(features, descriptor);
    if (FAILED(hr)) return hr;
    FeatureInput input;
    if (FAILED(hr = ReadFeatureInput(descriptor.Get(), nullptr, who.source, input))) return hr;
    if (!input.isNumeric && !input.isText)
        return VUErrorMgr::SetGpmMessageString(kState, 10059, who.source, input.fieldName);
    double bounds[4] = {0, 0, 0, 0}, cell = 0;
    if (!GridOf(values.legacyName, bounds, cell) && !PropsGrid(values.raster.Get(), bounds, cell))
        return VUErrorMgr::SetGpmMessageString(kState, kMsgRange, who.source, values.dataName);
    // An explicit cell size of the analysis rules; the value raster's cells otherwise.
    double explicitCell = 0;
    LONG kind = 0;
    if (settings && SUCCEEDED(settings->GetCellSize(&kind, &explicitCell, nullptr)) && kind == 3 && explicitCell > 0)
        cell = explicitCell;
    const std::string path = ScratchPath("zones", ".tif");
    scratch.push_back(path);
    std::vector<std::wstring> labels;
    if (FAILED(hr = RunShapeFill(input, bounds, cell, Utf8ToWide(path), 0, who.source, labels))) return hr;
    if (input.isText &&
        FAILED(hr = WriteCodeLabels(Utf8ToWide(path), input.plainFieldName, 0, labels, who.source)))
        return hr;
    if (FAILED(hr = PathInput(Utf8ToWide(path), zones))) return hr;
    std::wstring name;
    GEOUTIL_GetDataMessageName(input.featureClass.Get(), name);
    zones.dataName = name;
    zones.fieldName = input.plainFieldName;
    zones.textField = input.isText;
    return S_OK;
}

}  // namespace dalk::analysis::counting
