// VUSymbolUtil prepares the outputs of map-algebra work: it picks output names (from the
// caller's list or a temporary "t_t….tif", "y_y….shp" or INFO name), checks for an existing
// output and removes it only as the overwrite settings allow (asking when they say so),
// enters the output into the thread's symbol table, builds the symbol object that stands
// for it and, on request, an analysis band bound to it. The callback manager uses it to
// create the raster dataset of an output when the legacy engine starts writing it, and to
// open the feature class or raster of a symbol. One ordinary COM object per request.
//
// Safety: a dataset path of 243 characters or more is refused with message 10424 before
// anything is entered or removed (such a path could not be written).
#pragma once

#include "engine/vu_symbol_table_interfaces.h"
#include "server/unknown.h"

#include <string>

// The overwrite settings of the caller's analysis settings object: the switch (0xFFFF:
// existing outputs are never removed) and the mode (2 ask, 3 keep, others remove).
DALK_INTERFACE_(IVUOverwriteSettings, IUnknown, "{5AA98A9D-7F47-4D69-AD97-0FE4893F5DEE}") {
    virtual HRESULT get_KeepExistingOutputs(SHORT* keep) = 0;       // 3
    virtual HRESULT get_OverwriteMode(LONG* mode) = 0;              // 4
};

DALK_INTERFACE_(IVUSymbolUtil, IUnknown, "{8763ED0A-6C07-4DBE-B04F-5431E8C2E956}") {
    virtual HRESULT CheckOutputName(IWorkspace* workspace, BSTR name, LONG kind, LONG pixelType, VARIANT value,
                                    IUnknown* settings, IUnknown* options, IUnknown** symbol, IUnknown** band) = 0;
    virtual HRESULT CreateTempRasterName(IUnknown* names, LONG index, LONG pixelType, VARIANT value,
                                         IUnknown* settings, IUnknown* options, IUnknown** symbol,
                                         IUnknown** band) = 0;
    virtual HRESULT CreateTempOutputName(IUnknown* names, LONG index, LONG kind, LONG pixelType, VARIANT value,
                                         IUnknown* settings, IUnknown* options, IUnknown** symbol,
                                         IUnknown** band) = 0;
    virtual HRESULT CreateTempRasterNameEx(IUnknown* datasetName, LONG pixelType, VARIANT value, IUnknown* settings,
                                           IUnknown* options, IUnknown** symbol, IUnknown** band) = 0;
    virtual HRESULT DeleteExistingOutput(BSTR path, IUnknown* settings, IUnknown* options, IUnknown** symbol,
                                         IUnknown** band) = 0;
    virtual HRESULT CreateRasterSymbolWithEnvironment(IUnknown* names, LONG index, LONG bandCount, LONG pixelType,
                                                      VARIANT value, IUnknown* settings, IUnknown** symbol) = 0;
    virtual HRESULT CreateDerivedSymbol(IUnknown* symbol, LONG band, IUnknown* settings, IUnknown* options,
                                        IUnknown** derived, IUnknown** bandOut) = 0;
    // cellDescription: five 32-bit words, the fourth the bit depth, the fifth 1 for integer
    // cells; extent: xmin, ymin, xmax, ymax.
    virtual HRESULT CreateOutputRasterDataset(LONG index, LONG mode, LONG access, LONG bandCount, SHORT stack,
                                              IUnknown* environment, const LONG* cellDescription,
                                              const double* cellSize, const double* extent, LONG* rasterId) = 0;
    virtual HRESULT CreateBandFromSymbolDataset(IUnknown* symbol, IUnknown* spatialReference, IUnknown** band) = 0;
    virtual HRESULT CheckSpatialReference(IUnknown* symbol, IUnknown* spatialReference, IUnknown** featureClass) = 0;
    virtual HRESULT CreateRasterFromSymbolDataset(IUnknown* symbol, IUnknown** raster) = 0;
    virtual HRESULT OpenTempWorkspace(BSTR directory, BSTR* symbolName) = 0;
};

