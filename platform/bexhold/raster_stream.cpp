// SaveRaster / LoadRaster: a host raster as the description that reopens it.
#include "platform/bexhold/raster_stream.h"

#include "platform/com/safearray.h"
#include "platform/com/utf16.h"
#include "platform/com/variant.h"
#include "platform/tolvek/bstring.h"
#include "platform/host/geometry_impl.h"
#include "platform/host/host.h"
#include "platform/host/raster_impl.h"
#include "platform/pramlet/pramlet.h"

#include <charconv>
#include <mutex>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// Turns a raster into a small byte record and back; the record says where the data are stored and
// how this raster views them, and holds no cell values. Saving fills a RasterDescription from the
// raster, flushes a stored file's pending cells and sends the record in one write. Loading reads
// the fields in the same order, reopens or finds the dataset, and applies the described view to a
// new raster made from it. The fields carry no tags, so SaveRaster and LoadRaster must change
// together, and a changed layout needs a new mark.
constexpr uint32_t kRasterMark = 0x31535244;  // "DRS1" read as little-endian bytes
// These numbers go into the stream as they stand, so they must keep their meaning for saved
// records to load. LoadRaster refuses other values.
enum : uint8_t { kStoredFile = 1, kStoredInMemory = 2 };
// Tells how to read the noData list. The kind is stored beside the count so that an array of one
// element stays distinct from a scalar.
enum : uint8_t { kNoDataNone = 0, kNoDataScalar = 1, kNoDataPerBand = 2 };

struct RasterDescription {
    uint8_t storage = kStoredFile;
    std::string path;
    std::vector<int32_t> bands;
    int32_t width = 0, height = 0;
    double xMin = 0, yMin = 0, xMax = 0, yMax = 0;
    int32_t pixelType = 0;
    uint8_t noDataKind = kNoDataNone;
    std::vector<double> noData;
    // 1 means the dataset brings its own system and wkt is not used. 0 with text is a different
    // system, and 0 with empty text is a view that had none.
    uint8_t ownSpatialReference = 1;
    std::string wkt;
};

// Collects the whole record in memory, so a failure while building it leaves the stream untouched.
class Writer {
public:
    // Copies the value's bytes as they lie in memory, in the machine's byte order. Use it for
    // plain fixed-size numbers only, not for types with pointers or padding.
    template <class T> void Put(const T& value) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
        m_bytes.insert(m_bytes.end(), bytes, bytes + sizeof value);
    }
    // The length counts bytes, not characters, and no terminator follows: "abc" takes 4 + 3 = 7
    // bytes.
    void PutText(const std::string& text) {
        Put(static_cast<uint32_t>(text.size()));
        m_bytes.insert(m_bytes.end(), text.begin(), text.end());
    }
    const std::vector<uint8_t>& Bytes() const { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
};

// The counterpart of Writer over a borrowed stream, which the caller keeps alive. It reads
// straight from the stream, so a failed load leaves the position where reading stopped.
class Reader {
public:
    explicit Reader(IStream* stream) : m_stream(stream) {}
    template <class T> bool Get(T& value) { return Raw(&value, sizeof value); }
    bool GetText(std::string& text, uint32_t limit) {
        uint32_t size = 0;
        // The limit is tested before the resize, so a damaged length cannot cause a huge
        // allocation.
        if (!Get(size) || size > limit) return false;
        text.resize(size);
        return size == 0 || Raw(text.data(), size);
    }

private:
    bool Raw(void* buffer, ULONG size) {
        ULONG read = 0;
        // A stream can report success with fewer bytes at its end, so the count is compared as
        // well.
        return SUCCEEDED(m_stream->Read(buffer, size, &read)) && read == size;
    }
    IStream* m_stream;
};

std::string Utf8(BSTR text) {
    if (!text) return {};
    return dalk::WideToUtf8(text);
}

