// The band's statement files and aux name. The band reads the statement file the engine's
// StatementFile command named, as the grid does: nothing else names one for it.
#include "band/vu_band.h"
#include "callbacks/info_table_hooks.h"
#include "grid/statement_commands.h"

namespace dalk {

HRESULT VUBand::RunStatementFile() { return analysis::RunStatementFileOf(*this, EngineWorkspacePath()); }

HRESULT VUBand::put_AuxName(BSTR name) {
    m_auxName = name ? std::wstring(name, SysStringLen(name)) : std::wstring();
    return S_OK;
}

}  // namespace dalk

#include "grid/text_table.h"

namespace dalk {

HRESULT VUBand::OpenTextAsTable(ITable** table) {
    if (!table) return E_POINTER;
    *table = nullptr;
    return host::detail::Guard([&]() -> HRESULT {
        HRESULT hr = Execute(3);
        if (FAILED(hr)) {
            m_state = operand::kStateFailed;
            return hr;
        }
        analysis::EnsureTextFormat(m_outputPath);
        return analysis::OpenTextTable(m_outputPath, kClsidVUBand, table);
    });
}

}  // namespace dalk
