/*
 * Helpers of the statement core that do not depend on the owner type. PlaceholderText writes the
 * mark for an open operand and PlaceholderNumber reads its digits back when the text is expanded.
 * The operand and settings queries serve the analysis window, and the lock and cancel check go
 * with engine runs.
 */
#include "grid/statement_core.h"

#include "engine/vu_progressor.h"
#include "platform/host/raster.h"
#include "platform/tolvek/create_instance.h"
#include "platform/win/thread.h"

#include <cwchar>

namespace dalk::analysis {

namespace {
constexpr DWORD kClassContext = 23;
}

// COM returns the same IUnknown pointer for an object whichever interface is asked, so these
// pointers can be compared.
ComPtr<IUnknown> Identity(IUnknown* object) {
    ComPtr<IUnknown> identity;
    if (object) object->QueryInterface(uuidof<IUnknown>(), identity.AsVoid());
    return identity;
}

size_t PlaceholderNumber(std::wstring_view digits) {
    // Nine digits at most keep n within 999999999, so it cannot overflow; 0 can mean malformed
    // because operands count from 1.
    if (digits.empty() || digits.size() > 9 || digits[0] == L'0') return 0;
    size_t n = 0;
    for (wchar_t c : digits) {
        if (c < L'0' || c > L'9') return 0;
        n = n * 10 + static_cast<size_t>(c - L'0');
    }
    return n;
}

std::wstring PlaceholderText(size_t n) {
    return std::wstring(kPlaceholderOpen) + std::to_wstring(n) + kPlaceholderClose;
}

double RasterOperandCellSize(IUnknown* object) {
    ComPtr<IRasterProps> props;
    ComPtr<IPnt> cell;
    double size = 0.0;
    if (object && SUCCEEDED(QueryTo(object, &props)) && props && SUCCEEDED(props->get_MeanCellSize(&cell)) && cell)
        cell->get_X(&size);
    return size;
}

HRESULT PlainOperandExtent(IUnknown* object, IEnvelope** extent) {
    ComPtr<IGeoDataset> geo;
    if (!object || FAILED(QueryTo(object, &geo)) || !geo) return E_NOINTERFACE;
    return geo->get_Extent(extent);
}

bool SettingsHaveMask(IRasterAnalysisEnvironmentBase* settings) {
    if (!settings) return false;
    ComPtr<IGeoDataset> mask;
    return SUCCEEDED(settings->get_Mask(&mask)) && mask;
}

namespace {
std::wstring LockName(const wchar_t* format) {
    wchar_t name[64] = {};
    std::swprintf(name, 64, format, static_cast<int>(GetCurrentProcessId()));
    return name;
}
}  // namespace

// m_mutex is declared before m_hold, so it exists before the locking and outlives the release.
ProcessLock::ProcessLock(const wchar_t* format) : m_mutex(FALSE, LockName(format).c_str()), m_hold(m_mutex) {}

bool Cancelled() {
    ComPtr<IVUProgressor> progressor;
    // Without a progressor nothing counts as cancelled, so a failed run keeps its own result.
    if (FAILED(YbCreateInstance(kClsidVUProgressor, nullptr, kClassContext, uuidof<IVUProgressor>(),
                                progressor.AsVoid())) ||
        !progressor)
        return false;
    VARIANT_BOOL cancelled = VARIANT_FALSE;
    return SUCCEEDED(progressor->get_Cancelled(&cancelled)) && cancelled == VARIANT_TRUE;
}

}  // namespace dalk::analysis