// Band numbers of the raster's bands ("Band_N" names of the host's bands).
HRESULT BandNumbers(IRaster* raster, std::vector<int32_t>& numbers) {
    ComPtr<IRasterBandCollection> bands;
    HRESULT hr = raster->QueryInterface(uuidof<IRasterBandCollection>(), bands.AsVoid());
    if (FAILED(hr)) return E_INVALIDARG;
    LONG count = 0;
    if (FAILED(hr = bands->get_Count(&count))) return hr;
    for (LONG index = 0; index < count; ++index) {
        ComPtr<IRasterBand> band;
        // A null band with a success code must not be returned as success, so it becomes E_FAIL.
        if (FAILED(hr = bands->Item(index, band.GetAddressOf())) || !band) return FAILED(hr) ? hr : E_FAIL;
        BString name;
        if (FAILED(hr = band->get_Name(name.GetAddress()))) return hr;
        const std::string text = Utf8(name.Get());
        int32_t number = 0;
        if (text.rfind("Band_", 0) != 0) return E_INVALIDARG;
        const char* first = text.data() + 5;
        const char* last = text.data() + text.size();
        // All the text after the prefix has to be a number from 1 up: "Band_12" gives 12, while
        // "Band_", "Band_3x" and "Band_0" are refused.
        auto [end, ec] = std::from_chars(first, last, number);
        if (ec != std::errc() || end != last || number < 1) return E_INVALIDARG;
        numbers.push_back(number);
    }
    // A raster without bands cannot be described, which matches LoadRaster refusing a band count
    // of 0.
    return numbers.empty() ? E_INVALIDARG : S_OK;
}

HRESULT NoDataOf(IRasterProps* props, RasterDescription& d) {
    dalk::VariantHolder value;
    HRESULT hr = props->get_NoDataValue(&value);
    if (FAILED(hr)) return hr;
    if (value.vt == VT_EMPTY || value.vt == VT_NULL) return S_OK;
    if (value.vt & VT_ARRAY) {
        SAFEARRAY* array = (value.vt & VT_BYREF) ? *static_cast<SAFEARRAY**>(value.byref) : value.parray;
        if (!array || array->cDims != 1) return E_INVALIDARG;
        VARTYPE vt = VT_EMPTY;
        SafeArrayGetVartype(array, &vt);
        // SafeArrayGetElement writes the element straight into a double below, so other element
        // types are turned down.
        if (vt != VT_R8) return E_INVALIDARG;
        for (ULONG i = 0; i < array->rgsabound[0].cElements; ++i) {
            // The array's lower bound need not be 0, so it is added to the running count.
            const LONG index = static_cast<LONG>(i) + array->rgsabound[0].lLbound;
            double element = 0;
            if (FAILED(hr = SafeArrayGetElement(array, &index, &element))) return hr;
            d.noData.push_back(element);
        }
        d.noDataKind = kNoDataPerBand;
        return S_OK;
    }
    dalk::VariantHolder asDouble;
    // A scalar of another numeric type is stored as a double, so the loaded raster receives VT_R8
    // whatever the type was here.
    if (FAILED(hr = VariantChangeType(&asDouble, &value, 0, VT_R8))) return hr;
    d.noData.push_back(asDouble.dblVal);
    d.noDataKind = kNoDataScalar;
    return S_OK;
}

// Fills d step by step and stops at the first failure, so after a failed call d is incomplete and
// must be dropped.
HRESULT Describe(IRaster* raster, RasterDescription& d) {
    ComPtr<IRaster2> raster2;
    ComPtr<IRasterProps> props;
    if (FAILED(raster->QueryInterface(uuidof<IRaster2>(), raster2.AsVoid())) ||
        FAILED(raster->QueryInterface(uuidof<IRasterProps>(), props.AsVoid())))
        return E_INVALIDARG;
    ComPtr<IRasterDataset> dataset;
    if (FAILED(raster2->get_RasterDataset(dataset.GetAddressOf())) || !dataset) return E_INVALIDARG;
    BString path;
    HRESULT hr = dataset->get_CompleteName(path.GetAddress());
    if (FAILED(hr)) return hr;
    d.path = Utf8(path.Get());
    // The name is what LoadRaster opens or looks up, so a dataset without one cannot be saved.
    if (d.path.empty()) return E_INVALIDARG;
    ComPtr<IDataset> asDataset;
    ComPtr<IWorkspace> workspace;
    if (FAILED(dataset->QueryInterface(uuidof<IDataset>(), asDataset.AsVoid())) ||
        FAILED(asDataset->get_Workspace(workspace.GetAddressOf())) || !workspace)
        return E_INVALIDARG;
    d.storage = GEOUTIL_IsInMemoryWorkspace(workspace.Get()) ? kStoredInMemory : kStoredFile;
    if (FAILED(hr = BandNumbers(raster, d.bands))) return hr;
    LONG width = 0, height = 0;
    rstPixelType type = PT_UNKNOWN;
    if (FAILED(hr = props->get_Width(&width)) || FAILED(hr = props->get_Height(&height)) ||
        FAILED(hr = props->get_PixelType(&type)))
        return hr;
    d.width = width;
    d.height = height;
    d.pixelType = static_cast<int32_t>(type);
    ComPtr<IEnvelope> extent;
    if (FAILED(hr = props->get_Extent(extent.GetAddressOf())) || !extent) return FAILED(hr) ? hr : E_FAIL;
    if (FAILED(hr = extent->QueryCoords(&d.xMin, &d.yMin, &d.xMax, &d.yMax))) return hr;
    if (FAILED(hr = NoDataOf(props.Get(), d))) return hr;
    // The stored dataset's own system is reopened with the file; another one travels as text.
    ComPtr<ISpatialReference> viewSr, storedSr;
    props->get_SpatialReference(viewSr.GetAddressOf());
    // A default raster of the dataset shows the system the stored data came with. If it cannot be
    // made, storedSr stays null, and a view that has a system gets it written as text.
    ComPtr<IRaster> whole;
    ComPtr<IRasterProps> wholeProps;
    if (SUCCEEDED(dataset->CreateDefaultRaster(whole.GetAddressOf())) && whole &&
        SUCCEEDED(whole->QueryInterface(uuidof<IRasterProps>(), wholeProps.AsVoid())))
        wholeProps->get_SpatialReference(storedSr.GetAddressOf());
    // Compares the objects, not their contents: an equal system held in another object is written
    // as text. Two null pointers count as the dataset's own.
    d.ownSpatialReference = viewSr.Get() == storedSr.Get() ? 1 : 0;
    if (!d.ownSpatialReference && viewSr) {
        BString wkt;
        if (FAILED(hr = viewSr->ExportToWkt(wkt.GetAddress()))) return hr;
        d.wkt = Utf8(wkt.Get());
    }
    return S_OK;
}

