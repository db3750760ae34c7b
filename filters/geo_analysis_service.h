// GeoAnalysisService: a stateless COM facade, one instance per thread, through which other
// components of the host reach services of the utility library, the raster core and the
// library's own statistics-and-table builder for function raster datasets. Each method
// checks its out-pointers where it must and forwards; nothing is kept between calls, and no
// exception of a callee leaves a method (E_FAIL, or E_OUTOFMEMORY for memory).
#pragma once

#include "platform/com/unknown.h"
#include "platform/host/function/function_raster.h"
#include "platform/host/host.h"
#include "server/unknown.h"

// The order of the declarations fixes the vtable layout that compiled callers rely on. Inserting,
// removing or reordering a method, or changing its parameters, breaks them even though the
// interface id still matches.
DALK_INTERFACE_(IGeoAnalysisService, IUnknown, "{E33985B1-808E-4B60-8706-94CC6504A704}") {
    virtual HRESULT CreateSimpleUniqueToken(const wchar_t* prefix, const wchar_t* suffix, BSTR* token) = 0;
    virtual HRESULT GetRaster(IGeoDataset* geoDataset, IRaster** raster) = 0;
    virtual HRESULT ProjectExtent(IEnvelope* extent, ISpatialReference* sr, IEnvelope** projected) = 0;
    // An exception from the statistics code, such as one for an unknown pixel type, reaches the
    // caller as E_FAIL.
    virtual HRESULT CreateFunctionRasterDatasetStatsAndVAT(IFunctionRasterDataset* dataset, LONG taskCount,
                                                           ITrackCancel* tracker, IFunctionRasterDataset** out) = 0;
    virtual HRESULT MatchSettingsToRasterProps(IGeoDataset* geoDataset, IRasterAnalysisEnvironment* environment) = 0;
    // Any nonzero flag counts as true, so a caller may pass 1 as well as VARIANT_TRUE.
    virtual HRESULT MatchRasterPropsToSettings(IRaster* raster, IRasterAnalysisEnvironment* environment,
                                               VARIANT_BOOL flag) = 0;
    virtual HRESULT CreateTempAnalysisOutput(IRasterAnalysisEnvironment* environment, IRasterWorkspace** workspace,
                                             BSTR* name) = 0;
    // noData must be an initialised variant, because it is read first and then cleared and
    // replaced. A null noData or type gives E_FAIL.
    virtual HRESULT GetPixelTypeFromMinMax2(double minimum, double maximum, SHORT integerFlag, VARIANT* noData,
                                            SHORT flags, rstPixelType* type) = 0;
    // noData is only read, yet it may not be null: the call then returns E_POINTER. To pass no
    // value, hand in an initialised empty variant. Both flags treat any nonzero value as true.
    virtual HRESULT CreateRasterDataset(IWorkspace* workspace, const wchar_t* name, LONG bandCount, rstPixelType type,
                                        VARIANT* noData, LONG reserved1, LONG reserved2,
                                        IRasterAnalysisEnvironment* environment, IRasterDataset** dataset,
                                        VARIANT_BOOL flag1, VARIANT_BOOL flag2) = 0;
    virtual HRESULT QueryMinMax(rstPixelType type, double* minimum, double* maximum) = 0;
    virtual HRESULT MakeNoData(double value, rstPixelType type, VARIANT* noData) = 0;
    // values must point to at least count variants, and count must be 1 or more, otherwise the
    // call returns E_FAIL. The elements stay the caller's property. A value that has no double
    // form gives E_INVALIDARG. The flag is ignored.
    virtual HRESULT MakeNoDataArray(const VARIANT* values, LONG count, SHORT flag, VARIANT* noData) = 0;
    // noData is the packed value to read from and element receives the result; a null for either
    // gives E_FAIL before the index is looked at.
    virtual HRESULT GetNoDataElement(const VARIANT* noData, LONG index, VARIANT* element) = 0;
    virtual HRESULT ConvertXMLStringToPixelType(const wchar_t* text, rstPixelType* type) = 0;
    // On success text holds a new BSTR that the caller must free. On failure it holds null,
    // provided text itself was not null.
    virtual HRESULT ConvertPixelTypeToXMLString(rstPixelType type, BSTR* text) = 0;
    // Both rows and columns are required, and a null for either gives E_POINTER. square must be
    // exactly VARIANT_TRUE to take effect.
    virtual HRESULT GetDefaultPBSizeGPU(IRawBlocks* blocks, uint64_t bytes, double fraction, LONG layers, LONG* rows,
                                        LONG* columns, VARIANT_BOOL square) = 0;
};

