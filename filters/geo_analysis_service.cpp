// The geo-analysis service: forwarders to the utility library, the raster core and the
// function-raster statistics builder.
#include "filters/geo_analysis_service.h"

#include "parallel/function_raster_save.h"
#include "platform/bexhold/bexhold.h"
#include "platform/com/bstr.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"
#include "platform/host/object.h"
#include "platform/pramlet/geoutil_service.h"
#include "platform/pramlet/pramlet.h"
#include "server/base_array.h"
#include "server/class_factory.h"
#include "server/class_map.h"

#include <utility>

namespace dalk {

// GeoAnalysisService declares no data members of its own, so an instance handed to several callers
// carries nothing from one call to the next. A field added to the class would be shared by them.
DALK_CLASS_FACTORY(kClsidGeoAnalysisService, SingletonClassFactory<GeoAnalysisService>);

namespace {
// Nothing a callee throws leaves a method: memory becomes E_OUTOFMEMORY, the rest E_FAIL.
template <class Fn>
HRESULT Forward(Fn&& body) noexcept { return host::detail::Guard(std::forward<Fn>(body)); }
}  // namespace

HRESULT GeoAnalysisService::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    // The object has two base subobjects. The cast picks the one whose vtable matches
    // IGeoAnalysisService, since the address leaves through an untyped pointer and cannot be
    // adjusted later.
    if (riid == uuidof<IGeoAnalysisService>()) return AnswerInterface(static_cast<IGeoAnalysisService*>(this), ppv);
    return Unknown::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT GeoAnalysisService::GetClassID(CLSID* clsid) { return WriteClassID(clsid, kClsidGeoAnalysisService); }

HRESULT GeoAnalysisService::CreateSimpleUniqueToken(const wchar_t* prefix, const wchar_t* suffix, BSTR* token) {
    return Forward([&] { return GEOUTIL_CreateSimpleUniqueToken(prefix, suffix, token); });
}

HRESULT GeoAnalysisService::GetRaster(IGeoDataset* geoDataset, IRaster** raster) {
    // The third argument is not offered through the interface; callers get it fixed at 0.
    return Forward([&] { return GEOUTIL_GetRaster(geoDataset, raster, 0); });
}

HRESULT GeoAnalysisService::ProjectExtent(IEnvelope* extent, ISpatialReference* sr, IEnvelope** projected) {
    return Forward([&] { return GEOUTIL_ProjectExtent(extent, sr, projected); });
}

HRESULT GeoAnalysisService::CreateFunctionRasterDatasetStatsAndVAT(IFunctionRasterDataset* dataset, LONG taskCount,
                                                                   ITrackCancel* tracker,
                                                                   IFunctionRasterDataset** out) {
    // The statistics factories throw for pixel types they do not know.
    return Forward([&] { return Vu::CreateFunctionRasterDatasetStatsAndVAT(dataset, taskCount, tracker, out); });
}

HRESULT GeoAnalysisService::MatchSettingsToRasterProps(IGeoDataset* geoDataset,
                                                       IRasterAnalysisEnvironment* environment) {
    return Forward([&] { return GEOUTIL_MatchSettingsToRasterProps(geoDataset, environment); });
}

HRESULT GeoAnalysisService::MatchRasterPropsToSettings(IRaster* raster, IRasterAnalysisEnvironment* environment,
                                                       VARIANT_BOOL flag) {
    // VARIANT_TRUE is -1, so the flag is tested against zero: 1 and -1 both arrive as true.
    return Forward([&] { return GEOUTIL_MatchRasterPropsToSettings(raster, environment, flag != 0); });
}

HRESULT GeoAnalysisService::CreateTempAnalysisOutput(IRasterAnalysisEnvironment* environment,
                                                     IRasterWorkspace** workspace, BSTR* name) {
    return Forward([&] { return GEOUTIL_CreateTempAnalysisOutput(environment, workspace, name); });
}

// noData is input and output. The utility function works on a deep copy, which replaces the
// caller's value only after the call has returned, so a failed copy or an exception leaves both
// noData and type as they were.
HRESULT GeoAnalysisService::GetPixelTypeFromMinMax2(double minimum, double maximum, SHORT integerFlag,
                                                    VARIANT* noData, SHORT flags, rstPixelType* type) {
    if (!noData || !type) return E_FAIL;
    return Forward([&]() -> HRESULT {
        VARIANT copy;
        // VariantCopy clears its destination first, so an uninitialised vt could make it release a
        // garbage pointer.
        VariantInit(&copy);
        HRESULT hr = VariantCopy(&copy, noData);
        if (FAILED(hr)) return hr;
        *type = GEOUTIL_GetPixelTypeFromMinMax2(minimum, maximum, integerFlag, &copy, flags);
        // The old contents are released before the bitwise assignment overwrites them, otherwise a
        // string or array held there would leak. After that assignment copy must not be cleared,
        // because both variants refer to the same contents.
        VariantClear(noData);
        *noData = copy;  // the copy's contents move to the caller
        return S_OK;
    });
}

HRESULT GeoAnalysisService::CreateRasterDataset(IWorkspace* workspace, const wchar_t* name, LONG bandCount,
                                                rstPixelType type, VARIANT* noData, LONG reserved1, LONG reserved2,
                                                IRasterAnalysisEnvironment* environment, IRasterDataset** dataset,
                                                VARIANT_BOOL flag1, VARIANT_BOOL flag2) {
    // The variant is passed on by value, so the pointer is dereferenced below and has to be tested
    // first.
    if (!noData) return E_POINTER;
    return Forward([&] {
        return GEOUTIL_CreateRasterDataset(workspace, name, bandCount, type, *noData, reserved1, reserved2,
                                           environment, dataset, flag1 != 0, flag2 != 0);
    });
}

HRESULT GeoAnalysisService::QueryMinMax(rstPixelType type, double* minimum, double* maximum) {
    // The leading :: is essential. The member has the same name and parameters, so an unqualified
    // call would find the member and recurse without end.
    return Forward([&] { return ::QueryMinMax(type, minimum, maximum); });
}

HRESULT GeoAnalysisService::MakeNoData(double value, rstPixelType type, VARIANT* noData) {
    if (!noData) return E_FAIL;
    // Qualified for the same reason: the member would otherwise call itself.
    return Forward([&] { return ::MakeNoData(value, type, noData); });
}

// Packs the values into one array of doubles and builds the no-data value from that. Three values
// 1, 2.5 and -9999 become a VT_ARRAY | VT_R8 variant with those numbers at indices 0 to 2. The
// unnamed SHORT has no effect on the result.
HRESULT GeoAnalysisService::MakeNoDataArray(const VARIANT* values, LONG count, SHORT, VARIANT* noData) {
    if (!values || !noData || count < 1) return E_FAIL;
    return Forward([&]() -> HRESULT {
        // A bitwise copy: the elements still belong to the caller and are not cleared.
        BaseArray<VARIANT> copy;
        for (LONG i = 0; i < count; ++i)
            if (!copy.Add(values[i])) return E_OUTOFMEMORY;
        // The lower bound is 0, so cells[i] below is the element with index i.
        SAFEARRAY* array = SafeArrayCreateVector(VT_R8, 0, static_cast<ULONG>(count));
        if (!array) return E_OUTOFMEMORY;
        VARIANT packed;
        VariantInit(&packed);
        // From here packed owns the array, and the single VariantClear at the end destroys it on
        // success and on failure.
        packed.vt = VT_ARRAY | VT_R8;
        packed.parray = array;
        double* cells = nullptr;
        // Access locks the array. It has to be unlocked before VariantClear, because a locked
        // array cannot be destroyed.
        HRESULT hr = SafeArrayAccessData(array, reinterpret_cast<void**>(&cells));
        if (SUCCEEDED(hr)) {
            // A value that cannot be read as a double does not end the loop, so the unlock below
            // is still reached. Later successes do not reset hr, so one bad element is enough to
            // fail the call.
            for (int32_t i = 0; i < copy.Count(); ++i)
                if (!GEOUTIL_GetVariantDouble(copy.Data()[i], &cells[i])) hr = E_INVALIDARG;
            SafeArrayUnaccessData(array);
        }
        if (SUCCEEDED(hr)) hr = ::MakeNoData(packed, PT_DOUBLE, noData);
        VariantClear(&packed);
        return hr;
    });
}

HRESULT GeoAnalysisService::GetNoDataElement(const VARIANT* noData, LONG index, VARIANT* element) {
    if (!noData || !element) return E_FAIL;
    return Forward([&] { return ::GetNoDataElement(*noData, index, element); });
}

HRESULT GeoAnalysisService::ConvertXMLStringToPixelType(const wchar_t* text, rstPixelType* type) {
    if (!type) return E_FAIL;
    return Forward([&] { return ::ConvertXMLStringToPixelType(text, type); });
}

// text is set to null before the conversion, so after a failure the caller finds null there and
// not a stale pointer. A string already held in it is not freed.
HRESULT GeoAnalysisService::ConvertPixelTypeToXMLString(rstPixelType type, BSTR* text) {
    if (!text) return E_FAIL;
    *text = nullptr;
    return Forward([&]() -> HRESULT {
        std::wstring name;
        HRESULT hr = ::ConvertPixelTypeToXMLString(type, name);
        if (FAILED(hr)) return hr;
        *text = SysAllocStringLen(name.data(), static_cast<UINT>(name.size()));
        // An empty name still gives a non-null BSTR of length zero, so null here means that the
        // allocation failed. The caller frees the string with SysFreeString.
        return *text ? S_OK : E_OUTOFMEMORY;
    });
}

HRESULT GeoAnalysisService::GetDefaultPBSizeGPU(IRawBlocks* blocks, uint64_t bytes, double fraction, LONG layers,
                                                LONG* rows, LONG* columns, VARIANT_BOOL square) {
    if (!rows || !columns) return E_POINTER;
    return Forward([&] {
        // Only the exact value VARIANT_TRUE (-1) counts as true here; a 1 is passed on as false,
        // unlike the flags tested against zero above. The nullptr fills a parameter that the
        // interface does not expose.
        return GEOUTIL_GetDefaultPBSizeGPU(blocks, bytes, fraction, layers, nullptr, rows, columns,
                                           square == VARIANT_TRUE);
    });
}

}  // namespace dalk
