/*
 * Gives C callers one function that finds, uses, adds or removes in-memory rasters by name; the
 * operation number picks the branch and -1 stands for failure.
 */
#include "platform/host/legacy_rasters.h"

#include "platform/host/raster_impl.h"

#include <mutex>
#include <string>

extern "C" int32_t dalkInMemoryRaster(int32_t operation, const char* name, void* gdalDataset, DalkInMemoryUseFn use,
                                      void* user) {
    using namespace dalk::host;
    try {
        if (!name) {
            // Register owns the handle even when it fails, so a call without a name must close it
            // here or it would leak.
            if (operation == kDalkInMemoryRegister && gdalDataset) GDALClose(gdalDataset);
            return -1;
        }
        const std::string key = name;
        switch (operation) {
        case kDalkInMemoryExists: return FindMemCore(key) ? 1 : 0;
        case kDalkInMemoryUse: {
            CorePtr core = FindMemCore(key);
            if (!core || !use) return -1;
            // Held while the callback runs, so the callback must not take this dataset's lock
            // again.
            std::lock_guard<std::mutex> io(core->io);
            if (!core->gdal) return -1;
            return use(core->gdal.get(), user);
        }
        case kDalkInMemoryRegister:
            if (!gdalDataset) return -1;
            return SUCCEEDED(AdoptMemDataset(key, static_cast<GDALDataset*>(gdalDataset))) ? 0 : -1;
        case kDalkInMemoryRemove: {
            if (!FindMemCore(key)) return -1;
            RemoveMemCore(key);
            return 0;
        }
        default:
            return -1;
        }
    } catch (...) {
        return -1;   // the caller is C; nothing may escape
    }
}
