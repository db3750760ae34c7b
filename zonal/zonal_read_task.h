// The read task of zonal statistics: reads one block of the zone, value and mask rasters
// for the statistics tasks. A raster of a file-system workspace is packed once into a
// stream and re-created from it on the worker for every block (each worker then reads
// through a GDAL handle of its own, so the reads of one batch run in parallel); a raster of
// the in-memory workspace is read on the driving thread when the block is assigned.
// Called by ComputeZonalStats1 and the zone scan in the order: PackRasters once, then for
// each block AssignBlock, Execute on the task's own pool, and after that pool's wait
// GetPixelBlocks (CarryErrorInfo when the read failed).
#pragma once

#include "platform/com/errorinfo.h"
#include "platform/com/stream.h"
#include "platform/host/host.h"
#include "zonal/zonal_tasks.h"

#include <exception>
#include <string>

// Whether the raster's dataset lives in the in-memory workspace. E_POINTER for null
// arguments; E_FAIL when the dataset has no workspace.
HRESULT IsRasterInMemoryWorkspace(IRaster* raster, bool* inMemory);

class ZonalRasterReadTask : public IPBZonalTask {
public:
    ZonalRasterReadTask(bool readZone, bool readValue, bool readMask, bool zoneIsMultidimensional,
                        bool valueIsMultidimensional, LONG blockWidth, LONG blockHeight, bool zoneInMemory,
                        bool valueInMemory, bool maskInMemory, LONG zoneSliceIndex, LONG valueSliceIndex);

    // Driving thread: makes the task's blocks and packs what the worker needs.
    HRESULT PackRasters(IRaster* zone, IRaster* value, IRaster* mask, IUnknown* environment);
    // Driving thread: the block whose top-left cell is (column, row); in-memory rasters are
    // read here.
    HRESULT AssignBlock(LONG column, LONG row, IRaster* zone, IRaster* value, IRaster* mask);
    // Worker: reads the blocks not read yet. 0, or -1 with the failure stored.
    LONG Execute(Dummy& context, const volatile LONG* volatile& stop) override;
    // Driving thread: the blocks read for the current position (null for a raster this
    // task does not read).
    HRESULT GetPixelBlocks(IPixelBlock** zone, IPixelBlock** value, IPixelBlock** mask);
    std::exception_ptr GetException() const { return exception; }
    // Driving thread, after a failed Execute: the failure's error information (GDAL's
    // reason) moves from the worker's thread to this one, where the caller looks for it.
    void CarryErrorInfo();

    static HRESULT PackRaster(bool read, bool inMemory, IRaster* raster, ComPtr<IStream>& stream, bool saveInfo,
                              bool saveFilter, const std::wstring& infoKey, const std::wstring& filterKey,
                              IPropertySet* properties);
    static HRESULT UnpackRaster(bool read, bool& ready, IStream* stream, IPnt* topLeft, IPixelBlock* block,
                                bool zoneFlag, const std::wstring& filterKey, IPropertySet* properties,
                                IRasterAnalysisEnvironment* environment, bool infoFlag, const std::wstring& infoKey,
                                LONG slice);

    bool readZone, readValue, readMask;
    bool zoneIsMultidimensional, valueIsMultidimensional;
    bool zoneInMemory, valueInMemory, maskInMemory;
    bool zoneBlockReady = false, valueBlockReady = false, maskBlockReady = false;
    bool packed = false;
    bool firstExecute = true;
    ComPtr<IStream> zoneStream, valueStream, maskStream;
    ComPtr<IStream> propertyStream;
    ComPtr<IStream> geoTransformStream;
    LONG blockWidth, blockHeight;
    LONG zoneSliceIndex, valueSliceIndex;
    LONG blockColumn = 0, blockRow = 0;
    std::exception_ptr exception;
    ComPtr<IErrorInfo> errorInfo;
    ComPtr<IPixelBlock> zoneBlock, valueBlock, maskBlock;
};
