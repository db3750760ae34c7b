// RasterConvertHelper: the creatable COM class that outside clients use to turn one to three
// geodatasets, or an array of them, into rasters under an analysis environment, optionally
// written in a named format. It validates the inputs, builds the utility library's
// conversion operation and saves the library's own composite rasters through
// IRasterSub::SaveToOutput. Nothing inside the library creates it.
#pragma once

#include "platform/com/unknown.h"
#include "platform/host/host.h"
#include "server/unknown.h"

struct IArray;

DALK_INTERFACE_(IRasterConvertHelper, IUnknown, "{DEBD3029-7F6F-11D4-B278-00508BCDC779}") {
    virtual HRESULT ConvertOne(IGeoDataset* input, BSTR format, IRasterAnalysisEnvironment* environment,
                               IRaster** raster) = 0;                                              // 3
    virtual HRESULT ConvertTwo(IGeoDataset* input1, IGeoDataset* input2, BSTR format,
                               IRasterAnalysisEnvironment* environment, IRaster** raster1, IRaster** raster2) = 0;  // 4
    virtual HRESULT ConvertThree(IGeoDataset* input1, IGeoDataset* input2, IGeoDataset* input3, BSTR format,
                                 IRasterAnalysisEnvironment* environment, IRaster** raster1, IRaster** raster2,
                                 IRaster** raster3) = 0;                                           // 5
    virtual HRESULT ConvertOneDefault(IGeoDataset* input, LONG option, IRasterAnalysisEnvironment* environment,
                                      IRaster** raster) = 0;                                       // 6
};

DALK_INTERFACE_(IRasterConvertHelperPrivate, IUnknown, "{99CDBD83-D56F-11D5-B28A-00508BCDC779}") {
    virtual HRESULT ConvertArrayToFormat(IArray* inputs, BSTR format, IRasterAnalysisEnvironment* environment,
                                         IArray** rasters) = 0;                                    // 3
    // S_FALSE when some element could not be converted (its place holds null).
    virtual HRESULT ConvertArray(IArray* inputs, LONG option, IRasterAnalysisEnvironment* environment,
                                 IArray** rasters) = 0;                                            // 4
};

namespace dalk {

class RasterConvertHelper final : public Unknown, public IRasterConvertHelper, public IRasterConvertHelperPrivate {
public:
    explicit RasterConvertHelper(IUnknown* outer = nullptr) : Unknown(outer) {}

    DALK_DELEGATING_UNKNOWN()
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    const wchar_t* GetClassName() override { return L"RasterConvertHelper"; }
    HRESULT GetClassID(CLSID* clsid) override;
    const wchar_t* GetErrorSourceProgID() override { return L"\"dalkOstrelin.RasterConvertHelper\""; }
    const wchar_t* GetHelpFileName() override { return L"\"MirrowenUI_WT.hlp\""; }

    HRESULT ConvertOne(IGeoDataset* input, BSTR format, IRasterAnalysisEnvironment* environment,
                       IRaster** raster) override;
    HRESULT ConvertTwo(IGeoDataset* input1, IGeoDataset* input2, BSTR format, IRasterAnalysisEnvironment* environment,
                       IRaster** raster1, IRaster** raster2) override;
    HRESULT ConvertThree(IGeoDataset* input1, IGeoDataset* input2, IGeoDataset* input3, BSTR format,
                         IRasterAnalysisEnvironment* environment, IRaster** raster1, IRaster** raster2,
                         IRaster** raster3) override;
    HRESULT ConvertOneDefault(IGeoDataset* input, LONG option, IRasterAnalysisEnvironment* environment,
                              IRaster** raster) override;
    HRESULT ConvertArrayToFormat(IArray* inputs, BSTR format, IRasterAnalysisEnvironment* environment,
                                 IArray** rasters) override;
    HRESULT ConvertArray(IArray* inputs, LONG option, IRasterAnalysisEnvironment* environment,
                         IArray** rasters) override;
};

}  // namespace dalk
