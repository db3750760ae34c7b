// Placeholders of the surface-interpolation and record readers of IVUFeatureIOCallbacks
// (methods 19-32), until their readers are built.
#include "callbacks/vu_callback_manager.h"

namespace dalk {
// Every stub in this group returns E_NOTIMPL at once and writes to none of its out parameters. A
// caller therefore has to test the HRESULT before it uses a count, range, status or array pointer,
// since each still holds whatever it held before the call. No cursor, file position or reader
// state moves either.
HRESULT VUCallbackManager::ReadValueFile(LONG, BSTR, LONG, LONG, IStringArray*, const ItemDefinition*, LONG) {
    return E_NOTIMPL;
}
HRESULT VUCallbackManager::ComputeMinMaxRanges(BSTR, LONG, BSTR, double*, double*) { return E_NOTIMPL; }
HRESULT VUCallbackManager::GetDatasetTolerances(BSTR, LONG, const LONG*, LONG*, double*, LONG*) { return E_NOTIMPL; }
HRESULT VUCallbackManager::GetRecordCount(LONG, LONG*) { return E_NOTIMPL; }
HRESULT VUCallbackManager::ReadFeatureAttributes(LONG, LONG*, void*, double*, LONG*) { return E_NOTIMPL; }
HRESULT VUCallbackManager::ReadFeaturesToBuffer(LONG, IStringArray*, LONG*, double*, double*, double*, double*, LONG*) {
    return E_NOTIMPL;
}
HRESULT VUCallbackManager::ReadFeaturesToBufferEx(LONG, IStringArray*, LONG*, LONG*, LONG**, double**, double**, LONG*,
                                                  double*, LONG*) {
    return E_NOTIMPL;
}

}  // namespace dalk
