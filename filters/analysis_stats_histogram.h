// AnalysisStatsHistogram: a creatable COM class that aggregates the host's stats-histogram
// and adds the analysis settings the statistics were gathered under (extent, cell size,
// spatial reference), so that a client can ask whether they may be reused for a raster.
// Every interface of the host object is reached through it. Created by outside clients by
// CLSID; its stream holds one 32-bit version word.
#pragma once

#include "platform/com/persist.h"
#include "platform/com/unknown.h"
#include "platform/host/host.h"
#include "server/unknown.h"

DALK_INTERFACE_(INoPersistInMivolaDocument, IUnknown, "{4BF42172-9DCE-4E03-A974-6C161F94293A}") {};

DALK_INTERFACE_(IAnalysisStatsHistogram, IUnknown, "{0C4DD31C-8EE2-4911-AB25-407724E5F682}") {
    virtual HRESULT get_AnalysisExtent(IEnvelope** extent) = 0;
    virtual HRESULT put_AnalysisExtent(IEnvelope* extent) = 0;
    virtual HRESULT get_CellSize(IPnt** cellSize) = 0;
    virtual HRESULT put_CellSize(IPnt* cellSize) = 0;
    virtual HRESULT get_SpatialReference(ISpatialReference** sr) = 0;
    virtual HRESULT put_SpatialReference(ISpatialReference* sr) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT IsCompatible(IUnknown* raster, VARIANT_BOOL* compatible) = 0;
    virtual HRESULT IsCompatible2(IUnknown* raster, VARIANT_BOOL* compatible) = 0;
};

namespace dalk {

class AnalysisStatsHistogram final : public Unknown,
                                     public INoPersistInMivolaDocument,
                                     public IAnalysisStatsHistogram,
                                     public IPersistStream {
public:
    // Throws the HRESULT of a failed creation of the host object.
    explicit AnalysisStatsHistogram(IUnknown* outer = nullptr);
    ~AnalysisStatsHistogram() override;

    DALK_DELEGATING_UNKNOWN()
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    const wchar_t* GetClassName() override { return L"AnalysisStatsHistogram"; }
    HRESULT GetClassID(CLSID* clsid) override;
    const wchar_t* GetErrorSourceProgID() override { return L"\"dalkOstrelin.AnalysisStatsHistogram\""; }
    const wchar_t* GetHelpFileName() override { return L"\"MirrowenUI_WT.hlp\""; }

    HRESULT get_AnalysisExtent(IEnvelope** extent) override;
    HRESULT put_AnalysisExtent(IEnvelope* extent) override;
    HRESULT get_CellSize(IPnt** cellSize) override;
    HRESULT put_CellSize(IPnt* cellSize) override;
    HRESULT get_SpatialReference(ISpatialReference** sr) override;
    HRESULT put_SpatialReference(ISpatialReference* sr) override;
    HRESULT Reset() override;
    HRESULT IsCompatible(IUnknown* raster, VARIANT_BOOL* compatible) override;
    HRESULT IsCompatible2(IUnknown* raster, VARIANT_BOOL* compatible) override;

    // Always S_OK: the object never tracks changes.
    HRESULT IsDirty() override { return S_OK; }
    HRESULT Load(IStream* stream) override;
    // A document version this class cannot be saved for (save version -1) fails with
    // E_FAIL and writes nothing, so that Load never reads a word that is not there.
    HRESULT Save(IStream* stream, BOOL clearDirty) override;
    HRESULT GetSizeMax(ULARGE_INTEGER* size) override;

private:
    // Shared preconditions; S_FALSE means "answer false with S_OK".
    HRESULT CheckPreconditions(IUnknown* raster, VARIANT_BOOL* compatible, const IID& secondInterface) const;
    bool HeldCellSize(double* size) const;

    HRESULT m_creationResult = E_FAIL;
    IStatsHistogramValues* m_stats = nullptr;  // uncounted, as aggregation requires
    ComPtr<IUnknown> m_inner;
    ComPtr<ISpatialReference> m_sr;
    ComPtr<IPnt> m_cellSize;
    ComPtr<IEnvelope> m_extent;
};

}  // namespace dalk
