// The one C entry through which the legacy engine (dalklegacy) reaches the host's
// in-memory raster registry, for statement names "in_memory\name". The engine never links
// the system library and sees the host only here. Datasets are GDAL handles.
#pragma once

#include <cstdint>

extern "C" {

enum DalkInMemoryOperation : int32_t {
    kDalkInMemoryExists = 0,    // 1 when the name is registered, else 0
    kDalkInMemoryUse = 1,       // use(dataset, user) under the dataset's I/O lock; its result, or -1 without the name
    kDalkInMemoryRegister = 2,  // takes over the GDAL MEM dataset (also on failure), replacing the name; 0 or -1
    kDalkInMemoryRemove = 3,    // drops the name; 0, or -1 without the name
};

typedef int32_t (*DalkInMemoryUseFn)(void* gdalDataset, void* user);

int32_t dalkInMemoryRaster(int32_t operation, const char* name, void* gdalDataset, DalkInMemoryUseFn use, void* user);
}
