// Raster datasets, their locks, workspaces and workspace factories. A raster dataset wraps
// one GDALDataset: a GeoTIFF in a file-system workspace (a folder) or a GDAL MEM dataset in
// the in-memory workspace, where datasets are kept by name for the life of the process.
#pragma once

#include "platform/com/unknown.h"
#include "platform/com/variant_types.h"
#include "platform/host/geometry.h"
#include "platform/host/raster.h"

struct IWorkspace;
struct IName;

DALK_INTERFACE_(IRasterDataset, IUnknown, "{7ACA3D01-0629-11D2-8D24-0000F8780535}") {
    virtual HRESULT get_Format(BSTR* format) = 0;                      // 3: "TIFF", "MEM"
    virtual HRESULT get_SensorType(BSTR* sensor) = 0;                  // 4
    virtual HRESULT get_CompressionType(BSTR* compression) = 0;        // 5: "NONE" when uncompressed
    virtual HRESULT CreateDefaultRaster(IRaster** raster) = 0;         // 6: all bands, native props
    // 7 and 10: the inner raster band (CLSID_InnerRasterBand) opens itself on the first band
    // of the dataset at a path, for update (7) or for reading (10); other datasets E_NOTIMPL.
    virtual HRESULT OpenOnPath(BSTR) { return E_NOTIMPL; }
    DALK_RESERVED_SLOTS(8, 9)
    virtual HRESULT OpenOnPathForReading(BSTR) { return E_NOTIMPL; }
    virtual HRESULT get_CompleteName(BSTR* path) = 0;                  // 11: file path or MEM name
    DALK_RESERVED_SLOTS(12, 12)
};

DALK_INTERFACE_(IDataset, IUnknown, "{2D04C042-7766-11D0-B77D-00805F7CED21}") {
    virtual HRESULT get_Name(BSTR* name) = 0;                          // 3
    virtual HRESULT get_FullName(IUnknown** nameObject) = 0;           // 4
    virtual HRESULT get_BrowseName(BSTR* name) = 0;                    // 5
    virtual HRESULT put_BrowseName(BSTR name) = 0;                     // 6
    virtual HRESULT get_Type(LONG* type) = 0;                          // 7
    virtual HRESULT get_Category(BSTR* category) = 0;                  // 8
    virtual HRESULT get_Subsets(IUnknown** subsets) = 0;               // 9
    virtual HRESULT get_Workspace(IWorkspace** workspace) = 0;         // 10
    DALK_RESERVED_SLOTS(11, 14)
    virtual HRESULT Delete() = 0;                                      // 15: removes file / MEM entry
    DALK_RESERVED_SLOTS(16, 17)
};

// The dataset's raster (the raster of the whole dataset).
DALK_INTERFACE_(IRasterDatasetRaster, IUnknown, "{76AA6A59-25B4-4F26-9079-7A634759FED9}") {
    DALK_RESERVED_SLOTS(3, 13)
    virtual HRESULT get_Raster(IRaster** raster) = 0;                  // 14
};

// Storage of a dataset: its native block size and completion after writing.
DALK_INTERFACE_(IRasterStorage, IUnknown, "{2C046294-251C-43B4-8CFF-D80C24DEC088}") {
    DALK_RESERVED_SLOTS(3, 15)
    virtual HRESULT get_BlockWidth(LONG* width) = 0;                   // 16
    virtual HRESULT get_BlockHeight(LONG* height) = 0;                 // 17
    DALK_RESERVED_SLOTS(18, 23)
    virtual HRESULT Complete() = 0;                                    // 24: flush after writing
};

// Statistics the dataset computes itself (a full read of every band).
DALK_INTERFACE_(IRasterDatasetStatistics, IUnknown, "{8E68E3DA-30D6-492B-B12E-CA2669A106EF}") {
    DALK_RESERVED_SLOTS(3, 14)
    virtual HRESULT ComputeStatistics(LONG skipX, LONG skipY, VARIANT ignoreValues, VARIANT_BOOL force) = 0;  // 15
};

DALK_INTERFACE_(IRasterDatasetEdit, IUnknown, "{BA86A917-98EC-4994-B692-760ABEDCC306}") {
    DALK_RESERVED_SLOTS(3, 5)
    virtual HRESULT BuildStatistics(LONG options) = 0;                 // 6
};

// The dataset builds its own value attribute table (options 0; -1 = even when overflowed).
DALK_INTERFACE_(IRasterDatasetVat, IUnknown, "{38D0C7E1-18CB-49B2-B197-03E4F069EA10}") {
    DALK_RESERVED_SLOTS(3, 9)
    virtual HRESULT BuildAttributeTable(LONG options) = 0;             // 10
};

