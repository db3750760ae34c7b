// Small fixtures shared by the zonal output tests: in-memory rasters written straight
// through GDAL (not through the host's write path) and the geodataset view of them.
#pragma once

#include "platform/host/host.h"

#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <vector>

namespace zonal_outputs_test {

inline ComPtr<IRasterDataset> MakeRaster(LONG width, LONG height, rstPixelType type, const std::vector<double>& cells,
                                         double noData, double cellSize = 1.0) {
    dalk::host::RasterSpec spec;
    spec.width = width;
    spec.height = height;
    spec.pixelType = type;
    spec.noData = noData;
    spec.cellSize = cellSize;
    ComPtr<IRasterDataset> dataset;
    EXPECT_EQ(dalk::host::CreateMemRasterDataset(spec, dataset.GetAddressOf()), S_OK);
    auto* gdal = static_cast<GDALDataset*>(dalk::host::GdalDatasetOf(dataset.Get()));
    std::vector<double> copy = cells;
    EXPECT_EQ(gdal->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, width, height, copy.data(), width, height, GDT_Float64,
                                               0, 0),
              CE_None);
    return dataset;
}

inline ComPtr<IGeoDataset> AsGeo(IRasterDataset* dataset) {
    ComPtr<IGeoDataset> geo;
    EXPECT_EQ(QueryTo(dataset, geo.GetAddressOf()), S_OK);
    return geo;
}

}  // namespace zonal_outputs_test
