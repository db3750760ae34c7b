// Field and feature helpers that the feature and table callbacks of VUCallbackManager
// share: a host field from a legacy item definition, cloning a field collection, opening
// a feature class from a path, resolving a feature symbol's value field, the z and m
// awareness of a shape, the output spatial reference of the reader state, the test that
// passes over unusable shapes, the value source a field name selects, an attribute as a
// double, counts and object ids narrowed for the engine, and the next feature of a
// symbol's cursor. None of them throws.
#pragma once

#include "callbacks/vu_callback_manager.h"
#include "engine/vu_symbol_table_interfaces.h"
#include "platform/host/table/feature.h"
#include "platform/host/table/table.h"

namespace dalk {

// Legacy item type codes 1-6 become host field types 5, 4, 1, 3, 0, 2; codes 4 and 6 also
// set precision (output width) and scale (decimals). Other codes set no type.
HRESULT ItemDefToField(VUCallbackManager* manager, BSTR name, const ItemDefinition& item, IField** field);

// S_OK with nothing for a null object; E_NOINTERFACE when it cannot be cloned.
HRESULT CloneFields(IUnknown* object, IFields** fields);

// A feature class of the path's file name in its folder (kind 3), else the coverage classes
// "<name>:point" then "<name>:arc" (kind 2); kind 0 and no class when nothing opens. S_OK
// unless `featureClass` is null.
HRESULT OpenFeatureClassFromPath(BSTR path, LONG* kind, IFeatureClass** featureClass);

// The symbol's stored value-field text (handed back as stored) and the index of that field,
// or of the shape field for "Shape", "Shape.Z", "Shape.M" and the empty text; index -1
// when the class lacks it (still S_OK). E_FAIL with an empty name for no class or index.
HRESULT ResolveZField(VUCallbackManager* manager, IFeatureClass* featureClass, LONG index, BSTR* name,
                      LONG* fieldIndex);

// Whether a shape of the given class shape type is z-aware and m-aware (both flags of each).
HRESULT GetShapeZMFlags(VUCallbackManager* manager, LONG shapeType, IGeometry* shape, LONG* hasZ, LONG* hasM);

// After a point of the reader state's multipoint went out: once `pointCount` points have,
// the next read takes the next feature.
void AdvanceMultipoint(FeatureReaderState& reader, LONG pointCount);

// featureProjection := the window environment's output spatial reference. Always S_OK.
HRESULT RefreshOutputSpatialReference(VUCallbackManager* manager);

// 1 for a null, empty or invalid shape (leaving the pending message 957, kind 50), else 0.
int32_t IsUnusableShape(VUCallbackManager* manager, IGeometry* shape);

// True for "Shape", "Shape.Z" and "Shape.M" (any case); with `orEmpty`, also for "".
bool IsShapeFieldName(const wchar_t* name, bool orEmpty);

// Which coordinate or attribute a value-field name selects: null, "" and "Shape.Z" the z,
// "Shape" the z or m the shape is aware of, "Shape.M" the m (any case), others an attribute.
enum class ValueSource { ShapeAuto, Z, M, Attribute };
ValueSource ValueSourceOf(const wchar_t* field);

// A feature's value at a field as a double: the read's failure, S_FALSE for a null value,
// E_FAIL for no feature or an empty value (missing, VT_EMPTY), the conversion's failure.
HRESULT AttributeAsDouble(IFeature* feature, LONG fieldIndex, double* value);

// A 64-bit feature count or object id narrowed for the engine; one that does not fit is
// logged and fails with 0x80040959, leaving `out` as it was.
HRESULT NarrowFeatureCount(LONGLONG count, LONG* out);
HRESULT NarrowObjectId(LONGLONG objectId, LONG* out);

// The next feature of a symbol's own cursor and its shape. With `usableOnly`, features whose
// shape IsUnusableShape rejects are passed over; without, a feature without a shape fails.
// E_FAIL when the cursor has no next feature or it is no feature.
HRESULT NextSymbolFeature(VUCallbackManager* manager, LONG index, bool usableOnly, ComPtr<IFeature>& feature,
                          ComPtr<IGeometry>& shape);

}  // namespace dalk
