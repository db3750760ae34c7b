// Internal to platform/host: the OGR side of the host's spatial references, and the
// creators behind the registered geometry classes.
#pragma once

#include "platform/host/geometry.h"

class OGRSpatialReference;

namespace dalk::host {

// The OGR system behind a host spatial reference; null for the unknown system and for
// objects that are not the host's.
const OGRSpatialReference* OgrOf(ISpatialReference* sr);
// A host spatial reference holding a copy of srs (null or empty: the unknown system).
ComPtr<ISpatialReference> WrapOgr(const OGRSpatialReference* srs);

HRESULT CreatePntObject(REFIID riid, void** ppv);
HRESULT CreateEnvelopeObject(REFIID riid, void** ppv);
HRESULT CreateUnknownSrObject(REFIID riid, void** ppv);

}  // namespace dalk::host
