// The host's tables: fields and field collections, query filters, tables, cursors, rows,
// selection sets, object-id sets, the field checker and the feature workspace that opens
// and creates tables and feature classes. Each table is an OGRLayer (dBASE, CSV, OGR
// Memory or a shapefile's attributes) seen through these interfaces; zonal statistics,
// the statistics writers, the legacy callbacks and the grid object read and write them.
//
// Field positions: position 0 is the object id (the layer's FID); a feature class has its
// shape at position 1; the layer's attribute fields follow in their order.
// Slots follow the host; reserved slots keep later methods at their positions.
#pragma once

#include "platform/com/unknown.h"
#include "platform/com/variant_types.h"
#include "platform/host/dataset.h"

// Field type codes of the host.
enum dalkFieldType : int32_t {
    dalkFieldTypeSmallInteger = 0,
    dalkFieldTypeInteger = 1,
    dalkFieldTypeSingle = 2,
    dalkFieldTypeDouble = 3,
    dalkFieldTypeString = 4,
    dalkFieldTypeDate = 5,
    dalkFieldTypeOID = 6,
    dalkFieldTypeGeometry = 7,
    dalkFieldTypeBigInteger = 13,
};

DALK_INTERFACE_(IField, IUnknown, "{FCB01CB3-9F0B-11D0-BEC7-00805F7C4268}") {
    virtual HRESULT get_Name(BSTR* name) = 0;                          // 3
    virtual HRESULT get_AliasName(BSTR* alias) = 0;                    // 4
    virtual HRESULT get_Type(LONG* type) = 0;                          // 5: dalkFieldType
    DALK_RESERVED_SLOTS(6, 7)
    virtual HRESULT get_Length(LONG* length) = 0;                      // 8
    virtual HRESULT get_Precision(LONG* precision) = 0;                // 9
    virtual HRESULT get_Scale(LONG* scale) = 0;                        // 10
    DALK_RESERVED_SLOTS(11, 12)
    virtual HRESULT get_VarType(LONG* vt) = 0;                         // 13: the VARTYPE of its values
    virtual HRESULT get_IsNullable(VARIANT_BOOL* nullable) = 0;        // 14
    DALK_RESERVED_SLOTS(15, 15)
    virtual HRESULT get_Editable(VARIANT_BOOL* editable) = 0;          // 16
    virtual HRESULT get_Required(VARIANT_BOOL* required) = 0;          // 17
};

DALK_INTERFACE_(IFieldEdit, IUnknown, "{300AA631-B207-11D0-BECA-00805F7C4268}") {
    DALK_RESERVED_SLOTS(3, 18)
    virtual HRESULT put_Name(BSTR name) = 0;                           // 19
    virtual HRESULT put_AliasName(BSTR alias) = 0;                     // 20
    DALK_RESERVED_SLOTS(21, 22)
    virtual HRESULT put_Type(LONG type) = 0;                           // 23: E_INVALIDARG for an unknown code
    virtual HRESULT put_Length(LONG length) = 0;                       // 24
    virtual HRESULT put_Precision(LONG precision) = 0;                 // 25
    virtual HRESULT put_Scale(LONG scale) = 0;                         // 26
    virtual HRESULT put_IsNullable(VARIANT_BOOL nullable) = 0;         // 27
    DALK_RESERVED_SLOTS(28, 30)
    virtual HRESULT put_Editable(VARIANT_BOOL editable) = 0;           // 31
};

DALK_INTERFACE_(IFields, IUnknown, "{6B2072E3-23F7-11D1-89D8-006097AFF44E}") {
    virtual HRESULT get_FieldCount(LONG* count) = 0;                   // 3
    virtual HRESULT get_Field(LONG index, IField** field) = 0;         // 4: E_INVALIDARG out of range
    // 5: the position of a field (names compare ignoring case, a "table." qualifier is
    // ignored); -1 and S_FALSE when there is none.
    virtual HRESULT FindField(BSTR name, LONG* index) = 0;
};

DALK_INTERFACE_(IFieldsEdit, IFields, "{6B2072E4-23F7-11D1-89D8-006097AFF44E}") {
    DALK_RESERVED_SLOTS(6, 7)
    virtual HRESULT put_FieldCount(LONG count) = 0;                    // 8: empty slots until set
    virtual HRESULT putref_Field(LONG index, IField* field) = 0;       // 9
    virtual HRESULT AddField(IField* field) = 0;                       // 10
    virtual HRESULT DeleteField(IField* field) = 0;                    // 11
};

// A where clause in OGR's attribute-filter syntax and a list of sub fields ("*" = all).
DALK_INTERFACE_(IQueryFilter, IUnknown, "{FDFEBD93-ED75-11D0-9A95-080009EC734B}") {
    virtual HRESULT get_SubFields(BSTR* subFields) = 0;                // 3
    virtual HRESULT put_SubFields(BSTR subFields) = 0;                 // 4
    virtual HRESULT AddField(BSTR name) = 0;                           // 5
    virtual HRESULT get_WhereClause(BSTR* where) = 0;                  // 6
    virtual HRESULT put_WhereClause(BSTR where) = 0;                   // 7
};