// The stored dataset opened again on a GDAL handle of this core's own; the layout is the
// one the host read when it first opened the file.
HRESULT ReopenFile(const std::string& path, dalk::host::CorePtr& fresh) {
    using namespace dalk::host;
    CorePtr stored;
    HRESULT hr = OpenCore(path, false, stored);
    if (FAILED(hr)) return hr;
    // In-memory datasets have no file to open again; LoadRaster finds those by name.
    if (!stored || stored->inMemory) return E_INVALIDARG;
    // A slice of a variable is shared: its reads take one array read each, and the
    // multidimensional drivers serialise reads of one file anyway.
    if (stored->md) {
        fresh = stored;
        return S_OK;
    }
    fresh = std::make_shared<DatasetCore>();
    // The driver that read the file first is the one that opens it again: no probing.
    std::string driverName;
    if (stored->gdal && stored->gdal->GetDriver()) driverName = stored->gdal->GetDriver()->GetDescription();
    // GDAL expects a null-terminated list of driver names. Without a known driver, a null list is
    // passed below and GDAL tries its registered drivers.
    const char* allowed[] = {driverName.c_str(), nullptr};
    GDALDataset* handle = GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY,
                                            driverName.empty() ? nullptr : allowed);
    if (!handle) return E_FAIL;
    // Ownership passes to `fresh` at once, so the early return below does not leak the handle.
    fresh->gdal.reset(handle);
    if (handle->GetRasterXSize() != stored->width || handle->GetRasterYSize() != stored->height ||
        handle->GetRasterCount() != stored->BandCount())
        return E_FAIL;  // the file changed under us
    fresh->path = path;
    fresh->readOnly = true;
    // The layout is copied from the first core, which holds only because size and band count were
    // just found equal.
    fresh->width = stored->width;
    fresh->height = stored->height;
    std::memcpy(fresh->geoTransform, stored->geoTransform, sizeof fresh->geoTransform);
    fresh->bandTypes = stored->bandTypes;
    fresh->bandNoData = stored->bandNoData;
    fresh->blockWidth = stored->blockWidth;
    fresh->blockHeight = stored->blockHeight;
    // The system the host parsed at the first open, copied: parsing it from the file again
    // costs more than the block read this handle is for.
    {
        static std::mutex cloning;  // the stored object is shared by other threads' rasters
        // The mutex is static, so one clone runs at a time across all calls, whichever file they
        // reopen.
        std::lock_guard<std::mutex> lock(cloning);
        fresh->spatialReference = WrapOgr(OgrOf(stored->spatialReference.Get()));
    }
    // Such a handle serves a few reads and is closed; caching its blocks would only churn.
    fresh->uncachedReads = handle->GetDriver() && EQUAL(handle->GetDriver()->GetDescription(), "GTiff");
    return S_OK;
}

