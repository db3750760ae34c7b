/*
 * Turns a raster's categories or colours into class information, and class information into a
 * remap. The first half resolves the dataset to a file path, reads that file through GDAL into a
 * ClassInfoData and wraps it in an object. The second half works only through the class
 * information interface, so it also accepts objects made elsewhere. It chooses a text or number
 * remap by whether the classes hold values.
 */
#include "platform/pramlet/class_info_util.h"

#include "filters/remap_interfaces.h"
#include "platform/com/utf16.h"
#include "platform/host/raster.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_map.h"

#include <cpl_error.h>
#include <gdal.h>

#include <cmath>
#include <string>

namespace {

using dalk::host::ClassInfoData;

// The path of the raster behind a dataset, band or raster (empty when it has none).
std::string RasterPath(IUnknown* dataset) {
    ComPtr<IRaster> raster;
    ComPtr<IRaster2> raster2;
    ComPtr<IRasterDataset> rasterDataset;
    ComPtr<IDataset> named;
    std::wstring path;
    // The order matters: each step uses the pointer obtained by the one before, and the first
    // failure ends the chain with an empty path.
    if (FAILED(GEOUTIL_GetRaster(dataset, &raster, 0)) || !raster || FAILED(raster.As(raster2)) ||
        FAILED(raster2->get_RasterDataset(&rasterDataset)) || !rasterDataset || FAILED(rasterDataset.As(named)) ||
        FAILED(GEOUTIL_GetDatasetFullPathShort(named.Get(), path)))
        return {};
    return dalk::WideToUtf8(path);
}

// The classes of the first band's category names or colour table.
void ClassesOfFile(const std::string& path, ClassInfoData& data) {
    if (path.empty()) return;
    // Silences GDAL's messages for the open only, since a file it cannot open is an accepted case
    // that leaves the data without classes. The pop must stay paired with this push.
    CPLPushErrorHandler(CPLQuietErrorHandler);
    GDALDatasetH file = GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
    CPLPopErrorHandler();
    if (!file) return;
    // Some drivers read their side-car metadata (category names among it) only once the
    // georeferencing is asked for.
    double transform[6];
    GDALGetGeoTransform(file, transform);
    GDALRasterBandH band = GDALGetRasterCount(file) > 0 ? GDALGetRasterBand(file, 1) : nullptr;
    // The list ends with a null pointer and belongs to GDAL, so it is copied before the file
    // closes. Blank names are skipped while the index still advances: "", "water", "", "forest"
    // gives classes with values 1 and 3. The cap counts the classes kept, not the names visited.
    if (char** names = band ? GDALGetRasterCategoryNames(band) : nullptr) {
        for (int i = 0; names[i] && data.classes.size() < dalk::host::kClassFileMaxClasses; ++i)
            if (names[i][0]) data.classes.push_back({{double(i)}, {}, dalk::Utf8ToWide(names[i])});
    }
    // Also reached when category names exist but are all blank. Each entry's index serves as both
    // value and label.
    if (data.classes.empty() && band) {
        if (GDALColorTableH colours = GDALGetRasterColorTable(band)) {
            const int count = GDALGetColorEntryCount(colours);
            for (int i = 0; i < count && data.classes.size() < dalk::host::kClassFileMaxClasses; ++i)
                data.classes.push_back({{double(i)}, {}, std::to_wstring(i)});
        }
    }
    GDALClose(file);
    // Without classes the kind and the value flag keep their defaults.
    if (!data.classes.empty()) {
        data.kind = ClassInfoData::Kind::Unique;
        data.hasValues = true;
    }
}

}  // namespace

