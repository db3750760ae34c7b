// Grid I/O library of the legacy engine family: its two call tables (the message and
// INFO hooks, the symbol-table callbacks), start and end, and the float NoData of legacy
// cells.
#pragma once

#include "platform/legacy/lumbro/lumbro.h"

extern "C" {
CALL_Table* GRIDIO_Call();
CALL_Table* SYMTBL_Call();
int32_t gridioinitC();  // non-zero on success
void gridioendC();

// Float NoData of legacy cells; read, never written.
extern const float MISSINGFLOAT;

// Grid channels on the engine's own grids (files and "in_memory\name"). A channel id is
// positive and below 1,000,000, so it never meets a raster symbol id. Cells cross as
// 4-byte values: int32 with NoData -2147483647 (type 1) or float32 with MISSINGFLOAT
// (type 2). Description words: [3] depth 32, [4] 1 integer / 2 float, [5] 1 for float,
// [7] the bits of 1.0f; the others 0.
int32_t CellLyrOpen(const char* path, const char* item, int32_t mode, int32_t access, int32_t* type,
                    int32_t description[64], double cellSize[2]);
// A new grid: description word 4 gives the kind, cellSize[0] the cell, box xmin, ymin,
// xmax, ymax the extent (whole cells from its top-left corner). The grid appears under
// its name only when the channel is closed.
int32_t CellLyrCreate(const char* path, int32_t mode, int32_t access, const int32_t* description,
                      const double* cellSize, const double box[4]);
int32_t CellLyrCreateTiled(const char* path, int32_t mode, int32_t access, const int32_t* description,
                           const double* cellSize, const double box[4], int32_t tileColumns, int32_t tileRows);
// One row of a channel's cells (as many as the grid has columns); 0 or -1.
int32_t CellLyrGetRow(int32_t channel, int32_t row, void* cells);
int32_t CellLyrPutRow(int32_t channel, int32_t row, const void* cells);
// The path a channel was opened or created with, copied into `path` of `size` bytes with
// its terminator; its length, or -1 for an unknown channel or a path that does not fit.
int32_t CellLyrName(int32_t channel, char* path, int32_t size);
// Closes a channel; a created grid is completed (statistics stored) and put in place. 0 or -1.
int32_t CellLyrClose(int32_t channel);
// Closes a channel like CellLyrClose; a created integer grid with data cells gets its VAT
// built as well. 0 or -1.
int32_t CellLyrCloseForceVat(int32_t channel, int32_t a2);

// Deletes a grid and its statistics and value table; 0, or -1 when there was none.
int32_t CellLyrDelete(const char* path);
int32_t GridDelete(const char* path);

// Statistics of a grid: the stored ones, else computed over its cells (not stored).
// 0 on success, -1 when the grid cannot be read or has no data cell.
int32_t StaGetDbl(const char* path, double* minimum, double* maximum, double* mean, double* stddev);
int32_t StaGetMinmaxDbl(const char* path, double* minimum, double* maximum);
// The cell of the grid (a path, "in_memory\\x" or a symbol) under (x, y): 1 with *type 1 and *integer
// for an integer grid, *type 2 and *real for a float one; 0 outside the grid or on NoData,
// -1 when the grid cannot be read. The last three outs are not written.
int32_t GridCellValue(const char* grid, double x, double y, int32_t* type, int32_t* integer, float* real, void* a7,
                      void* a8, void* a9);
// Stores statistics with the grid; 0 or -1.
int32_t StaPutDbl(const char* path, double minimum, double maximum, double mean, double stddev);

// Builds the value table of an integer grid, a dBASE table "<path>.vat.dbf" with VALUE and
// COUNT, one row per value in ascending order. 0, or -1 (a float grid, no data cell, a
// write failure; the failure is also reported through the I/O message hook).
int32_t VatBuild(const char* path, int32_t a2, int32_t a3, int32_t a4);

// A free INFO table name in the workspace folder ("info" and a number), valid until the
// next call on the thread; null when no name is free.
const char* GetInfoTempName(const char* workspace);
// The same with the stem stem1 followed by stem2 (either may be null).
const char* GetInfoTempName2(const char* folder, const char* stem1, const char* stem2);

// The stack at `stack` of the grids named in the first `count` buffers (260 bytes each,
// empty ones passed over; the item name and the mode are not read): stack_writer.h. 0 with
// the number of members in *word, or -1 (count <= 0, a name without its terminator in its
// buffer, members on different grids, a write failure: the reason in the pending messages).
int32_t StackMake(const char* stack, const char* item, int32_t mode, int32_t count, int32_t* word,
                  char (*names)[260]);

// In-memory remap channels for the histogram counters: a value in [lower[i], upper[i]]
// gets class outputs[i]; ranges are taken by their lower bound and where they meet or
// overlap the first so taken wins (the RECLASS rule); a value in no range has no class.
// The name and the other arguments are not read. A channel id (1 and up), or -1 with the
// reason in the pending message list (no ranges, a bound that is not a number, a lower
// bound above its upper, outputs spanning more than 2147483647 classes).
int32_t RMPMemoInit(const char* name, int32_t a2, int32_t a3, int32_t a4, const double* lowerBounds,
                    const double* upperBounds, const int32_t* outputs, int32_t count, int32_t a9);
// The lowest lower and highest upper bound, the output width (highest - lowest + 1), the
// lowest and highest output; null outs are not written. 0, or -1 for an unknown channel.
int32_t RMPInformation(int32_t channel, double* inputMinimum, double* inputMaximum, int32_t* outputWidth,
                       int32_t* lowestOutput, int32_t* highestOutput);
// 0, or -1 for an unknown channel.
int32_t RMPChannelFree(int32_t channel);
}

