// The host's data descriptor: which rows (a selection set, may be null), which of them (a
// query filter, may be null), which field, and a 16-bit flag (0: nothing but the rows and the
// field). Selections of attribute-table rows and the feature descriptor both answer it.
#pragma once

#include "platform/host/table/table.h"

#include <string>

DALK_INTERFACE_(ISelectionDescriptor, IUnknown, "{33CC1D4B-0C07-11D4-9F68-00C04F8ED1D7}") {
    virtual HRESULT get_Field(IField** field) = 0;                     // 3: S_FALSE and null if none
    virtual HRESULT get_FieldName(BSTR* name) = 0;                     // 4
    virtual HRESULT get_SelectionSet(ISelectionSet** selection) = 0;   // 5: S_FALSE and null if none
    virtual HRESULT get_QueryFilter(IQueryFilter** filter) = 0;        // 6: S_FALSE and null if none
    virtual HRESULT get_Flag(SHORT* flag) = 0;                         // 7
};

namespace dalk::host {
// A selection object over the given parts (each may be null).
ComPtr<ISelectionDescriptor> MakeSelectionDescriptor(IField* field, const std::wstring& fieldName,
                                                     ISelectionSet* selection, IQueryFilter* filter);
}  // namespace dalk::host
