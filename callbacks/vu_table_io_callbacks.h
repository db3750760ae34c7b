// IVUTableIOCallbacks: the table half of VUCallbackManager. Through it the legacy engine's
// grid symbol-table, feature I/O and INFO callbacks read and write raster statistics by
// name, the value-attribute tables (VATs) of rasters through value-table handles, the
// INFO-style tables that the library's table symbols stand for, and single records of
// those tables as legacy record buffers. Bodies: vu_callback_manager_tables.cpp
// (statistics, cursors), vat_callbacks.cpp, info_style_tables.cpp, table_records.cpp.
//
// Record buffers: a field at layout position p is stored at byte 4 * p; positions start
// at 0 with the object id and advance by each field's length. The caller's buffer size is
// not passed: the callbacks never write past kMaxRecordBytes, and the engine's own callers
// allocate that much (table_records.h).
#pragma once

#include "engine/vu_symbol_table_interfaces.h"
#include "platform/com/types.h"
#include "platform/com/unknown.h"
#include "platform/legacy/dravis/dravis.h"

#include <cstddef>
#include <cstdint>

namespace dalk {

// The descriptor a value-table handle points at (587 bytes, zero-filled).
struct ValueTableDescriptor {
    char tableName[256];   // the symbol name the table was opened or created under
    char fileName[33];     // its file part, at most 32 characters
    char datasetName[33];  // the table dataset's name, at most 32 characters
    char rest[265];
};
static_assert(sizeof(ValueTableDescriptor) == 587, "the engine's descriptor layout");
static_assert(offsetof(ValueTableDescriptor, fileName) == 256 && offsetof(ValueTableDescriptor, datasetName) == 289,
              "descriptor field offsets");
static_assert(offsetof(ValueTableHandle, tableId) == 12 && offsetof(ValueTableHandle, itemCount) == 28,
              "handle field offsets");

}  // namespace dalk

DALK_INTERFACE_(IVUTableIOCallbacks, IUnknown, "{1C968201-1149-472E-929B-9235434D3583}") {
    // Statistics of a raster symbol by name: minimum, maximum, mean, standard deviation.
    virtual HRESULT GetStatistic(BSTR name, double* minimum, double* maximum, double* mean, double* deviation) = 0;
    virtual HRESULT PutStatistic(BSTR name, double minimum, double maximum, double mean, double deviation) = 0;

    // Value-attribute tables through the engine's handle.
    virtual HRESULT OpenValueTable(BSTR name, LONG mode, ValueTableHandle* handle) = 0;
    virtual HRESULT CloseValueTable(ValueTableHandle* handle) = 0;
    virtual HRESULT CloseValueTableById(LONG tableId) = 0;
    virtual HRESULT GetValueTableItems(ValueTableHandle* handle, LONG record, LONG* value, LONG* count) = 0;
    virtual HRESULT CreateValueTable(BSTR name, const ValueTableHandle* templateHandle, ValueTableHandle* handle) = 0;
    virtual HRESULT AddValueTableItem(ValueTableHandle* handle, BSTR item, BSTR text, VARIANT_BOOL flag,
                                      const dalk::ItemDefinition* definition) = 0;
    virtual HRESULT PutValueTableRecord(ValueTableHandle* handle, LONG record, const void* buffer) = 0;

    // INFO-style tables of table symbols.
    virtual HRESULT DefineInfoTable(BSTR name, LONG templateId, LONG* tableId) = 0;
    virtual HRESULT AddInfoItem(LONG id, BSTR item, BSTR ignored, const dalk::ItemDefinition* definition) = 0;
    virtual HRESULT InfoTableExists(BSTR name, LONG* exists) = 0;
    virtual HRESULT PutItemValue(ValueTableHandle* handle, LONG record, const dalk::ItemDefinition* definition,
                                 double value, BSTR text) = 0;
    virtual HRESULT GetTableBaseName(BSTR name, BSTR* baseName) = 0;
    virtual HRESULT FillItems(ValueTableHandle* handle, LONG count, IUnknown* names, double value, BSTR text) = 0;
    virtual HRESULT OpenInfoTable(BSTR name, LONG* tableId, LONG* rowCount, LONG* recordLength) = 0;
    virtual HRESULT ValidateItemName(LONG tableId, BSTR item, const dalk::ItemDefinition* definition,
                                     BSTR* validName) = 0;

    // Records of table symbols as legacy record buffers.
    virtual HRESULT FindItem(LONG tableId, BSTR item, dalk::ItemDefinition* definition) = 0;
    virtual HRESULT ReadNextRecord(LONG tableId, void* buffer) = 0;
    // 0, or -1 when no row holds the value.
    virtual HRESULT SelectValue(LONG tableId, LONG value, LONG* objectId, void* buffer) = 0;
    virtual HRESULT PutRecord(LONG tableId, LONG record, const void* buffer, VARIANT_BOOL typed) = 0;
    virtual HRESULT GetRecordItem(LONG tableId, const void* buffer, LONG ignored,
                                  const dalk::ItemDefinition* definition, double* value, BSTR* text) = 0;
    virtual HRESULT PutRecordItem(LONG tableId, const dalk::ItemDefinition* definition, double value, BSTR text,
                                  LONG ignored, void* buffer) = 0;
    // 1 when the cursor has no row left.
    virtual HRESULT ReadNextCursorRecord(LONG tableId, void* buffer) = 0;
};

