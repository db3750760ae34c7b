/*
 * Bundles a feature class, one of its fields, an optional filter and an optional selection into
 * one COM object that answers several descriptor interfaces. CreateFeatureInput does the checking:
 * it resolves the field name and, for a non-empty where clause, builds the filter and runs the
 * selection before the object is made. Afterwards the object hands out what it holds and passes
 * cursor, spatial reference and extent requests on to the feature class. Its members are set once,
 * in the constructor, so its methods can be called in any order.
 */
#include "platform/host/table/feature_descriptor.h"

#include "platform/host/object.h"
#include "platform/host/table/table_host.h"
#include "platform/tolvek/bstring.h"

namespace dalk::host::table {
namespace {

using detail::Guard;
using detail::Object;
using detail::ReturnInterface;

class FeatureInput final
    : public Object<IGeoDataDescriptor, IFeatureClassInput, ISelectionDescriptor, IFeatureCursorSource, IGeoDataset> {
public:
    FeatureInput(ComPtr<IFeatureClass> featureClass, ComPtr<IField> field, ComPtr<IQueryFilter> filter,
                 ComPtr<ISelectionSet> selection, SHORT flag)
        : m_featureClass(std::move(featureClass)), m_field(std::move(field)), m_filter(std::move(filter)),
          m_selection(std::move(selection)), m_flag(flag) {}

    // IGeoDataDescriptor
    HRESULT get_GeoDataset(IGeoDataset** dataset) override {
        if (!dataset) return E_POINTER;
        // The feature class itself is asked, so the extent and spatial reference below take no
        // account of the filter or the selection.
        return QueryTo(m_featureClass.Get(), dataset);
    }
    HRESULT get_QueryFilter(IQueryFilter** filter) override { return ReturnInterface(m_filter.Get(), filter); }
    HRESULT get_SelectionSet(ISelectionSet** selection) override {
        return ReturnInterface(m_selection.Get(), selection);
    }
    HRESULT get_Field(IField** field) override { return ReturnInterface(m_field.Get(), field); }
    // IFeatureClassInput
    HRESULT get_FeatureClass(IFeatureClass** featureClass) override {
        return ReturnInterface(m_featureClass.Get(), featureClass);
    }
    // ISelectionDescriptor (the field, selection and filter are those above)
    HRESULT get_FieldName(BSTR* name) override {
        if (!name) return E_POINTER;
        *name = nullptr;
        return m_field->get_Name(name);
    }
    HRESULT get_Flag(SHORT* flag) override {
        if (!flag) return E_POINTER;
        *flag = m_flag;
        return S_OK;
    }
    // IFeatureCursorSource
    HRESULT NewCursor(IFeatureCursor** cursor) override {
        if (!cursor) return E_POINTER;
        *cursor = nullptr;
        // Runs a new search on each call, with a null filter when no where clause was given.
        return Guard([&] { return m_featureClass->Search(m_filter.Get(), VARIANT_FALSE, cursor); });
    }
    // IGeoDataset
    HRESULT get_SpatialReference(ISpatialReference** sr) override {
        ComPtr<IGeoDataset> geo;
        HRESULT hr = get_GeoDataset(&geo);
        return FAILED(hr) ? hr : geo->get_SpatialReference(sr);
    }
    HRESULT get_Extent(IEnvelope** extent) override {
        ComPtr<IGeoDataset> geo;
        HRESULT hr = get_GeoDataset(&geo);
        return FAILED(hr) ? hr : geo->get_Extent(extent);
    }

private:
    ComPtr<IFeatureClass> m_featureClass;
    ComPtr<IField> m_field;
    ComPtr<IQueryFilter> m_filter;
    ComPtr<ISelectionSet> m_selection;
    SHORT m_flag;
};

}  // namespace

HRESULT CreateFeatureInput(IFeatureClass* featureClass, const std::wstring& fieldName, const std::wstring& where,
                           SHORT flag, IUnknown** descriptor) {
    if (!featureClass || !descriptor) return E_POINTER;
    *descriptor = nullptr;
    return Guard([&]() -> HRESULT {
        ComPtr<IFields> fields;
        HRESULT hr = featureClass->get_Fields(&fields);
        if (FAILED(hr)) return hr;
        // The result of FindField is not needed: index starts at -1, and a negative index after
        // the call means the name was not found.
        LONG index = -1;
        ::BString name(fieldName.c_str());
        fields->FindField(name.Get(), &index);
        if (index < 0) return E_INVALIDARG;
        ComPtr<IField> field;
        if (FAILED(hr = fields->get_Field(index, &field))) return hr;
        ComPtr<IQueryFilter> filter;
        ComPtr<ISelectionSet> selection;
        // An empty clause leaves filter and selection null, which the getters report as none.
        if (!where.empty()) {
            filter = CreateQueryFilter(where);
            ComPtr<ITable> table;
            // The steps stop at the first failure. If CreateQueryFilter gives null, hr still holds
            // the success of get_Field, so the return below picks E_OUTOFMEMORY; otherwise it
            // passes on the failure of QueryTo or Select.
            if (!filter || FAILED(hr = QueryTo(featureClass, &table)) ||
                FAILED(hr = table->Select(filter.Get(), 0, 0, nullptr, &selection)))
                return FAILED(hr) ? hr : E_OUTOFMEMORY;
        }
        // The object's first reference goes to the caller. The cast picks one of several bases, as
        // a plain conversion to IUnknown would be ambiguous.
        auto* input = new FeatureInput(ComPtr<IFeatureClass>(featureClass), field, filter, selection, flag);
        *descriptor = static_cast<IGeoDataDescriptor*>(input);
        return S_OK;
    });
}

}  // namespace dalk::host::table
