// Pieces of a zonal run that the statistics computation (zonal_compute.cpp) and the
// zonal raster writer (zonal_raster.cpp) share: the scoped settings restore, the function
// tree measure of the block-size rule and the stored dataset's block limit.
#pragma once

#include "parallel/function_raster_stats.h"
#include "platform/host/environment.h"
#include "platform/host/raster.h"
#include "platform/host/clsids.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"

namespace zonal_detail {

// Saves the host settings component's text and number, zeroes the number for the run and
// restores both at the end. Without a settings component there is nothing to restore.
class ScopedSettingRestore {
public:
    ScopedSettingRestore() {
        if (FAILED(YbCreateInstance(dalk::host::CLSID_SettingsComponent, m_settings.GetAddressOf(), 23)) ||
            !m_settings) {
            m_settings = nullptr;
            return;
        }
        m_settings->get_Text(&m_text);
        m_settings->get_Number(&m_number);
    }
    ~ScopedSettingRestore() { Restore(); }
    ScopedSettingRestore(const ScopedSettingRestore&) = delete;
    ScopedSettingRestore& operator=(const ScopedSettingRestore&) = delete;

    void Zero() {
        if (m_settings) m_settings->put_Number(0);
    }
    void Restore() {
        if (!m_settings) return;
        m_settings->put_Text(m_text.Get());
        m_settings->put_Number(m_number);
        m_text.Empty();
        m_settings = nullptr;
    }

private:
    ComPtr<ISettingsComponent> m_settings;
    BString m_text;
    LONG m_number = 0;
};

// Nesting, pixel types and image-service limits of the function tree behind a raster.
Vu::FRDExpressionTreeStatsOperator MeasureTree(IRaster* raster);
// The block limit of the stored dataset: the given dataset when it is a raster dataset,
// else the raster's own.
HRESULT ClampToStoredDataset(IUnknown* given, IRaster* raster, LONG& rows, LONG& columns);
// A multidimensional raster re-created at the slice (through its information packed under
// key, as workers re-create it); any other raster as it is.
HRESULT AtSlice(IRaster* raster, LONG slice, const wchar_t* key, ComPtr<IRaster>& out);

}  // namespace zonal_detail