// The overrides of a class that implements the interface (VUCallbackManager).
#define DALK_TABLE_IO_CALLBACK_METHODS                                                                        \
    HRESULT GetStatistic(BSTR name, double* minimum, double* maximum, double* mean, double* deviation) override; \
    HRESULT PutStatistic(BSTR name, double minimum, double maximum, double mean, double deviation) override;     \
    HRESULT OpenValueTable(BSTR name, LONG mode, ValueTableHandle* handle) override;                           \
    HRESULT CloseValueTable(ValueTableHandle* handle) override;                                                \
    HRESULT CloseValueTableById(LONG tableId) override;                                                        \
    HRESULT GetValueTableItems(ValueTableHandle* handle, LONG record, LONG* value, LONG* count) override;      \
    HRESULT CreateValueTable(BSTR name, const ValueTableHandle* templateHandle, ValueTableHandle* handle) override; \
    HRESULT AddValueTableItem(ValueTableHandle* handle, BSTR item, BSTR text, VARIANT_BOOL flag,               \
                              const dalk::ItemDefinition* definition) override;                               \
    HRESULT PutValueTableRecord(ValueTableHandle* handle, LONG record, const void* buffer) override;           \
    HRESULT DefineInfoTable(BSTR name, LONG templateId, LONG* tableId) override;                               \
    HRESULT AddInfoItem(LONG id, BSTR item, BSTR ignored, const dalk::ItemDefinition* definition) override;    \
    HRESULT InfoTableExists(BSTR name, LONG* exists) override;                                                 \
    HRESULT PutItemValue(ValueTableHandle* handle, LONG record, const dalk::ItemDefinition* definition,       \
                         double value, BSTR text) override;                                                   \
    HRESULT GetTableBaseName(BSTR name, BSTR* baseName) override;                                              \
    HRESULT FillItems(ValueTableHandle* handle, LONG count, IUnknown* names, double value, BSTR text) override; \
    HRESULT OpenInfoTable(BSTR name, LONG* tableId, LONG* rowCount, LONG* recordLength) override;              \
    HRESULT ValidateItemName(LONG tableId, BSTR item, const dalk::ItemDefinition* definition,                  \
                             BSTR* validName) override;                                                        \
    HRESULT FindItem(LONG tableId, BSTR item, dalk::ItemDefinition* definition) override;                      \
    HRESULT ReadNextRecord(LONG tableId, void* buffer) override;                                               \
    HRESULT SelectValue(LONG tableId, LONG value, LONG* objectId, void* buffer) override;                      \
    HRESULT PutRecord(LONG tableId, LONG record, const void* buffer, VARIANT_BOOL typed) override;             \
    HRESULT GetRecordItem(LONG tableId, const void* buffer, LONG ignored, const dalk::ItemDefinition* definition, \
                          double* value, BSTR* text) override;                                                 \
    HRESULT PutRecordItem(LONG tableId, const dalk::ItemDefinition* definition, double value, BSTR text,       \
                          LONG ignored, void* buffer) override;                                                \
    HRESULT ReadNextCursorRecord(LONG tableId, void* buffer) override;
