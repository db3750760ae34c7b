// IVUTableIOCallbacks: the table half of VUCallbackManager, through which the legacy
// callbacks read and write the host's tables, value tables and INFO-style tables of table
// symbols. This declares the methods the INFO-table hooks (info_table_hooks.cpp) and the
// grid-engine slots (gridengine_callbacks.cpp) call; the manager answers the interface
// once its table methods are part of it (until then a query for it fails and the hooks
// answer their failure codes).
#pragma once

#include "platform/com/types.h"
#include "platform/com/unknown.h"
#include "platform/legacy/dravis/dravis.h"

DALK_INTERFACE_(IVUTableIOCallbacks, IUnknown, "{1C968201-1149-472E-929B-9235434D3583}") {
    // Opens the value table of a raster or table symbol into the engine's handle.
    virtual HRESULT OpenValueTable(BSTR name, LONG mode, ValueTableHandle* handle) = 0;
    // Removes a table symbol of the handle's table id and frees its descriptor.
    virtual HRESULT CloseValueTable(ValueTableHandle* handle) = 0;
    virtual HRESULT AddValueTableItem(ValueTableHandle* handle, BSTR item, BSTR text, VARIANT_BOOL flag,
                                      const LONG* definition) = 0;
    // A new table for a table symbol, with the fields of the template table (0 none).
    virtual HRESULT DefineInfoTable(BSTR name, LONG templateId, LONG* tableId) = 0;
    virtual HRESULT AddInfoItem(LONG id, BSTR item, BSTR ignored, const LONG* definition) = 0;
    virtual HRESULT InfoTableExists(BSTR name, LONG* flag) = 0;
};