namespace dalk {

class VUSymbolUtil : public Unknown, public IVUSymbolUtil {
public:
    explicit VUSymbolUtil(IUnknown* outer);
    ~VUSymbolUtil() override;

    DALK_DELEGATING_UNKNOWN()
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    const wchar_t* GetClassName() override { return L"VUSymbolUtil"; }
    HRESULT GetClassID(CLSID* clsid) override;

    HRESULT CheckOutputName(IWorkspace* workspace, BSTR name, LONG kind, LONG pixelType, VARIANT value,
                            IUnknown* settings, IUnknown* options, IUnknown** symbol, IUnknown** band) override;
    HRESULT CreateTempRasterName(IUnknown* names, LONG index, LONG pixelType, VARIANT value, IUnknown* settings,
                                 IUnknown* options, IUnknown** symbol, IUnknown** band) override;
    HRESULT CreateTempOutputName(IUnknown* names, LONG index, LONG kind, LONG pixelType, VARIANT value,
                                 IUnknown* settings, IUnknown* options, IUnknown** symbol, IUnknown** band) override;
    HRESULT CreateTempRasterNameEx(IUnknown* datasetName, LONG pixelType, VARIANT value, IUnknown* settings,
                                   IUnknown* options, IUnknown** symbol, IUnknown** band) override;
    HRESULT DeleteExistingOutput(BSTR path, IUnknown* settings, IUnknown* options, IUnknown** symbol,
                                 IUnknown** band) override;
    HRESULT CreateRasterSymbolWithEnvironment(IUnknown* names, LONG index, LONG bandCount, LONG pixelType,
                                              VARIANT value, IUnknown* settings, IUnknown** symbol) override;
    HRESULT CreateDerivedSymbol(IUnknown* symbol, LONG band, IUnknown* settings, IUnknown* options,
                                IUnknown** derived, IUnknown** bandOut) override;
    HRESULT CreateOutputRasterDataset(LONG index, LONG mode, LONG access, LONG bandCount, SHORT stack,
                                      IUnknown* environment, const LONG* cellDescription, const double* cellSize,
                                      const double* extent, LONG* rasterId) override;
    HRESULT CreateBandFromSymbolDataset(IUnknown* symbol, IUnknown* spatialReference, IUnknown** band) override;
    HRESULT CheckSpatialReference(IUnknown* symbol, IUnknown* spatialReference, IUnknown** featureClass) override;
    HRESULT CreateRasterFromSymbolDataset(IUnknown* symbol, IUnknown** raster) override;
    HRESULT OpenTempWorkspace(BSTR directory, BSTR* symbolName) override;

    // The existing-output check of CheckOutputName: removes an existing dataset of that
    // name as the settings allow. Fails (message 10424) only for a path that is too long.
    HRESULT CheckOutputPath(IWorkspace* workspace, const std::wstring& name, IUnknown* settings);

private:
    HRESULT MakeTempRasterName(IUnknown* datasetName, IUnknown* names, LONG index, IUnknown* settings,
                               ComPtr<IWorkspace>& workspace, std::wstring& name);
    HRESULT BuildSymbolObject(const std::wstring& name, LONG kind, SHORT permanence, IUnknown* environment,
                              IUnknown* options, IUnknown** symbol, IUnknown** band);
    HRESULT CreateBandForSymbol(IUnknown* symbol, IUnknown* environment, IUnknown* options, IUnknown** band);
    std::wstring DatasetNameForMessage(IUnknown* symbol);

    ComPtr<IVUSymbolTable> m_table;
    ComPtr<IVURasterSymbolTable> m_rasters;
    ComPtr<IVUFeatureSymbolTable> m_features;
    ComPtr<IVUTableSymbolTable> m_tables;
};

}  // namespace dalk