// A set of object ids.
DALK_INTERFACE_(IFIDSet, IUnknown, "{D79BDAF1-CAA8-11D2-B2BE-0000F878229E}") {
    virtual HRESULT Add(LONGLONG id) = 0;                              // 3
    virtual HRESULT Remove(LONGLONG id) = 0;                           // 4
    virtual HRESULT Find(LONGLONG id, VARIANT_BOOL* found) = 0;        // 5
    virtual HRESULT get_Count(LONGLONG* count) = 0;                    // 6
    virtual HRESULT Next(LONGLONG* id) = 0;                            // 7: S_FALSE at the end
    virtual HRESULT Reset() = 0;                                       // 8
};

// A query filter restricted to a set of object ids (as well as its where clause).
DALK_INTERFACE_(IIdQueryFilter, IUnknown, "{4430BBBE-47B7-11D4-9F52-00C04F79927C}") {
    virtual HRESULT get_IdSet(IFIDSet** ids) = 0;                      // 3
    virtual HRESULT putref_IdSet(IFIDSet* ids) = 0;                    // 4
};

struct ITable;
struct ICursor;
struct ISelectionSet;

// ITable::Select option: an empty selection, to be filled by its caller.
constexpr LONG kSelectionOptionEmpty = 3;

DALK_INTERFACE_(IRowBuffer, IUnknown, "{FCB01CB4-9F0B-11D0-BEC7-00805F7C4268}") {
    virtual HRESULT get_Value(LONG index, VARIANT* value) = 0;         // 3: VT_NULL for a null value
    // 4: converted to the field's type; DISP_E_TYPEMISMATCH / DISP_E_OVERFLOW when it does
    // not convert, E_INVALIDARG for a bad position, E_ACCESSDENIED for the object id.
    virtual HRESULT put_Value(LONG index, VARIANT value) = 0;
    virtual HRESULT get_Fields(IFields** fields) = 0;                  // 5
};

DALK_INTERFACE_(IRow, IRowBuffer, "{7C4A3E10-3B5D-4E8A-A1C2-52B1D0F0A601}") {
    virtual HRESULT get_HasOID(VARIANT_BOOL* has) = 0;                 // 6
    virtual HRESULT get_OID(LONGLONG* oid) = 0;                        // 7
    virtual HRESULT get_Table(ITable** table) = 0;                     // 8
    virtual HRESULT Store() = 0;                                       // 9
    virtual HRESULT Delete() = 0;                                      // 10
};

// Value reads by position, answered by rows and features (two IIDs, one meaning).
DALK_INTERFACE_(IRowValues, IUnknown, "{93684651-1A83-11D1-8802-0000F877762D}") {
    virtual HRESULT get_Value(LONG index, VARIANT* value) = 0;         // 3
};
DALK_INTERFACE_(IFeatureValues, IUnknown, "{956A4E53-2482-11D1-89D8-006097AFF44E}") {
    virtual HRESULT get_Value(LONG index, VARIANT* value) = 0;         // 3
};

DALK_INTERFACE_(ICursor, IUnknown, "{D4803EE7-79F4-11D0-97FC-0080C7F79481}") {
    virtual HRESULT FindField(BSTR name, LONG* index) = 0;             // 3
    virtual HRESULT get_Fields(IFields** fields) = 0;                  // 4
    virtual HRESULT NextRow(IRow** row) = 0;                           // 5: S_FALSE and null at the end
    virtual HRESULT UpdateRow(IRow* row) = 0;                          // 6: update cursors only
    virtual HRESULT DeleteRow() = 0;                                   // 7: the row NextRow gave last
    // 8: insert cursors only; the new object id as VT_I8 (VT_I4 when it fits).
    virtual HRESULT InsertRow(IRowBuffer* buffer, VARIANT* oid) = 0;
    virtual HRESULT Flush() = 0;                                       // 9
};

