// The host's feature descriptor: a feature class, the field whose values are burnt, and
// optionally a selection of its features. Besides the zone-descriptor interface (its field)
// and IGeoDataset (its extent), it answers the feature-input interface (its features), the
// data descriptor (its field by name and a 16-bit flag) and the cursor source (a new cursor
// on every request).
// The join interfaces are declared here for the feature classes of joined tables; none of
// this host's feature classes answers them.
#pragma once

#include "platform/host/table/feature.h"
#include "platform/host/table/selection_descriptor.h"
#include "platform/host/table/table.h"

#include <string>

DALK_INTERFACE_(IFeatureClassInput, IUnknown, "{3297E9CE-93A1-11D2-9F33-00C04F8ED1D7}") {
    virtual HRESULT get_FeatureClass(IFeatureClass** featureClass) = 0;  // 3
    virtual HRESULT get_QueryFilter(IQueryFilter** filter) = 0;         // 4: S_FALSE and null if none
    virtual HRESULT get_SelectionSet(ISelectionSet** selection) = 0;    // 5: S_FALSE and null if none
};

DALK_INTERFACE_(IFeatureCursorSource, IUnknown, "{DDA82018-D9DF-11D3-A061-00C04F68E699}") {
    DALK_RESERVED_SLOTS(3, 5)
    // 6: a new cursor over the described features (the selection's, else the filter's, else all)
    virtual HRESULT NewCursor(IFeatureCursor** cursor) = 0;
};

// A feature class over joined tables.
DALK_INTERFACE_(IJoinedFeatureClass, IUnknown, "{E9075692-7072-11D3-A11E-0000F8775BF9}") {};
DALK_INTERFACE_(IJoinedTables, IUnknown, "{D5A1B5BC-9A9F-4A40-BF34-69800D27EBE3}") {
    DALK_RESERVED_SLOTS(3, 4)
    // 5: the table that holds the field of that (qualified) name; S_FALSE and null when none
    virtual HRESULT TableOfField(BSTR fieldName, ITable** table) = 0;
};

namespace dalk::host::table {

// A descriptor of the features of `featureClass` with the field `fieldName` (it must exist).
// A non-empty `where` selects the features (the descriptor then carries a selection);
// `flag` is what the options interface reports.
HRESULT CreateFeatureInput(IFeatureClass* featureClass, const std::wstring& fieldName, const std::wstring& where,
                           SHORT flag, IUnknown** descriptor);

}  // namespace dalk::host::table
