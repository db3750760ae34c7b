// IVURasterIOCallbacks: the raster half of VUCallbackManager, through which the legacy
// engine's grid symbol-table callbacks (symtbl_callbacks.cpp) open and create the host's
// rasters, set the analysis window and mask, and read and write cells and rows. Every
// host raster is read on the analysis window through its entry's analysis raster and one
// cached pixel block (the entry's row block).
#pragma once

#include "platform/com/types.h"
#include "platform/com/unknown.h"

// Carries raster work from the grid engine to the host through one COM interface of pure virtual
// methods. An open or create call writes a LONG raster id, and calls such as GetRow and PutRow
// take that id in place of a name or pointer. Results come back through out parameters, while the
// return value carries the HRESULT. Cell data travels as untyped pointers with no buffer size, so
// caller and implementer must agree on cell type and extent beforehand. Declaration order is the
// vtable layout, so moving, adding or removing a method breaks callers built against the old
// order.
DALK_INTERFACE_(IVURasterIOCallbacks, IUnknown, "{19A047CC-0CDE-445E-99E8-1C392BB649FF}") {
    virtual HRESULT OpenRaster(BSTR name, LONG mode, LONG access, LONG* cellType, LONG* description,
                               double* cellSize, LONG* rasterId) = 0;
    virtual HRESULT OpenRasterResolved(BSTR name, LONG mode, LONG access, LONG* cellType, LONG* description,
                                       double* cellSize, LONG* rasterId) = 0;
    virtual HRESULT OpenStack(BSTR name, LONG mode, LONG access, LONG* cellType, LONG* word, LONG* flags,
                              double* cellSize, double* box, LONG* rasterId) = 0;
    virtual HRESULT CreateRaster(BSTR name, LONG mode, LONG access, LONG bandCount, VARIANT_BOOL stack,
                                 const LONG* description, LONG valueA, LONG valueB, LONG* rasterId) = 0;
    virtual HRESULT CreateRasterTiled(BSTR name, LONG mode, LONG access, LONG bandCount, VARIANT_BOOL stack,
                                      const LONG* description, LONG valueA, LONG valueB, LONG tileColumns,
                                      LONG tileRows, LONG* rasterId) = 0;
    // Two strings come back; by COM convention the caller owns both and frees them with
    // SysFreeString.
    virtual HRESULT GetRasterName(LONG rasterId, BSTR* symbolName, BSTR* itemName) = 0;
    // Takes no raster id, unlike SetRasterWindow, so this window is not tied to one raster. The
    // requested box is const and the answer goes to outBox, so the request is not changed in
    // place.
    virtual HRESULT SetWindow(const double* box, const double* cellSize, double* outBox) = 0;
    virtual HRESULT ClearWindow() = 0;
    virtual HRESULT SetRasterWindow(LONG rasterId, const double* box, const double* cellSize, double* outBox) = 0;
    virtual HRESULT ClearRasterWindow(LONG rasterId) = 0;
    virtual HRESULT GetRasterWindow(LONG rasterId, LONG* columns, LONG* rows, double* cellSize, double* box) = 0;
    virtual HRESULT MapToCell(LONG rasterId, double x, double y, LONG* column, LONG* row) = 0;
    virtual HRESULT SetMask(BSTR name, LONG flag, LONG* result) = 0;
    virtual HRESULT ClearMask() = 0;
    virtual HRESULT GetBlockSize(LONG* columns, LONG* rows) = 0;
    virtual HRESULT SetBlockSize(LONG columns, LONG rows) = 0;
    virtual HRESULT GetOutputOption(LONG* option) = 0;
    virtual HRESULT SetOutputOption(LONG option) = 0;
    virtual HRESULT GetCell(LONG rasterId, LONG column, LONG row, LONG selector, void* value) = 0;
    virtual HRESULT PutCell(LONG rasterId, LONG column, LONG row, LONG selector, const void* value) = 0;
    virtual HRESULT GetRow(LONG rasterId, LONG row, LONG selector, void* buffer) = 0;
    virtual HRESULT PutRow(LONG rasterId, LONG row, const void* buffer) = 0;
    // Holds a vtable slot between PutRow and PutRowEx; without it each later method would move up
    // by one.
    virtual HRESULT Reserved() = 0;
    virtual HRESULT PutRowEx(LONG rasterId, LONG blockColumn, LONG blockRow, void** rows) = 0;
    // The target is an array of row pointers, not one block, so the rows need not be adjacent in
    // memory.
    virtual HRESULT GetWindow(LONG rasterId, LONG x, LONG y, LONG width, LONG height, LONG selector,
                              void** rows) = 0;
    virtual HRESULT PutWindow(LONG rasterId, LONG x, LONG y, LONG width, LONG height, void** rows) = 0;
    // Despite the verb, the runs are input: both arrays are const, so an implementer reads from
    // them and writes nothing back.
    virtual HRESULT GetCellList(LONG rasterId, LONG row, LONG runCount, const LONG* runLengths,
                                const void* runValues) = 0;
    virtual HRESULT GetCellListMulti(LONG rasterId, LONG blockColumn, LONG blockRow, const LONG* runCounts,
                                     const LONG* const* runLengths, const void* const* runValues) = 0;
    // Has one pointer level more than GetWindow: the first index picks the band, the second the
    // row.
    virtual HRESULT GetBlockRows(LONG rasterId, LONG x, LONG y, LONG width, LONG height, LONG selector,
                                 void*** bandRows) = 0;
    virtual HRESULT PutBlockRows(LONG rasterId, LONG x, LONG y, LONG width, LONG height, void*** bandRows) = 0;
    virtual HRESULT GetBandRows(LONG rasterId, LONG row, LONG selector, void** bandRows) = 0;
    virtual HRESULT PutBandRows(LONG rasterId, LONG row, void** bandRows) = 0;
    virtual HRESULT ComputeStatistics(LONG rasterId, LONG option1, LONG option2) = 0;
    virtual HRESULT ParseOutputFormat(BSTR text, LONG* value, LONG* columns, LONG* rows) = 0;
    virtual HRESULT GetRowEx(LONG rasterId, LONG row, LONG selector, void* buffer) = 0;
    virtual HRESULT IsIntegerRaster(LONG index, LONG* flag) = 0;
    virtual HRESULT ComputeStatisticsDefault(LONG rasterId) = 0;
};