HRESULT ApplyView(IRaster* raster, const RasterDescription& d) {
    ComPtr<IRasterBandCollection> bands;
    ComPtr<IRasterProps> props;
    HRESULT hr = raster->QueryInterface(uuidof<IRasterBandCollection>(), bands.AsVoid());
    if (FAILED(hr)) return hr;
    if (FAILED(hr = raster->QueryInterface(uuidof<IRasterProps>(), props.AsVoid()))) return hr;
    LONG count = 0;
    if (FAILED(hr = bands->get_Count(&count))) return hr;
    // The bands are fetched before Clear() empties the collection, and these references keep them
    // alive. Order and repeats survive: a list of 3, 1, 1 gives a raster of three bands.
    std::vector<ComPtr<IRasterBand>> chosen;
    for (int32_t number : d.bands) {
        if (number < 1 || number > count) return E_INVALIDARG;
        ComPtr<IRasterBand> band;
        // Band numbers count from 1, while Item counts from 0.
        if (FAILED(hr = bands->Item(number - 1, band.GetAddressOf()))) return hr;
        chosen.push_back(band);
    }
    if (FAILED(hr = bands->Clear())) return hr;
    for (const auto& band : chosen)
        if (FAILED(hr = bands->AppendBand(band.Get()))) return hr;
    if (!d.ownSpatialReference) {
        ComPtr<ISpatialReference> sr = d.wkt.empty() ? dalk::host::CreateUnknownSpatialReference()
                                                     : dalk::host::CreateSpatialReferenceFromText(d.wkt);
        if (!sr) return E_FAIL;
        if (FAILED(hr = props->put_SpatialReference(sr.Get()))) return hr;
    }
    auto extent = dalk::host::CreateEnvelope(d.xMin, d.yMin, d.xMax, d.yMax);
    if (!extent) return E_OUTOFMEMORY;
    // Extent, width and height are put together because they define the cell size between them: an
    // extent 100 units wide over 50 columns means cells 2 units wide.
    if (FAILED(hr = props->put_Extent(extent.Get())) || FAILED(hr = props->put_Width(d.width)) ||
        FAILED(hr = props->put_Height(d.height)) ||
        FAILED(hr = props->put_PixelType(static_cast<rstPixelType>(d.pixelType))))
        return hr;
    // With kNoDataNone neither branch fills the holder, and it is still passed on below, as the
    // counterpart of the empty value NoDataOf read.
    dalk::VariantHolder noData;
    if (d.noDataKind == kNoDataScalar) {
        noData.vt = VT_R8;
        // LoadRaster has checked that a scalar comes with exactly one value, so element 0 exists.
        noData.dblVal = d.noData[0];
    } else if (d.noDataKind == kNoDataPerBand) {
        SAFEARRAY* array = SafeArrayCreateVector(VT_R8, 0, static_cast<ULONG>(d.noData.size()));
        if (!array) return E_OUTOFMEMORY;
        // The holder takes the array before the loop fills it, so the early return inside the loop
        // has nothing to destroy by hand.
        noData.vt = VT_ARRAY | VT_R8;
        noData.parray = array;
        for (LONG index = 0; index < static_cast<LONG>(d.noData.size()); ++index)
            if (FAILED(hr = SafeArrayPutElement(array, &index, &d.noData[size_t(index)]))) return hr;
    }
    return props->put_NoDataValue(noData);
}

}  // namespace

// Runs the full Describe and drops the result, so it costs as much as describing for a save. It
// neither flushes nor writes, so SaveRaster can still fail after a true.
bool CanSaveRaster(IRaster* raster) {
    if (!raster) return false;
    try {
        RasterDescription d;
        return SUCCEEDED(Describe(raster, d));
    } catch (...) {
        return false;
    }
}

