/*
 * Implements a COM operand whose answers come from an OperandScript shared with the test. The test
 * sets the script and passes the operand to the code under test, then reads the call count and the
 * recorded settings back from the same script. State, frame and evaluation calls are answered
 * here, while the remaining band and property calls go to the stored band. Analysis settings turn
 * a windowless operand into an open one, and a successful Evaluate makes it executed.
 */
#include "tests/support/scripted_operands.h"

#include "grid/slot_defaults.h"
#include "platform/host/object.h"

#include <type_traits>

namespace dalk::test {

namespace {

// Defaults is the grid's or the band's slot set; only the operations the composite raster
// and the frame helpers call are scripted.
template <class Defaults>
class ScriptedOperand final : public host::detail::Object<IRasterBand, IRasterProps, IGeoDataset>, public Defaults {
public:
    // The band's properties are queried only here, so script->band must be set before the operand
    // is made. Without them the extent and spatial reference getters return E_FAIL, unless the
    // script supplies the reference; the plain forwards below need both the band and its
    // properties.
    explicit ScriptedOperand(std::shared_ptr<OperandScript> script) : m_s(std::move(script)) {
        if (m_s->band) m_s->band->QueryInterface(uuidof<IRasterProps>(), m_props.AsVoid());
    }

    // Object and Defaults each bring in COM interfaces, so these overrides route identity and
    // lifetime through Object's single reference count.
    HRESULT QueryInterface(REFIID riid, void** ppv) override { return Object::QueryInterface(riid, ppv); }
    ULONG AddRef() override { return Object::AddRef(); }
    ULONG Release() override { return Object::Release(); }

