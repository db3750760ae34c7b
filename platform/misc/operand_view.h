// One view of an analysis operand: a grid object (IGrid), a band (IVUBand) or neither (a
// plain raster). Callers ask the operations both objects share through it, so the two
// interfaces may keep their own slot orders.
#pragma once

#include "platform/com/com.h"
#include "platform/misc/analysis_operands.h"

namespace dalk {

// Wraps one object behind either of two interfaces and forwards the operations they share. Of()
// picks the interface once, by query, and the forwarding methods then go through Call(), which
// tests the grid first and the band second. The view itself never changes after it is built, so
// its methods are const even where the object behind it is modified. A view of neither kind is
// valid to use: its forwarded calls return E_NOINTERFACE.
class OperandView {
public:
    OperandView() = default;
    explicit OperandView(IGrid* grid) : m_grid(grid) {}
    explicit OperandView(IVUBand* band) : m_band(band) {}

    // The grid or band behind `object`; an empty view for anything else.
    static OperandView Of(IUnknown* object) {
        OperandView view;
        if (!object) return view;
        if (SUCCEEDED(QueryTo(object, &view.m_grid)) && view.m_grid) return view;
        // Call() tests m_grid first, so it must be null here or a failed query could hide the
        // band.
        view.m_grid = nullptr;
        if (FAILED(QueryTo(object, &view.m_band))) view.m_band = nullptr;
        return view;
    }

    explicit operator bool() const noexcept { return m_grid || m_band; }
    bool IsGrid() const noexcept { return static_cast<bool>(m_grid); }
    bool IsBand() const noexcept { return static_cast<bool>(m_band); }
    IGrid* Grid() const noexcept { return m_grid.Get(); }
    IVUBand* Band() const noexcept { return m_band.Get(); }
    // A borrowed pointer, null for an empty view. It is a plain upcast of the held interface, so a
    // COM identity comparison still needs a QueryInterface for IUnknown.
    IUnknown* Object() const noexcept {
        return m_grid ? static_cast<IUnknown*>(m_grid.Get()) : static_cast<IUnknown*>(m_band.Get());
    }

    HRESULT GetState(LONG* state) const { return Call([&](auto* o) { return o->get_State(state); }); }
    // The state, or kStateFailed when it cannot be read.
    LONG State() const {
        // An empty view ends here too, through E_NOINTERFACE. Use GetState() where a failed read
        // must be told from an object whose own state is kStateFailed.
        LONG state = operand::kStateFailed;
        if (FAILED(GetState(&state))) return operand::kStateFailed;
        return state;
    }
    bool IsWindowless() const { return State() == operand::kStateWindowless; }
    // States whose statement is still to run (windowless, open, complete).
    bool IsPending() const {
        // Read once so that both bounds judge the same value. The test relies on the numeric order
        // of the state constants, with windowless lowest and complete highest of the pending ones.
        const LONG state = State();
        return state >= operand::kStateWindowless && state <= operand::kStateComplete;
    }
    HRESULT Evaluate() const { return Call([](auto* o) { return o->Evaluate(); }); }
    HRESULT CloseExpression() const { return Call([](auto* o) { return o->CloseExpression(); }); }
    HRESULT BuildExpression(LONG* counter) const {
        return Call([&](auto* o) { return o->BuildExpression(counter); });
    }
    HRESULT GetExpressionText(BSTR* text) const {
        return Call([&](auto* o) { return o->get_ExpressionText(text); });
    }
    HRESULT GetCellSize(double* size) const { return Call([&](auto* o) { return o->get_CellSize(size); }); }
    HRESULT GetExtent(IEnvelope** extent) const { return Call([&](auto* o) { return o->get_Extent(extent); }); }
    HRESULT GetSpatialReference(ISpatialReference** sr) const {
        return Call([&](auto* o) { return o->get_SpatialReference(sr); });
    }
    HRESULT PutSpatialReference(ISpatialReference* sr) const {
        return Call([&](auto* o) { return o->putref_SpatialReference(sr); });
    }
    HRESULT GetAnalysisSettings(IRasterAnalysisEnvironmentBase** settings) const {
        return Call([&](auto* o) { return o->get_AnalysisSettings(settings); });
    }
    HRESULT PutAnalysisSettings(IRasterAnalysisEnvironmentBase* settings) const {
        return Call([&](auto* o) { return o->putref_AnalysisSettings(settings); });
    }
    HRESULT GetEvaluateSeparately(VARIANT_BOOL* separately) const {
        return Call([&](auto* o) { return o->get_EvaluateSeparately(separately); });
    }
    HRESULT GetCellSizeProjection(LONG* method) const {
        return Call([&](auto* o) { return o->get_CellSizeProjection(method); });
    }
    HRESULT PutIsPermanent(VARIANT_BOOL permanent) const {
        return Call([&](auto* o) { return o->put_IsPermanent(permanent); });
    }

private:
    // The generic lambda is compiled once for IGrid* and once for IVUBand*, so a forwarded method
    // must exist under the same name with compatible arguments in both. With no object the lambda
    // is not run and output arguments keep their old values.
    template <class Fn>
    HRESULT Call(Fn&& fn) const {
        if (m_grid) return fn(m_grid.Get());
        if (m_band) return fn(m_band.Get());
        return E_NOINTERFACE;
    }

    // At most one of the two is set.
    ComPtr<IGrid> m_grid;
    ComPtr<IVUBand> m_band;
};

}  // namespace dalk
