#include "platform/host/table/selection_descriptor.h"

#include "platform/host/object.h"

namespace dalk::host {
namespace {

template <class T>
HRESULT Hand(const ComPtr<T>& held, T** out) {
    if (!out) return E_POINTER;
    *out = held.Get();
    if (!*out) return S_FALSE;
    (*out)->AddRef();
    return S_OK;
}

class SelectionDescriptor final : public detail::Object<ISelectionDescriptor> {
public:
    SelectionDescriptor(IField* field, std::wstring name, ISelectionSet* selection, IQueryFilter* filter)
        : m_field(field), m_name(std::move(name)), m_selection(selection), m_filter(filter) {}
    HRESULT get_Field(IField** field) override { return Hand(m_field, field); }
    HRESULT get_FieldName(BSTR* name) override { return detail::ReturnBstr(m_name, name); }
    HRESULT get_SelectionSet(ISelectionSet** selection) override { return Hand(m_selection, selection); }
    HRESULT get_QueryFilter(IQueryFilter** filter) override { return Hand(m_filter, filter); }
    HRESULT get_Flag(SHORT* flag) override {
        if (!flag) return E_POINTER;
        *flag = 0;
        return S_OK;
    }

private:
    ComPtr<IField> m_field;
    std::wstring m_name;
    ComPtr<ISelectionSet> m_selection;
    ComPtr<IQueryFilter> m_filter;
};

}  // namespace

ComPtr<ISelectionDescriptor> MakeSelectionDescriptor(IField* field, const std::wstring& fieldName,
                                                     ISelectionSet* selection, IQueryFilter* filter) {
    return ComPtr<ISelectionDescriptor>::Attach(new SelectionDescriptor(field, fieldName, selection, filter));
}

}  // namespace dalk::host