DALK_INTERFACE_(ITable, IUnknown, "{FCB01CB5-9F0B-11D0-BEC7-00805F7C4268}") {
    virtual HRESULT FindField(BSTR name, LONG* index) = 0;             // 3
    virtual HRESULT get_Fields(IFields** fields) = 0;                  // 4
    DALK_RESERVED_SLOTS(5, 5)
    virtual HRESULT AddField(IField* field) = 0;                       // 6
    virtual HRESULT DeleteField(IField* field) = 0;                    // 7
    DALK_RESERVED_SLOTS(8, 9)
    virtual HRESULT get_HasOID(VARIANT_BOOL* has) = 0;                 // 10
    virtual HRESULT get_OIDFieldName(BSTR* name) = 0;                  // 11
    DALK_RESERVED_SLOTS(12, 16)
    virtual HRESULT GetRow(LONGLONG oid, IRow** row) = 0;              // 17: E_INVALIDARG when there is none
    DALK_RESERVED_SLOTS(18, 18)
    virtual HRESULT CreateRowBuffer(IRowBuffer** buffer) = 0;          // 19
    // 20: writes every non-null value of the buffer (except the object id) into each row
    // the filter selects.
    virtual HRESULT UpdateSearchedRows(IQueryFilter* filter, IRowBuffer* buffer) = 0;
    DALK_RESERVED_SLOTS(21, 21)
    virtual HRESULT RowCount(IQueryFilter* filter, LONGLONG* count) = 0;  // 22
    virtual HRESULT Search(IQueryFilter* filter, VARIANT_BOOL recycling, ICursor** cursor) = 0;  // 23
    virtual HRESULT Update(IQueryFilter* filter, VARIANT_BOOL recycling, ICursor** cursor) = 0;  // 24
    // 25: useBuffering is accepted for its meaning to callers; rows are written at once.
    virtual HRESULT Insert(VARIANT_BOOL useBuffering, ICursor** cursor) = 0;
    // 26: the selection type is accepted as given; option kSelectionOptionEmpty (3) makes an
    // empty selection whatever the filter; the workspace may be null.
    virtual HRESULT Select(IQueryFilter* filter, LONG selectionType, LONG option, IWorkspace* selectionContainer,
                           ISelectionSet** selection) = 0;
};

DALK_INTERFACE_(ISelectionSet, IUnknown, "{7C4A3E10-3B5D-4E8A-A1C2-52B1D0F0A602}") {
    virtual HRESULT get_Target(ITable** table) = 0;                    // 3
    virtual HRESULT get_IDs(IFIDSet** ids) = 0;                        // 4: a copy
    virtual HRESULT AddList(LONG count, const LONGLONG* ids) = 0;      // 5
    virtual HRESULT get_Count(LONGLONG* count) = 0;                    // 6
    virtual HRESULT Add(LONGLONG id) = 0;                              // 7
    virtual HRESULT RemoveList(LONG count, const LONGLONG* ids) = 0;   // 8
    DALK_RESERVED_SLOTS(9, 9)
    // 10: the selected rows that also pass the filter, in id order.
    virtual HRESULT Search(IQueryFilter* filter, VARIANT_BOOL recycling, ICursor** cursor) = 0;
};

// Validates field names for a workspace: invalid characters become "_", a leading digit
// gets an "F" in front, reserved words and repeats get a "_1", "_2" suffix, and names are
// cut to the workspace's limit (10 for dBASE and shapefiles, 64 otherwise). The fixed
// collection is always handed out with S_OK; errors is an IStringArray of the original
// names that were changed (null when none was).
DALK_INTERFACE_(IFieldChecker, IUnknown, "{7370629B-3E8F-11D2-AAE0-00C04FA33C20}") {
    virtual HRESULT Validate(IFields* fields, IUnknown** errors, IFields** fixedFields) = 0;  // 3
    DALK_RESERVED_SLOTS(4, 4)
    // 5: the same validation, called by some callers for a collection of one field.
    virtual HRESULT ValidateField(IFields* fields, IUnknown** errors, IFields** fixedFields) = 0;
    DALK_RESERVED_SLOTS(6, 6)
    // 7: the workspace, or a dataset whose workspace is meant; null = the 64-character rules.
    virtual HRESULT putref_ValidateWorkspace(IUnknown* workspace) = 0;
    virtual HRESULT get_ValidateWorkspace(IUnknown** workspace) = 0;   // 8
};

// The schema lock of a table: 1 shared, 2 exclusive. Schema changes of the legacy
// callbacks take it exclusive around the change.
DALK_INTERFACE_(ISchemaLock, IUnknown, "{DCA648E5-0FBB-11D3-80A5-00C04F686238}") {
    virtual HRESULT ChangeSchemaLock(LONG type) = 0;                   // 3
};

// An object that stands for a table without being one (a layer or a table view).
DALK_INTERFACE_(ITableHolder, IUnknown, "{E9075692-7072-11D3-A11E-0000F8775BF9}") {
    virtual HRESULT get_Table(ITable** table) = 0;                     // 3
};

struct IFeatureClass;

DALK_INTERFACE_(IFeatureWorkspace, IUnknown, "{D9CAB491-3F69-11D1-B095-0000F8780820}") {
    virtual HRESULT OpenTable(BSTR name, ITable** table) = 0;          // 3
    // 4: a field of type 6 names the object id, one of type 7 (feature classes only) the
    // shape; the class ids and keyword are accepted as given.
    virtual HRESULT CreateTable(BSTR name, IFields* fields, const GUID* objectClass, const GUID* extensionClass,
                                BSTR keyword, ITable** table) = 0;
    virtual HRESULT OpenFeatureClass(BSTR name, IFeatureClass** featureClass) = 0;  // 5
    // 6: shapeType is a dalkGeometryType; sr may be null.
    virtual HRESULT CreateFeatureClass(BSTR name, IFields* fields, LONG shapeType, ISpatialReference* sr,
                                       IFeatureClass** featureClass) = 0;
};
