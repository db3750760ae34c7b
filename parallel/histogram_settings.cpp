#include "parallel/histogram.h"

#include "parallel/host_classes.h"
#include "platform/host/statistics.h"
#include "platform/tolvek/create_instance.h"

namespace Vu {

int32_t ReadUniqueValueLimit() {
    // Start from the default so that a settings object that cannot be made, or whose
    // getter fails, still leaves a defined limit.
    LONG limit = kDefaultUniqueValueLimit;
    ComPtr<IUnknown> unknown;
    if (FAILED(YbCreateInstance(CLSID_HistogramSettings, nullptr, kCreateContext, uuidof<IUnknown>(), unknown.AsVoid())))
        return limit;
    ComPtr<IHistogramSettings> settings;
    if (FAILED(unknown.As(settings)) || !settings) return limit;
    LONG read = limit;
    if (SUCCEEDED(settings->get_UniqueValueLimit(&read))) limit = read;
    return limit;
}

}  // namespace Vu