HRESULT GEOUTIL_GetRasterColorizerClassInfo(IUnknown* valueDataset, const std::wstring&, const std::wstring&,
                                            IRasterColorizerClassInfo** info) {
    if (!valueDataset || !info) return E_POINTER;
    *info = nullptr;
    ComPtr<IRaster> raster;
    // This raster serves only to reject a dataset that is none; RasterPath resolves the dataset
    // again for itself.
    HRESULT hr = GEOUTIL_GetRaster(valueDataset, &raster, 0);
    if (FAILED(hr) || !raster) return FAILED(hr) ? hr : E_INVALIDARG;
    // Building the strings and the class list can throw, and no exception may leave through an
    // HRESULT function.
    try {
        ClassInfoData data;
        ClassesOfFile(RasterPath(valueDataset), data);
        ComPtr<IRasterColorizerClassInfo> made = dalk::host::CreateClassInfo(std::move(data));
        if (!made) return E_OUTOFMEMORY;
        *info = made.Detach();
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT ReclassUtil::CreateRemapByRasterColorizerClassInfo(IRasterColorizerClassInfo* info, IRemap** remap) {
    if (!info || !remap) return E_POINTER;
    *remap = nullptr;
    LONG count = 0;
    VARIANT_BOOL hasValues = VARIANT_FALSE;
    HRESULT hr = info->get_ClassCount(&count);
    if (FAILED(hr) || FAILED(hr = info->get_HasValues(&hasValues))) return hr;
    if (count <= 0) return S_FALSE;
    ComPtr<IUniqueValueClassInfo> unique;
    const bool isUnique = SUCCEEDED(info->QueryInterface(uuidof<IUniqueValueClassInfo>(), unique.AsVoid())) && unique;
    if (hasValues != VARIANT_TRUE) {
        ComPtr<IStringRemap> strings;
        if (FAILED(hr = YbCreateInstance(dalk::kClsidStringRemap, nullptr, 23, uuidof<IStringRemap>(), strings.AsVoid())))
            return hr;
        // Targets are class positions counted from 1: texts "a" and "b" map to 1 and 2.
        for (LONG i = 0; i < count; ++i) {
            BString text;
            if (FAILED(hr = info->get_TextValue(i, &text)) || FAILED(hr = strings->AddValue(text.Get(), i + 1))) return hr;
        }
        // The query gives the caller its own reference, which outlives the local pointer.
        return strings->QueryInterface(uuidof<IRemap>(), reinterpret_cast<void**>(remap));
    }
    ComPtr<INumberRemap> numbers;
    if (FAILED(hr = YbCreateInstance(dalk::kClsidNumberRemap, nullptr, 23, uuidof<INumberRemap>(), numbers.AsVoid())))
        return hr;
    for (LONG i = 0; i < count; ++i) {
        LONG values = 0;
        double low = 0, high = 0;
        // The number of values selects the mapping: two or more make a range of the first two, one
        // makes a single value, and fewer are refused. Classes 0 to 10 and 10 to 20 become 1 and
        // 2.
        if (FAILED(hr = info->get_ValueCount(i, &values))) return hr;
        if (values < 1) return E_INVALIDARG;
        if (FAILED(hr = info->get_Value(i, 0, &low))) return hr;
        if (values >= 2) {
            if (FAILED(hr = info->get_Value(i, 1, &high))) return hr;
            hr = numbers->MapRange(low, high, i + 1);
        } else if (isUnique) {
            // A unique value is its own class position.
            const double whole = std::trunc(low);
            // Checked before the cast, which is undefined outside the range of LONG. The negated
            // form also refuses NaN, for which every comparison is false. A value of 7.9 passes
            // and maps to 7.
            if (!(whole >= -2147483648.0 && whole <= 2147483647.0)) return E_INVALIDARG;
            hr = numbers->MapValue(low, static_cast<LONG>(whole));
        } else {
            hr = numbers->MapValue(low, i + 1);
        }
        // Covers all three mappings above; on failure the caller's pointer is still null because
        // it is set only at the end.
        if (FAILED(hr)) return hr;
    }
    return numbers->QueryInterface(uuidof<IRemap>(), reinterpret_cast<void**>(remap));
}
