// In-memory rasters with given cells for the driver, writer and cursor tests.
#pragma once

#include "platform/host/host.h"

#include <gdal_priv.h>

#include <vector>

namespace testraster {

template <class T> constexpr GDALDataType kGdalType = GDT_Unknown;
template <> constexpr GDALDataType kGdalType<uint8_t> = GDT_Byte;
template <> constexpr GDALDataType kGdalType<int16_t> = GDT_Int16;
template <> constexpr GDALDataType kGdalType<uint32_t> = GDT_UInt32;
template <> constexpr GDALDataType kGdalType<int32_t> = GDT_Int32;
template <> constexpr GDALDataType kGdalType<float> = GDT_Float32;
template <> constexpr GDALDataType kGdalType<double> = GDT_Float64;

// A MEM dataset of width x height whose band b holds bands[b] row by row; cells equal to
// noData (when given) are NoData.
template <class T>
ComPtr<IRasterDataset> Make(LONG width, LONG height, rstPixelType type, const std::vector<std::vector<T>>& bands,
                            std::optional<double> noData = std::nullopt) {
    dalk::host::RasterSpec layout;
    layout.width = width;
    layout.height = height;
    layout.bandCount = static_cast<LONG>(bands.size());
    layout.pixelType = type;
    layout.noData = noData;
    ComPtr<IRasterDataset> dataset;
    if (FAILED(dalk::host::CreateMemRasterDataset(layout, &dataset))) return {};
    auto* gdal = static_cast<GDALDataset*>(dalk::host::GdalDatasetOf(dataset.Get()));
    for (size_t b = 0; b < bands.size(); ++b) {
        if (gdal->GetRasterBand(static_cast<int>(b) + 1)->RasterIO(GF_Write, 0, 0, width, height,
                                                                   const_cast<T*>(bands[b].data()), width, height,
                                                                   kGdalType<T>, 0, 0) != CE_None)
            return {};
    }
    return dataset;
}

}  // namespace testraster
