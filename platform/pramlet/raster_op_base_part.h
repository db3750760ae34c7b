// The COM face of RasterOpBase: IRasterOpBase (its environment, conversion operations,
// conversions and output names) and IRasterOpBaseSPS (a dataset as a raster under its
// environment), as one part of an object whose identity is its controlling unknown. The
// object holds the part through RasterOpBaseHolder, a base placed before its own members so
// that the part is built first and destroyed last.
#pragma once

#include "platform/host/table/converter.h"
#include "platform/pramlet/raster_op_base.h"

DALK_INTERFACE_(IRasterOpBase, IUnknown, "{3A6957FC-A3F2-4A62-99DA-5362833777F3}") {
    virtual HRESULT CreateEnvironment() = 0;                                                       // 3
    virtual HRESULT putref_Environment(IRasterAnalysisEnvironment* environment) = 0;              // 4
    virtual HRESULT get_Environment(IRasterAnalysisEnvironment** environment) = 0;                // 5
    // 6-8: the conversion operation for the inputs under `environment` (see
    // RasterOpBase::SetConversionOpArray); projectCellSizes non-zero projects the input cell
    // sizes; the name is the calling tool's.
    virtual HRESULT SetConversionOp1(IRasterAnalysisEnvironment* environment, IConversionOpPrivate** op,
                                     IUnknown* input, LONG projectCellSizes, BSTR name) = 0;
    virtual HRESULT SetConversionOp2(IRasterAnalysisEnvironment* environment, IConversionOpPrivate** op,
                                     IUnknown* input1, IUnknown* input2, LONG projectCellSizes, BSTR name) = 0;
    virtual HRESULT SetConversionOpArray(IRasterAnalysisEnvironment* environment, IConversionOpPrivate** op,
                                         IArray* inputs, LONG projectCellSizes, BSTR name) = 0;
    // 9: band -99 every band, else that band; 10: band 0.
    virtual HRESULT ConvertToRaster(IConversionOpPrivate* op, IUnknown* input, IRaster** raster, LONG flags,
                                    LONG band, LONG reserved) = 0;
    virtual HRESULT ConvertToRaster_1st(IConversionOpPrivate* op, IUnknown* input, IRaster** raster, LONG flags,
                                        LONG reserved) = 0;
    // 11: the input as a raster the legacy engine reads by path.
    virtual HRESULT ToRaster1(IRasterAnalysisEnvironment* environment, IGeoDataset* input, IRaster** raster,
                              IRasterAnalysisEnvironment* second, LONG flags, BSTR name, LONG a, LONG band,
                              LONG b) = 0;
    virtual HRESULT AddOutputName(IDatasetName* name) = 0;                                        // 12
    // 13: the output names as an array of IDatasetName.
    virtual HRESULT ProcessOutputNames(REFGUID id, const LONG* flags, IArray** names) = 0;
};

namespace dalk {

class RasterOpBasePart final : public RasterOpBase, public IRasterOpBase, public IRasterOpBaseSPS {
public:
    // controlling: the identity every IUnknown call of the part goes to (not counted).
    explicit RasterOpBasePart(IUnknown* controlling) : m_controlling(controlling) {}
    RasterOpBasePart(const RasterOpBasePart&) = delete;
    RasterOpBasePart& operator=(const RasterOpBasePart&) = delete;

    HRESULT QueryInterface(REFIID riid, void** ppv) override { return m_controlling->QueryInterface(riid, ppv); }
    ULONG AddRef() override { return m_controlling->AddRef(); }
    ULONG Release() override { return m_controlling->Release(); }
    // Answers the part's two interfaces (S_FALSE for any other).
    HRESULT Find(REFIID riid, void** ppv);

    // IRasterOpBase
    HRESULT CreateEnvironment() override;
    HRESULT putref_Environment(IRasterAnalysisEnvironment* environment) override;
    HRESULT get_Environment(IRasterAnalysisEnvironment** environment) override;
    HRESULT SetConversionOp1(IRasterAnalysisEnvironment* environment, IConversionOpPrivate** op, IUnknown* input,
                             LONG projectCellSizes, BSTR name) override;
    HRESULT SetConversionOp2(IRasterAnalysisEnvironment* environment, IConversionOpPrivate** op, IUnknown* input1,
                             IUnknown* input2, LONG projectCellSizes, BSTR name) override;
    HRESULT SetConversionOpArray(IRasterAnalysisEnvironment* environment, IConversionOpPrivate** op, IArray* inputs,
                                 LONG projectCellSizes, BSTR name) override;
    HRESULT ConvertToRaster(IConversionOpPrivate* op, IUnknown* input, IRaster** raster, LONG flags, LONG band,
                            LONG reserved) override;
    HRESULT ConvertToRaster_1st(IConversionOpPrivate* op, IUnknown* input, IRaster** raster, LONG flags,
                                LONG reserved) override;
    HRESULT ToRaster1(IRasterAnalysisEnvironment* environment, IGeoDataset* input, IRaster** raster,
                      IRasterAnalysisEnvironment* second, LONG flags, BSTR name, LONG a, LONG band, LONG b) override;
    HRESULT AddOutputName(IDatasetName* name) override;
    HRESULT ProcessOutputNames(REFGUID id, const LONG* flags, IArray** names) override;

    // IRasterOpBaseSPS: the dataset converter's conversion under the part's environment.
    HRESULT ToRaster(IUnknown* operation, IGeoDataset* dataset, IRaster** raster, LONG reserved, LONG band) override;

private:
    IUnknown* m_controlling;
};

class RasterOpBaseHolder {
protected:
    explicit RasterOpBaseHolder(IUnknown* controlling) : m_rasterOpBase(controlling) {}
    ~RasterOpBaseHolder() = default;
    RasterOpBasePart m_rasterOpBase;
};

}  // namespace dalk