// Builds a value attribute table from a table sink ({B2768AB2-...}).
DALK_INTERFACE_(IRasterVatBuilder, IUnknown, "{DE8327BB-E318-4810-AC49-D0343D0BC571}") {
    DALK_RESERVED_SLOTS(3, 3)
    virtual HRESULT put_UniqueValueLimit(LONG limit) = 0;              // 4
    virtual HRESULT BuildFromValues(IUnknown* valueTable) = 0;         // 5
};

// The dataset lock. Take(seconds): < 0 waits until free, 0 tries once, > 0 waits that long;
// E_PENDING when the lock stays taken, and at once when the calling thread already holds
// it (waiting would never end). ReleaseLock: S_FALSE when not taken.
DALK_INTERFACE_(IRasterDatasetLock, IUnknown, "{CD075F9E-617A-4B50-8FF8-BA20A2A0E3DF}") {
    virtual HRESULT get_IsLocked(VARIANT_BOOL* locked) = 0;            // 3
    virtual HRESULT Take(double seconds) = 0;                          // 4
    virtual HRESULT ReleaseLock() = 0;                                 // 5
};

// Presence of the multidimensional flag; both IIDs answer the same object.
DALK_INTERFACE_(IRasterDatasetMultidim, IUnknown, "{54CEA947-0DA1-4EFD-AE5A-119E15AF7DB4}") {
    virtual HRESULT putref_Object(IUnknown* object) = 0;               // 3
    virtual HRESULT get_Object(IUnknown** object) = 0;                 // 4
    virtual HRESULT get_IsMultidimensional(VARIANT_BOOL* md) = 0;      // 5
};

DALK_INTERFACE_(IWorkspace, IUnknown, "{D4803EE1-79F4-11D0-97FC-0080C7F79481}") {
    virtual HRESULT get_PathName(BSTR* path) = 0;                      // 3: folder, or "InMemory"
    virtual HRESULT get_WorkspaceName(IName** name) = 0;               // 4
    DALK_RESERVED_SLOTS(5, 7)
    virtual HRESULT get_Type(LONG* type) = 0;                          // 8: 0 file system, 1 in memory
};

struct IWorkspaceFactory;

// A name object; names of workspaces also lead to the factory that made them (slot 8).
DALK_INTERFACE_(IName, IUnknown, "{4BA33331-D55F-11D1-8882-0000F877762D}") {
    virtual HRESULT get_NameString(BSTR* text) = 0;                    // 3
    virtual HRESULT put_NameString(BSTR text) = 0;                     // 4
    virtual HRESULT Open(IUnknown** object) = 0;                       // 5: a workspace's IWorkspace
    DALK_RESERVED_SLOTS(6, 7)
    virtual HRESULT get_WorkspaceFactory(IWorkspaceFactory** factory) = 0;  // 8
};

DALK_INTERFACE_(IWorkspaceFactory, IUnknown, "{F173FC16-D63A-11D1-AA81-00C04FA33A15}") {
    virtual HRESULT IsWorkspace(BSTR path, VARIANT_BOOL* is) = 0;      // 3
    virtual HRESULT OpenFromFile(BSTR path, HANDLE window, IWorkspace** workspace) = 0;  // 4
    // 5: the in-memory factory makes (or finds) the workspace `name`; the file-system one
    // creates folder parent/name.
    virtual HRESULT Create(BSTR parent, BSTR name, IUnknown* properties, HANDLE window, IName** out) = 0;
};

DALK_INTERFACE_(IWorkspaceFactoryClass, IUnknown, "{3B916CDD-E139-11D2-9F38-00C04F6BC61A}") {
    DALK_RESERVED_SLOTS(3, 3)
    virtual HRESULT GetClassID(CLSID* clsid, void* reserved) = 0;      // 4
};

// Raster datasets of a workspace.
DALK_INTERFACE_(IRasterWorkspace, IUnknown, "{AAE25031-35FB-11D2-B1F2-00C04F8EDEFF}") {
    virtual HRESULT OpenRasterDataset(BSTR name, IRasterDataset** dataset) = 0;  // 3
    // 4: a new dataset: GeoTIFF (name gets ".tif" when it has no extension) or MEM.
    // origin is the lower-left corner; noData VT_EMPTY for none.
    virtual HRESULT CreateRasterDataset(BSTR name, LONG bandCount, rstPixelType type, double originX,
                                        double originY, LONG columns, LONG rows, double cellX, double cellY,
                                        ISpatialReference* sr, VARIANT noData, IRasterDataset** dataset) = 0;
};
