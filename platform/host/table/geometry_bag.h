// The geometry bag (a collection of whole shapes of any kind, held by reference) and the
// multipoint under its host class identifier.
#pragma once

#include "platform/com/types.h"
#include "platform/host/table/feature.h"

namespace dalk::host::table {

inline constexpr CLSID CLSID_GeometryBag = dalk::ParseGuid("{10B5F5C0-3781-11D2-BCC5-0000F875BCCE}");
// The multipoint as the host's clients create it; the same shape as CLSID_GeometryMultipoint.
inline constexpr CLSID CLSID_HostMultipoint = dalk::ParseGuid("{00A5CB40-52DA-11D0-A8F2-00608C85EDE5}");
// What a bag answers as its geometry type.
inline constexpr LONG kGeometryBagType = 17;

}  // namespace dalk::host::table
