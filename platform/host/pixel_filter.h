// Pixel filters of the host: a filter rewrites the cells and validity bits of every pixel
// block that a raster hands out (Read and the raster cursor), so every reader of a raster
// sees the filtered cells. The library's attribute-table filter attaches itself through
// the utility library (GEOUTIL_SetRasterTableFilter); the host's own null filter turns a
// raster into 1/0 by its NoData cells.
#pragma once

#include "platform/com/unknown.h"
#include "platform/com/variant_types.h"
#include "platform/host/pixel_block.h"

DALK_INTERFACE_(IPixelFilter, IUnknown, "{90E3DE9D-4FFF-4575-B833-3AD29A57EECA}") {
    virtual HRESULT GetSize(LONG* columns, LONG* rows) = 0;                   // 3: the neighbourhood size
    virtual HRESULT GetCenterPosition(LONG* column, LONG* row) = 0;           // 4
    virtual HRESULT Filter(IPixelBlock* block) = 0;                           // 5: in place
};

// Document versions a persisted object may be asked about.
enum dalkMivolaVersion : int32_t {
    dalkMivolaVersion80 = 0,
    dalkMivolaVersion81 = 1,
    dalkMivolaVersion82 = 2,
    dalkMivolaVersion83 = 3,
    dalkMivolaVersion90 = 4,
    dalkMivolaVersionCurrent = 4,
};

DALK_INTERFACE_(IDocumentVersionSupport, IUnknown, "{C9E7A782-3DDC-411F-8A66-908C579F123D}") {
    virtual HRESULT IsSupportedAtVersion(dalkMivolaVersion version, VARIANT_BOOL* supported) = 0;  // 3
    // 4: an object that an older document can hold in place of this one (VT_UNKNOWN), or
    // VT_EMPTY when there is none.
    virtual HRESULT ConvertToSupportedObject(dalkMivolaVersion version, VARIANT* object) = 0;
};

enum dalkFilterAccessType : int32_t {
    dalkFilterAccessRead = 0,
    dalkFilterAccessReadWrite = 1,
};

DALK_INTERFACE_(IFilterAccess, IUnknown, "{4D1C2A87-3B0E-4F55-9C61-7E2AF0B1D2C4}") {
    virtual HRESULT get_Access(dalkFilterAccessType* access) = 0;            // 3
    virtual HRESULT put_Access(dalkFilterAccessType access) = 0;             // 4
};

// The filter a host raster applies to its blocks (one per raster object; null = none).
DALK_INTERFACE_(IRasterPixelFilter, IUnknown, "{B7E0F3C2-5A4D-4C8E-9F21-6D3B8A1C7E05}") {
    virtual HRESULT get_PixelFilter(IPixelFilter** filter) = 0;              // 3: S_FALSE and null if none
    virtual HRESULT putref_PixelFilter(IPixelFilter* filter) = 0;            // 4: null detaches
};

// The host's null pixel filter: kind 1 writes 1 where a cell is NoData and 0 elsewhere,
// kind 2 the reverse; every cell is valid afterwards.
DALK_INTERFACE_(INullPixelFilter, IUnknown, "{68EE5501-0DDA-4ECB-9981-367572A0BEFF}") {
    virtual HRESULT get_Kind(LONG* kind) = 0;                                // 3
    virtual HRESULT put_Kind(LONG kind) = 0;                                 // 4: 1 or 2, else E_INVALIDARG
};

// Whether documents keep the object ids of a filter's selection (the host keeps them).
DALK_INTERFACE_(ISelectionPersistSetting, IUnknown, "{A231C0E1-0BDB-11D4-9FEA-00C04F6BC78E}") {
    virtual HRESULT get_SaveSelectionIds(VARIANT_BOOL* save) = 0;          // 3
};

namespace dalk::host {
inline constexpr CLSID CLSID_SelectionPersistSetting = dalk::ParseGuid("{E3875B71-D9F5-11D1-ADD4-080009EC732A}");
inline constexpr CLSID CLSID_NullPixelFilter = dalk::ParseGuid("{57E02DB1-85BD-454A-ABB9-D16A7F8AE1D2}");
void RegisterPixelFilterClasses();
}  // namespace dalk::host
