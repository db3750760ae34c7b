#include "callbacks/vu_callback_manager.h"
#include "callbacks/feature_helpers.h"

namespace dalk {
HRESULT VUCallbackManager::GetFeatureDatasetKind(BSTR, LONG*) { return E_NOTIMPL; }
HRESULT VUCallbackManager::OpenFeatureClass(BSTR, BSTR, LONG*) { return E_NOTIMPL; }
HRESULT VUCallbackManager::CloseFeatureClass(LONG) { return E_NOTIMPL; }
HRESULT VUCallbackManager::ReadPoint(LONG, double*, double*, double*, LONG*) { return E_NOTIMPL; }
HRESULT VUCallbackManager::ReadAllPoints(LONG, LONG*, double*) { return E_NOTIMPL; }
HRESULT VUCallbackManager::ReadPointsByRecord(LONG, LONG, const LONG*, double*) { return E_NOTIMPL; }
HRESULT VUCallbackManager::ReadLine(LONG, double*, double*, LONG*) { return E_NOTIMPL; }
HRESULT VUCallbackManager::ReadLineParts(LONG, VARIANT_BOOL, LONG*, LONG*, LONG*, LONG*, double*, double*, double*) { return E_NOTIMPL; }
HRESULT VUCallbackManager::ReadLineMulti(LONG, LONG*, LONG**, double**, double**, LONG*, LONG*) { return E_NOTIMPL; }
HRESULT VUCallbackManager::GetPointCount(LONG, LONG*) { return E_NOTIMPL; }
HRESULT VUCallbackManager::GetLineCount(LONG, LONG*) { return E_NOTIMPL; }
HRESULT VUCallbackManager::GetPointsPerLine(LONG, BSTR, LONG, LONG*) { return E_NOTIMPL; }
HRESULT VUCallbackManager::GetFeatureExtent(BSTR, double*) { return E_NOTIMPL; }
HRESULT VUCallbackManager::GetPointByRecord(LONG, LONG, double*, double*) { return E_NOTIMPL; }
HRESULT VUCallbackManager::GetPointValueByRecord(LONG, LONG, double*) { return E_NOTIMPL; }
HRESULT VUCallbackManager::GetFeatureValue(LONG, LONG, double*) { return E_NOTIMPL; }
HRESULT VUCallbackManager::CompareSpatialReferences(BSTR, BSTR) { return E_NOTIMPL; }
HRESULT VUCallbackManager::PutFeatureValues(LONG, BSTR, const float*) { return E_NOTIMPL; }
HRESULT VUCallbackManager::ResolveFeatureId(LONG, LONG*, ComPtr<IFeatureClass>&) { return E_NOTIMPL; }
HRESULT VUCallbackManager::ProjectShape(IGeometry*) { return E_NOTIMPL; }
HRESULT ItemDefToField(VUCallbackManager*, BSTR, const ItemDefinition&, IField**) { return E_NOTIMPL; }
HRESULT CloneFields(IUnknown*, IFields**) { return E_NOTIMPL; }
HRESULT OpenFeatureClassFromPath(BSTR, LONG*, IFeatureClass**) { return E_NOTIMPL; }
HRESULT ResolveZField(VUCallbackManager*, IFeatureClass*, LONG, BSTR*, LONG*) { return E_NOTIMPL; }
HRESULT GetShapeZMFlags(VUCallbackManager*, LONG, IGeometry*, LONG*, LONG*) { return E_NOTIMPL; }
HRESULT RefreshOutputSpatialReference(VUCallbackManager*) { return S_OK; }
int32_t IsUnusableShape(VUCallbackManager*, IGeometry*) { return 0; }
bool IsShapeFieldName(const wchar_t*, bool) { return false; }

}  // namespace dalk