// Value tables opened by handle (the engine's VAT of an output grid). The handle is the
// engine's own 32-byte block; for a table of this library its table id is -1 and its
// reserved word names the pending table. Every change is written through at once, under a
// temporary name renamed into place, so the table on disk is always whole. Item definitions
// are five words: start column, width, INFO type code (1 date, 2 character, 3 integer,
// 4 number, 5 binary integer, 6 float), decimals (-1 none), output width.
extern "C" {
struct ValueTableHandle {
    void* descriptor;
    int32_t mode;
    int32_t tableId;
    int32_t reserved;
    int32_t rowCount;
    int32_t recordLength;
    int32_t itemCount;
};
static_assert(sizeof(ValueTableHandle) == 32, "the engine's handle layout");

// A new VAT for the integer grid file at path: VALUE and COUNT, then the template's items
// (a handle of this library, or null). Replaces an existing table. 0 or -1.
int32_t VatCreate(const char* path, const ValueTableHandle* templateHandle, ValueTableHandle* handle);
// Adds an item; VatAddItem refuses once the table has records, VatAddItem2 does not (the
// new item is null on existing records). 0 or -1 (VALUE, COUNT or a repeated name too).
int32_t VatAddItem(ValueTableHandle* handle, const char* item, const char* text, const int32_t* definition);
int32_t VatAddItem2(ValueTableHandle* handle, const char* item, const char* text, const int32_t* definition);
// Writes a record laid out by the item definitions (VALUE and COUNT 4-byte integers at
// columns 1 and 5). Record 0 appends; 1 to the row count replaces that record. 0 or -1.
int32_t VatRecordPut2(ValueTableHandle* handle, int32_t record, const void* buffer);
// Ends a handle of this library (the table stays); 0, or -1 for a handle it does not know.
int32_t VatClose(ValueTableHandle* handle);

// Items of INFO tables (<path>/<name>.dbf). additCC adds an item (definition as above;
// the text is the item's alternate name, not kept) to every record as null and drops the
// "_TMP" placeholder of a new table; dropitCC removes an item (not VALUE or COUNT of a
// VAT, not the last item). Both run under the caller's INFO lock (GRIDIO_Call 10 and 11)
// and write the table whole or not at all. infadiCC adds an item to the table open on an
// INFO channel through GRIDIO_Call 10, so that it takes the INFO lock. 0 or -1; a failure
// is also left in the pending message list.
int32_t additCC(const char* name, const char* path, int32_t flag, const char* item, const int32_t* definition,
                const char* text);
int32_t dropitCC(const char* name, const char* path, int32_t flag, const char* item);
int32_t infadiCC(int32_t channel, const char* item, const char* text, const int32_t* definition);
}