namespace dalk {

// Unknown supplies the object's own identity and IGeoAnalysisService the callable methods. Both
// bases lead to IUnknown-style calls, so a new interface needs a base here and a matching branch
// in NonDelegatingQueryInterface.
class GeoAnalysisService final : public Unknown, public IGeoAnalysisService {
public:
    // A null outer makes a standalone object. A non-null one is the controlling object of a COM
    // aggregate and is passed straight to Unknown.
    explicit GeoAnalysisService(IUnknown* outer = nullptr) : Unknown(outer) {}

    // IGeoAnalysisService brings its own pure IUnknown methods, which this class has to implement.
    // What the object itself answers is decided separately, in NonDelegatingQueryInterface.
    DALK_DELEGATING_UNKNOWN()
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    const wchar_t* GetClassName() override { return L"GeoAnalysisService"; }
    HRESULT GetClassID(CLSID* clsid) override;
    // The quotation marks are part of the returned text here and in GetHelpFileName, but not in
    // GetClassName. Code that compares or looks up these strings has to allow for them.
    const wchar_t* GetErrorSourceProgID() override { return L"\"dalkOstrelin.GeoAnalysisService\""; }
    const wchar_t* GetHelpFileName() override { return L"\"Mirrowen_WT.hlp\""; }

    HRESULT CreateSimpleUniqueToken(const wchar_t* prefix, const wchar_t* suffix, BSTR* token) override;
    HRESULT GetRaster(IGeoDataset* geoDataset, IRaster** raster) override;
    HRESULT ProjectExtent(IEnvelope* extent, ISpatialReference* sr, IEnvelope** projected) override;
    HRESULT CreateFunctionRasterDatasetStatsAndVAT(IFunctionRasterDataset* dataset, LONG taskCount,
                                                   ITrackCancel* tracker, IFunctionRasterDataset** out) override;
    HRESULT MatchSettingsToRasterProps(IGeoDataset* geoDataset, IRasterAnalysisEnvironment* environment) override;
    HRESULT MatchRasterPropsToSettings(IRaster* raster, IRasterAnalysisEnvironment* environment,
                                       VARIANT_BOOL flag) override;
    HRESULT CreateTempAnalysisOutput(IRasterAnalysisEnvironment* environment, IRasterWorkspace** workspace,
                                     BSTR* name) override;
    HRESULT GetPixelTypeFromMinMax2(double minimum, double maximum, SHORT integerFlag, VARIANT* noData, SHORT flags,
                                    rstPixelType* type) override;
    HRESULT CreateRasterDataset(IWorkspace* workspace, const wchar_t* name, LONG bandCount, rstPixelType type,
                                VARIANT* noData, LONG reserved1, LONG reserved2,
                                IRasterAnalysisEnvironment* environment, IRasterDataset** dataset, VARIANT_BOOL flag1,
                                VARIANT_BOOL flag2) override;
    HRESULT QueryMinMax(rstPixelType type, double* minimum, double* maximum) override;
    HRESULT MakeNoData(double value, rstPixelType type, VARIANT* noData) override;
    HRESULT MakeNoDataArray(const VARIANT* values, LONG count, SHORT flag, VARIANT* noData) override;
    HRESULT GetNoDataElement(const VARIANT* noData, LONG index, VARIANT* element) override;
    HRESULT ConvertXMLStringToPixelType(const wchar_t* text, rstPixelType* type) override;
    HRESULT ConvertPixelTypeToXMLString(rstPixelType type, BSTR* text) override;
    HRESULT GetDefaultPBSizeGPU(IRawBlocks* blocks, uint64_t bytes, double fraction, LONG layers, LONG* rows,
                                LONG* columns, VARIANT_BOOL square) override;
};

}  // namespace dalk
