// ZonalRasterReadTask and IsRasterInMemoryWorkspace.
#include "zonal/zonal_read_task.h"

#include "platform/host/md_raster.h"

#include "platform/bexhold/raster_stream.h"
#include "platform/com/apartment.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/bstring.h"

#include <memory>
#include <new>

namespace {

// PackRasters stores under these keys and Execute looks up the same ones after the property set
// has been through a stream, so both sides must keep using the same constants.
const std::wstring kOutputEnvironmentKey = L"OutputEnvironment";
const std::wstring kZoneInfoKey = L"ZoneMDInfo";
const std::wstring kValueInfoKey = L"ValueMDInfo";
const std::wstring kValueFilterKey = L"ValueRasterTableFilter";
const std::wstring kMaskFilterKey = L"MaskRasterTableFilter";

// A single-threaded apartment for the length of one execution; left only when entering it
// succeeded, so that a thread's existing apartment is never unbalanced.
class ApartmentScope {
public:
    // S_FALSE, the answer for a thread already in such an apartment, counts as success too and
    // needs its own CoUninitialize.
    ApartmentScope() : m_entered(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}
    ~ApartmentScope() {
        if (m_entered) CoUninitialize();
    }
    ApartmentScope(const ApartmentScope&) = delete;
    ApartmentScope& operator=(const ApartmentScope&) = delete;

private:
    bool m_entered;
};

// Turns a failed HRESULT into an exception, so that Execute can run its steps in a row and handle
// every failure in its single catch block.
void Check(HRESULT hr) {
    if (FAILED(hr)) throw ZonalTaskException(hr);
}

HRESULT ReadAt(IRaster* raster, IPnt* topLeft, IPixelBlock* block) {
    if (!raster || !block) return E_POINTER;
    return raster->Read(topLeft, block);
}

// The variant only borrows the object: no reference is added, and it is deliberately not cleared,
// since VariantClear would release a reference that belongs to the caller.
HRESULT PutObject(IPropertySet* properties, const std::wstring& key, IUnknown* object) {
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_UNKNOWN;
    value.punkVal = object;
    BString name(key.c_str());
    return properties->SetProperty(name.Get(), value);
}

// A block that was not read is no error: the caller gets null with S_OK. A block that was read is
// handed out with an added reference, which the caller must release.
HRESULT HandOut(bool ready, IPixelBlock* block, IPixelBlock** out) {
    *out = nullptr;
    if (!ready) return S_OK;
    if (!block) return E_POINTER;
    block->AddRef();
    *out = block;
    return S_OK;
}

}  // namespace

// The answer is set to false before the lookup, so a failure never leaves the caller's variable
// unset.
HRESULT IsRasterInMemoryWorkspace(IRaster* raster, bool* inMemory) {
    if (!raster || !inMemory) return E_POINTER;
    *inMemory = false;
    ComPtr<IRasterDataset> dataset;
    HRESULT hr = GEOUTIL_GetRasterDatasetFromRaster(raster, dataset.GetAddressOf(), 0);
    if (FAILED(hr)) return hr;
    ComPtr<IDataset> asDataset;
    ComPtr<IWorkspace> workspace;
    if (!dataset || FAILED(dataset->QueryInterface(uuidof<IDataset>(), asDataset.AsVoid())) ||
        FAILED(asDataset->get_Workspace(workspace.GetAddressOf())) || !workspace)
        return E_FAIL;
    *inMemory = GEOUTIL_IsInMemoryWorkspace(workspace.Get());
    return S_OK;
}

ZonalRasterReadTask::ZonalRasterReadTask(bool zone, bool value, bool mask, bool zoneMd, bool valueMd, LONG width,
                                         LONG height, bool zoneMem, bool valueMem, bool maskMem, LONG zoneSlice,
                                         LONG valueSlice)
    : readZone(zone), readValue(value), readMask(mask), zoneIsMultidimensional(zoneMd),
      valueIsMultidimensional(valueMd), zoneInMemory(zoneMem), valueInMemory(valueMem), maskInMemory(maskMem),
      blockWidth(width), blockHeight(height), zoneSliceIndex(zoneSlice), valueSliceIndex(valueSlice) {}