    HRESULT get_IsWindowless(VARIANT_BOOL* windowless) override {
        if (!windowless) return E_POINTER;
        *windowless = m_s->state == operand::kStateWindowless ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT get_State(LONG* state) override {
        if (!state) return E_POINTER;
        *state = m_s->state;
        return S_OK;
    }
    HRESULT Evaluate() override {
        // Counted before the result is checked, so failed attempts show up too. A failure leaves
        // the state as it was, and a later call can succeed once the script's result is changed.
        ++m_s->evaluateCount;
        if (FAILED(m_s->evaluateResult)) return m_s->evaluateResult;
        m_s->state = operand::kStateExecuted;
        return S_OK;
    }
    HRESULT putref_SpatialReference(ISpatialReference* sr) override {
        // Only recorded for the test: get_SpatialReference keeps answering from the script's
        // spatialReference or the band.
        m_s->givenSpatialReference = ComPtr<ISpatialReference>(sr);
        return S_OK;
    }
    HRESULT putref_AnalysisSettings(IRasterAnalysisEnvironmentBase* settings) override {
        m_s->settings = ComPtr<IUnknown>(settings);
        // Only the windowless state changes, and only for non-null settings; an executed operand
        // stays executed.
        if (m_s->state == operand::kStateWindowless && settings) m_s->state = operand::kStateOpen;
        return S_OK;
    }
    HRESULT get_SpatialReference(ISpatialReference** sr) override {
        if (!sr) return E_POINTER;
        *sr = nullptr;
        // The script's own reference takes precedence over the band's.
        if (m_s->spatialReference) return host::detail::ReturnInterface(m_s->spatialReference.Get(), sr);
        return m_props ? m_props->get_SpatialReference(sr) : E_FAIL;
    }
    // A positive script value wins. With 0, a band whose mean cell is 30 wide gives 30; if the
    // band cannot tell, the result stays 0 and the call still succeeds.
    HRESULT get_CellSize(double* cellSize) override {
        if (!cellSize) return E_POINTER;
        *cellSize = m_s->cellSize;
        if (m_s->cellSize > 0 || !m_props) return S_OK;
        ComPtr<IPnt> cell;
        if (SUCCEEDED(m_props->get_MeanCellSize(&cell)) && cell) cell->get_X(cellSize);
        return S_OK;
    }
    HRESULT get_Extent(IEnvelope** extent) override { return m_props ? m_props->get_Extent(extent) : E_FAIL; }
    HRESULT get_CellSizeProjection(LONG* method) override {
        if (!method) return E_POINTER;
        *method = m_s->projectionMethod;
        return S_OK;
    }
    HRESULT put_IsPermanent(VARIANT_BOOL permanent) override {
        // VARIANT_TRUE is -1, so a caller passing 1 is recorded as not permanent.
        m_s->permanent = permanent == VARIANT_TRUE;
        return S_OK;
    }

    // IRasterBand, forwarded to the stored band
    HRESULT get_Name(BSTR* name) override { return m_s->band->get_Name(name); }
    HRESULT get_HasStatistics(VARIANT_BOOL* has) override { return m_s->band->get_HasStatistics(has); }
    HRESULT get_Statistics(IRasterStatistics** stats) override { return m_s->band->get_Statistics(stats); }
    HRESULT get_Histogram(IRasterHistogram** histogram) override { return m_s->band->get_Histogram(histogram); }
    HRESULT ComputeStatsAndHist() override { return m_s->band->ComputeStatsAndHist(); }
    HRESULT get_AttributeTable(IUnknown** table) override { return m_s->band->get_AttributeTable(table); }
    HRESULT get_RasterDataset(IRasterDataset** dataset) override { return m_s->band->get_RasterDataset(dataset); }

    // IRasterProps, forwarded
    HRESULT get_Width(LONG* v) override { return m_props->get_Width(v); }
    HRESULT put_Width(LONG v) override { return m_props->put_Width(v); }
    HRESULT get_Height(LONG* v) override { return m_props->get_Height(v); }
    HRESULT put_Height(LONG v) override { return m_props->put_Height(v); }
    HRESULT get_PixelType(rstPixelType* t) override { return m_props->get_PixelType(t); }
    HRESULT put_PixelType(rstPixelType t) override { return m_props->put_PixelType(t); }
    HRESULT get_NoDataValue(VARIANT* v) override { return m_props->get_NoDataValue(v); }
    HRESULT put_NoDataValue(VARIANT v) override { return m_props->put_NoDataValue(v); }
    HRESULT get_MeanCellSize(IPnt** p) override { return m_props->get_MeanCellSize(p); }
    HRESULT get_IsInteger(VARIANT_BOOL* b) override { return m_props->get_IsInteger(b); }
    HRESULT put_SpatialReference(ISpatialReference* sr) override { return m_props->put_SpatialReference(sr); }
    HRESULT put_Extent(IEnvelope* e) override { return m_props->put_Extent(e); }

protected:
    void* FindInterface(REFIID riid) override {
        // Only one of IGrid and IVUBand is a base of each instantiation, so the other cast would
        // not compile; if constexpr drops that branch. Everything else is looked up by Object.
        if constexpr (std::is_same_v<Defaults, GridSlotDefaults>) {
            if (riid == uuidof<IGrid>()) return static_cast<IGrid*>(this);
        } else {
            if (riid == uuidof<IVUBand>()) return static_cast<IVUBand*>(this);
        }
        return Object::FindInterface(riid);
    }

private:
    // Shared with the test, so the recorded values stay readable after the operand is released.
    std::shared_ptr<OperandScript> m_s;
    ComPtr<IRasterProps> m_props;
};

}  // namespace

ComPtr<IRasterBand> MakeScriptedOperand(const std::shared_ptr<OperandScript>& script) {
    // isGrid is read once here; changing it later does not change which interface the operand
    // offers.
    if (script->isGrid) return ComPtr<IRasterBand>::Attach(new ScriptedOperand<GridSlotDefaults>(script));
    return ComPtr<IRasterBand>::Attach(new ScriptedOperand<BandSlotDefaults>(script));
}

}  // namespace dalk::test