// The two unnamed parameters have no effect on what is written.
HRESULT SaveRaster(IStream* stream, IRaster* raster, bool, LONG) {
    if (!stream || !raster) return E_POINTER;
    try {
        RasterDescription d;
        HRESULT hr = Describe(raster, d);
        if (FAILED(hr)) return hr;
        // Cells written through this process may still sit in the handle's cache; a reopen
        // reads the file, so they go to the file first.
        if (d.storage == kStoredFile) {
            if (dalk::host::CorePtr core = dalk::host::CoreOf(raster); core && core->gdal) {
                // The flush runs under the core's io lock, which is released at the end of this
                // block, before the stream is written.
                std::lock_guard<std::mutex> io(core->io);
                if (FAILED(hr = dalk::host::FlushCore(*core))) return hr;
            }
        }
        // The fixed fields take 67 bytes. A 10-byte path, 3 bands, a scalar NoData and the
        // dataset's own system add 10 + 12 + 8, so that record is 97 bytes long.
        Writer w;
        w.Put(kRasterMark);
        w.Put(d.storage);
        w.PutText(d.path);
        // Counts are cast to uint32_t because the width of size_t depends on the platform and the
        // reader expects four bytes.
        w.Put(static_cast<uint32_t>(d.bands.size()));
        for (int32_t number : d.bands) w.Put(number);
        w.Put(d.width);
        w.Put(d.height);
        w.Put(d.xMin);
        w.Put(d.yMin);
        w.Put(d.xMax);
        w.Put(d.yMax);
        w.Put(d.pixelType);
        w.Put(d.noDataKind);
        w.Put(static_cast<uint32_t>(d.noData.size()));
        for (double value : d.noData) w.Put(value);
        w.Put(d.ownSpatialReference);
        w.PutText(d.wkt);
        ULONG written = 0;
        hr = stream->Write(w.Bytes().data(), static_cast<ULONG>(w.Bytes().size()), &written);
        if (FAILED(hr)) return hr;
        // A stream may accept only part of the bytes and still report success; a record cut short
        // could not be loaded, so this is a failure.
        return written == w.Bytes().size() ? S_OK : E_FAIL;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT LoadRaster(IStream* stream, IRaster** raster) {
    if (!stream || !raster) return E_POINTER;
    *raster = nullptr;
    try {
        // Limits of 1048576 bytes for a text and 65536 entries for a list, tested before the
        // memory for them is requested.
        constexpr uint32_t kTextLimit = 1u << 20;
        constexpr uint32_t kCountLimit = 1u << 16;
        Reader r(stream);
        RasterDescription d;
        uint32_t mark = 0, bandCount = 0, noDataCount = 0;
        // The mark is tested before anything else is read, so a stream holding something different
        // is refused after four bytes.
        if (!r.Get(mark) || mark != kRasterMark || !r.Get(d.storage) || !r.GetText(d.path, kTextLimit) ||
            !r.Get(bandCount) || bandCount == 0 || bandCount > kCountLimit)
            return E_INVALIDARG;
        d.bands.resize(bandCount);
        for (int32_t& number : d.bands)
            if (!r.Get(number)) return E_INVALIDARG;
        // The terms are evaluated from left to right, so their order is the order of the fields in
        // the stream and must match SaveRaster.
        if (!r.Get(d.width) || !r.Get(d.height) || !r.Get(d.xMin) || !r.Get(d.yMin) || !r.Get(d.xMax) ||
            !r.Get(d.yMax) || !r.Get(d.pixelType) || !r.Get(d.noDataKind) || !r.Get(noDataCount) ||
            noDataCount > kCountLimit)
            return E_INVALIDARG;
        d.noData.resize(noDataCount);
        for (double& value : d.noData)
            if (!r.Get(value)) return E_INVALIDARG;
        if (!r.Get(d.ownSpatialReference) || !r.GetText(d.wkt, kTextLimit)) return E_INVALIDARG;
        // ApplyView reads element 0 for a scalar without checking, so the count has to be exactly
        // 1 here.
        if ((d.noDataKind == kNoDataScalar && noDataCount != 1) || d.noDataKind > kNoDataPerBand)
            return E_INVALIDARG;

        // The record has been read in full by now, so a malformed one is refused with E_INVALIDARG
        // before a dataset is opened.
        dalk::host::CorePtr core;
        HRESULT hr = S_OK;
        if (d.storage == kStoredFile) {
            hr = ReopenFile(d.path, core);
        } else if (d.storage == kStoredInMemory) {
            core = dalk::host::FindMemCore(d.path);
            // The record is well formed but its dataset is not there, which is reported as E_FAIL.
            if (!core) hr = E_FAIL;
        } else {
            hr = E_INVALIDARG;
        }
        if (FAILED(hr)) return hr;
        ComPtr<IRaster> made = dalk::host::MakeRasterObject(core);
        if (!made) return E_OUTOFMEMORY;
        // The caller's pointer is set only after the whole view is applied; on a failure `made`
        // releases the raster and *raster stays null.
        if (FAILED(hr = ApplyView(made.Get(), d))) return hr;
        *raster = made.Detach();
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}