// Packs one raster into a new stream and adds its extra keys to the shared property set. A raster
// that is not read, or is read on the driving thread, is skipped before the null checks, so it may
// be null and its stream stays as it was.
HRESULT ZonalRasterReadTask::PackRaster(bool read, bool inMemory, IRaster* raster, ComPtr<IStream>& stream,
                                        bool saveInfo, bool saveFilter, const std::wstring& infoKey,
                                        const std::wstring& filterKey, IPropertySet* properties) {
    if (!read || inMemory) return S_OK;
    if (!properties || !raster) return E_POINTER;
    stream = nullptr;
    HRESULT hr = dalk::CreateMemoryStream(stream.GetAddressOf());
    if (FAILED(hr)) return hr;
    if (FAILED(hr = SaveRaster(stream.Get(), raster, false, 1))) return hr;
    // The host's rasters carry no table filter: the key holds a null filter.
    if (saveFilter && FAILED(hr = PutObject(properties, filterKey, nullptr))) return hr;
    if (saveInfo) return ParallelWriteUtil::s_SetMDInfoProperties(raster, properties, infoKey);
    return S_OK;
}

// Works in three steps: pixel blocks for the rasters to be read, one stream for each raster the
// worker has to open itself, and last the geotransformations and the property set. The packed flag
// is cleared at the start and set only at the very end, so after a failure AssignBlock refuses
// with E_UNEXPECTED instead of working on half-filled streams.
HRESULT ZonalRasterReadTask::PackRasters(IRaster* zone, IRaster* value, IRaster* mask, IUnknown* environment) {
    packed = false;
    try {
        struct Slot { bool read; IRaster* raster; ComPtr<IPixelBlock>* block; };
        for (const Slot& slot : {Slot{readZone, zone, std::addressof(zoneBlock)}, Slot{readValue, value, std::addressof(valueBlock)},
                                 Slot{readMask, mask, std::addressof(maskBlock)}}) {
            *slot.block = nullptr;
            if (!slot.read) continue;
            if (!slot.raster) return E_POINTER;
            // In-memory rasters need a block as well, because AssignBlock reads into it. The block
            // is made once at the full block size and reused for every position.
            HRESULT hr = ParallelWriteUtil::s_CreatePB(slot.raster, blockWidth, blockHeight, slot.block->GetAddressOf());
            if (FAILED(hr)) return hr;
            if (!*slot.block) return E_FAIL;
        }
        if (!environment) return E_POINTER;
        ComPtr<IPropertySet> properties = dalk::host::CreatePropertySet();
        if (!properties) return E_OUTOFMEMORY;
        HRESULT hr = PutObject(properties.Get(), kOutputEnvironmentKey, environment);
        if (FAILED(hr)) return hr;
        if (FAILED(hr = ParallelWriteUtil::s_SaveServerEnvProps(properties.Get()))) return hr;
        // No server connection exists on this platform, so no connection name is stored.
        if (readZone && !zoneInMemory) {
            if (!zone) return E_POINTER;
            zoneStream = nullptr;
            if (FAILED(hr = dalk::CreateMemoryStream(zoneStream.GetAddressOf()))) return hr;
            if (FAILED(hr = SaveRaster(zoneStream.Get(), zone, false, 1))) return hr;
            if (zoneIsMultidimensional &&
                FAILED(hr = ParallelWriteUtil::s_SetMDInfoProperties(zone, properties.Get(), kZoneInfoKey)))
                return hr;
        }
        if (FAILED(hr = PackRaster(readValue, valueInMemory, value, valueStream, valueIsMultidimensional, true,
                                   kValueInfoKey, kValueFilterKey, properties.Get())))
            return hr;
        if (FAILED(hr = PackRaster(readMask, maskInMemory, mask, maskStream, false, true, std::wstring(),
                                   kMaskFilterKey, properties.Get())))
            return hr;
        geoTransformStream = nullptr;
        if (FAILED(hr = ParallelWriteUtil::s_SaveGeoTransformationsToMemoryStream(geoTransformStream.GetAddressOf())))
            return hr;
        propertyStream = nullptr;
        // The property set is saved last because the packing steps above still add slice
        // information and filter keys to it; a key added after this line would not reach the
        // worker.
        if (FAILED(hr = ParallelWriteUtil::s_SaveObjectToMemoryStream(properties.Get(), propertyStream.GetAddressOf())))
            return hr;
        packed = true;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Starts a new position by clearing the ready flags, then reads the in-memory rasters at once and
// sets their flags. With an in-memory zone and a value raster from a file, only zoneBlockReady is
// true afterwards, and Execute reads just the value block.
HRESULT ZonalRasterReadTask::AssignBlock(LONG column, LONG row, IRaster* zone, IRaster* value, IRaster* mask) {
    if (!packed) return E_UNEXPECTED;
    blockColumn = column;
    blockRow = row;
    zoneBlockReady = valueBlockReady = maskBlockReady = false;
    ComPtr<IPnt> topLeft = dalk::host::CreatePnt(column, row);
    if (!topLeft) return E_POINTER;
    struct Slot { bool read; bool inMemory; IRaster* raster; IPixelBlock* block; bool* ready; };
    for (const Slot& slot : {Slot{readZone, zoneInMemory, zone, zoneBlock.Get(), &zoneBlockReady},
                             Slot{readValue, valueInMemory, value, valueBlock.Get(), &valueBlockReady},
                             Slot{readMask, maskInMemory, mask, maskBlock.Get(), &maskBlockReady}}) {
        if (!slot.read || !slot.inMemory) continue;
        HRESULT hr = ReadAt(slot.raster, topLeft.Get(), slot.block);
        if (FAILED(hr)) return hr;
        *slot.ready = true;
    }
    return S_OK;
}

// Re-creates one raster from its stream and reads the block at topLeft into the task's own pixel
// block. A raster that is not read, or whose block AssignBlock has already filled, returns S_OK
// before the stream is looked at, so its stream may be null.
HRESULT ZonalRasterReadTask::UnpackRaster(bool read, bool& ready, IStream* stream, IPnt* topLeft, IPixelBlock* block,
                                          bool, const std::wstring&, IPropertySet* properties,
                                          IRasterAnalysisEnvironment*, bool infoFlag, const std::wstring& infoKey,
                                          LONG slice) {
    if (!read || ready) return S_OK;
    if (!stream || !topLeft) return E_POINTER;
    // The stream is loaded again for every block, and the previous load left the position behind
    // the raster's data, so it has to go back to the start first.
    LARGE_INTEGER start{};
    HRESULT hr = stream->Seek(start, 0, nullptr);
    if (FAILED(hr)) return hr;
    // A new raster for every block: nothing opened on a worker outlives the read.
    ComPtr<IRaster> raster;
    if (FAILED(hr = LoadRaster(stream, raster.GetAddressOf()))) return hr;
    // A multidimensional raster reads the slice of the operation.
    if (infoFlag) {
        ComPtr<IRaster> sliced;
        if (FAILED(hr = dalk::host::RasterAtSlice(raster.Get(), properties, infoKey, slice, sliced.GetAddressOf())))
            return hr;
        raster = sliced;
    }
    if (!block) return E_FAIL;
    if (FAILED(hr = raster->Read(topLeft, block))) return hr;
    // Set only after a successful read, so GetPixelBlocks does not hand out a block with cells
    // from an earlier position.
    ready = true;
    return S_OK;
}

// Restores the property set, the environment and the geotransformations before it opens a raster,
// then unpacks zone, value and mask in that order and stops at the first failure. No exception
// leaves the method: it is stored for GetException and the result is -1.
LONG ZonalRasterReadTask::Execute(Dummy&, const volatile LONG* volatile&) {
    // Declared outside the try block so that the interface pointers held inside it are released
    // before the apartment is left.
    ApartmentScope apartment;
    // Drops what a failure at an earlier position may have left, so that CarryErrorInfo cannot
    // report it for this one.
    errorInfo.Reset();
    try {
        if (!propertyStream) Check(E_POINTER);
        ComPtr<IUnknown> loaded;
        Check(ParallelWriteUtil::s_LoadObjectFromMemoryStream(propertyStream.Get(), loaded.GetAddressOf()));
        ComPtr<IPropertySet> properties;
        if (!loaded || FAILED(loaded->QueryInterface(uuidof<IPropertySet>(), properties.AsVoid()))) Check(E_FAIL);
        dalk::VariantHolder environmentValue;
        {
            BString key(kOutputEnvironmentKey.c_str());
            Check(properties->GetProperty(key.Get(), &environmentValue));
        }
        ComPtr<IRasterAnalysisEnvironment> environment;
        if (environmentValue.vt != VT_UNKNOWN || !environmentValue.punkVal ||
            FAILED(environmentValue.punkVal->QueryInterface(uuidof<IRasterAnalysisEnvironment>(),
                                                            environment.AsVoid())))
            Check(E_FAIL);
        Check(ParallelWriteUtil::s_LoadServerEnvProps(properties.Get()));
        // Without a connection name there is no server set-up to do; firstExecute stays set.
        if (geoTransformStream) Check(ParallelWriteUtil::s_LoadGeoTransformationsFromMemoryStream(geoTransformStream.Get()));
        ComPtr<IPnt> topLeft = dalk::host::CreatePnt(blockColumn, blockRow);
        if (!topLeft) Check(E_POINTER);
        Check(UnpackRaster(readZone, zoneBlockReady, zoneStream.Get(), topLeft.Get(), zoneBlock.Get(), true,
                           std::wstring(), properties.Get(), environment.Get(), zoneIsMultidimensional, kZoneInfoKey,
                           zoneSliceIndex));
        Check(UnpackRaster(readValue, valueBlockReady, valueStream.Get(), topLeft.Get(), valueBlock.Get(), false,
                           kValueFilterKey, properties.Get(), environment.Get(), valueIsMultidimensional,
                           kValueInfoKey, valueSliceIndex));
        // The mask is read without a slice, matching PackRasters, which stores no slice
        // information for it.
        Check(UnpackRaster(readMask, maskBlockReady, maskStream.Get(), topLeft.Get(), maskBlock.Get(), false,
                           kMaskFilterKey, properties.Get(), environment.Get(), false, std::wstring(), 0));
        return 0;
    } catch (...) {
        exception = std::current_exception();
        // Taken off the worker's thread, which would otherwise keep it for its next task.
        GetErrorInfo(0, errorInfo.GetAddressOf());
        return -1;
    }
}

// Setting the error information affects only the calling thread, so this has to run on the thread
// whose caller will ask for it. The reference is dropped afterwards, so a second call carries
// nothing.
void ZonalRasterReadTask::CarryErrorInfo() {
    if (errorInfo) SetErrorInfo(0, errorInfo.Get());
    errorInfo.Reset();
}

// Hands out all blocks or none. The caller receives references to the task's own blocks, not
// copies, and the next position is read into the same blocks, so their cells must be used before
// AssignBlock is called again.
HRESULT ZonalRasterReadTask::GetPixelBlocks(IPixelBlock** zone, IPixelBlock** value, IPixelBlock** mask) {
    if (!zone) return E_POINTER;
    *zone = nullptr;
    if (!value) return E_POINTER;
    *value = nullptr;
    if (!mask) return E_POINTER;
    *mask = nullptr;
    HRESULT hr = HandOut(zoneBlockReady, zoneBlock.Get(), zone);
    if (SUCCEEDED(hr)) hr = HandOut(valueBlockReady, valueBlock.Get(), value);
    if (SUCCEEDED(hr)) hr = HandOut(maskBlockReady, maskBlock.Get(), mask);
    if (FAILED(hr)) {
        // A later block can fail after an earlier one was handed out; the references already added
        // are given back here and the pointers return to null.
        for (IPixelBlock** out : {zone, value, mask})
            if (*out) { (*out)->Release(); *out = nullptr; }
    }
    return hr;
}
