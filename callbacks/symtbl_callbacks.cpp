// The grid symbol-table callbacks (SYMTBL_Call) for raster access, and their installation.
// Each callback makes the calling thread's callback manager or symbol table by CLSID,
// calls one or two methods, releases everything and answers the legacy code of its
// convention (legacy_conventions.h). No exception leaves a callback.
#include "callbacks/symtbl_callbacks.h"

#include "callbacks/callback_frame.h"
#include "callbacks/legacy_conventions.h"
#include "callbacks/symtbl_tables.h"
#include "callbacks/vu_callback_manager.h"
#include "engine/vu_symbol_table_interfaces.h"
#include "platform/host/host.h"
#include "platform/host/table/table.h"
#include "platform/legacy/dravis/symtbl_slots.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "platform/tolvek/string816.h"
#include "server/class_map.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace dalk {
namespace {
using namespace legacy_result;

using callbacks::Guard;
using callbacks::ThreadObject;

// Each helper asks for one interface of the calling thread's object: two of them address the
// callback manager and two the symbol table. Any of them can come back null, and the callbacks
// below test for that before use.
ComPtr<IVURasterIOCallbacks> RasterIO() { return ThreadObject<IVURasterIOCallbacks>(kClsidVUCallbackManager); }
ComPtr<IVUCallbackManager> Manager() { return ThreadObject<IVUCallbackManager>(kClsidVUCallbackManager); }
ComPtr<IVUSymbolTable> Symbols() { return ThreadObject<IVUSymbolTable>(kClsidVUSymbolTable); }
ComPtr<IVURasterSymbolTable> RasterSymbols() { return ThreadObject<IVURasterSymbolTable>(kClsidVUSymbolTable); }

// The raster-id methods through the thread's IVURasterIOCallbacks; E_FAIL without one.
template <class Fn>
HRESULT WithRasterIO(Fn&& call) {
    // The ComPtr holds its reference until the lambda has returned, so the raw pointer given to
    // the lambda must not be kept beyond the call.
    ComPtr<IVURasterIOCallbacks> io = RasterIO();
    return io ? call(io.Get()) : E_FAIL;
}

// Copies a text with the caller's buffer size; a text that does not fit leaves the buffer
// empty and fails.
bool CopyBounded(const std::string& text, char* buffer, int32_t size) {
    // The size includes the terminating zero: "abc" needs 4, and with 3 the buffer becomes empty
    // and the answer is false. A text is never cut short, since a shortened dataset name could
    // mean another dataset.
    if (!buffer || size < 1) return false;
    buffer[0] = 0;
    if (text.size() >= static_cast<size_t>(size)) return false;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

// ---- open and create ----

int32_t HasGeoDataset(const char* name) {
    // Failure answers 0 here and not -1, because the engine reads the result as a truth value.
    // VARIANT_TRUE is itself -1, so it goes through Test and is not returned raw.
    return Guard(0, [&] {
        ComPtr<IVUSymbolTable> symbols = Symbols();
        VARIANT_BOOL has = VARIANT_FALSE;
        if (!symbols || FAILED(symbols->HasGeoDataset(BString(name), kSymbolRaster, &has))) return 0;
        return Test(has);
    });
}

// The unnamed second parameter is not used but must stay, as the engine passes its arguments by
// position. The HRESULT is dropped on purpose of the id: it starts at -1 and is what the engine
// gets, so an open that sets no id answers -1.
int32_t OpenRaster(const char* name, int32_t, int32_t mode, int32_t access, int32_t* cellType, int32_t* description,
                   double* cellSize) {
    return Guard(-1, [&] {
        LONG id = -1;
        WithRasterIO([&](IVURasterIOCallbacks* io) {
            return io->OpenRaster(BString(name), mode, access, cellType, description, cellSize, &id);
        });
        return id;
    });
}

// Same argument list and same answer as OpenRaster; only the interface method differs.
int32_t OpenRasterResolved(const char* name, int32_t, int32_t mode, int32_t access, int32_t* cellType,
                           int32_t* description, double* cellSize) {
    return Guard(-1, [&] {
        LONG id = -1;
        WithRasterIO([&](IVURasterIOCallbacks* io) {
            return io->OpenRasterResolved(BString(name), mode, access, cellType, description, cellSize, &id);
        });
        return id;
    });
}

// A single raster is created as one band with the stack flag off (the 1 and VARIANT_FALSE);
// CreateStack reaches the same method with the engine's band count and VARIANT_TRUE.
int32_t CreateRaster(const char* name, int32_t mode, int32_t access, int32_t* description, int32_t valueA,
                     int32_t valueB) {
    return Guard(-1, [&] {
        LONG id = -1;
        WithRasterIO([&](IVURasterIOCallbacks* io) {
            return io->CreateRaster(BString(name), mode, access, 1, VARIANT_FALSE, description, valueA, valueB, &id);
        });
        return id;
    });
}

int32_t CreateRasterTiled(const char* name, int32_t mode, int32_t access, int32_t* description, int32_t valueA,
                          int32_t valueB, int32_t tileColumns, int32_t tileRows) {
    return Guard(-1, [&] {
        LONG id = -1;
        WithRasterIO([&](IVURasterIOCallbacks* io) {
            return io->CreateRasterTiled(BString(name), mode, access, 1, VARIANT_FALSE, description, valueA, valueB,
                                         tileColumns, tileRows, &id);
        });
        return id;
    });
}

// The 256-byte description of a stack creation: words 3, 4 and 5 from the engine's
// sixth, fifth and seventh arguments.
void StackDescription(int32_t a5, int32_t a6, int32_t a7, int32_t words[64]) {
    // The parameter is a pointer here, so sizeof would not give the array's size; 256 is 64 words
    // of 4 bytes. Clearing comes first because only three of the words are set afterwards.
    // Arguments a5 = 100, a6 = 200, a7 = 1 give words[3] = 200, words[4] = 100 and words[5] = 1:
    // the first two change places.
    std::memset(words, 0, 256);
    words[3] = a6;
    words[4] = a5;
    words[5] = a7;
}

int32_t CreateStack(const char* name, int32_t mode, int32_t access, int32_t bands, int32_t a5, int32_t a6, int32_t a7,
                    int32_t valueA, int32_t valueB) {
    return Guard(-1, [&] {
        int32_t words[64];
        StackDescription(a5, a6, a7, words);
        LONG id = -1;
        WithRasterIO([&](IVURasterIOCallbacks* io) {
            return io->CreateRaster(BString(name), mode, access, bands, VARIANT_TRUE, words, valueA, valueB, &id);
        });
        return id;
    });
}

// The three unnamed parameters before the tile sizes only hold their places in the engine's
// argument list. Unlike CreateStack, the status of the creation is kept and passed to GuardedValue
// with the id.
int32_t CreateStackTiled(const char* name, int32_t mode, int32_t access, int32_t bands, int32_t a5, int32_t a6,
                         int32_t a7, int32_t valueA, int32_t valueB, int32_t, int32_t, int32_t, int32_t tileColumns,
                         int32_t tileRows) {
    return Guard(-1, [&] {
        int32_t words[64];
        StackDescription(a5, a6, a7, words);
        LONG id = -1;
        const HRESULT hr = WithRasterIO([&](IVURasterIOCallbacks* io) {
            return io->CreateRasterTiled(BString(name), mode, access, bands, VARIANT_TRUE, words, valueA, valueB,
                                         tileColumns, tileRows, &id);
        });
        return GuardedValue(hr, id);
    });
}

int32_t OpenStack(const char* name, int32_t mode, int32_t access, int32_t* cellType, int32_t* word, int32_t* flags,
                  double* cellSize, double* box) {
    return Guard(-1, [&] {
        LONG id = -1;
        WithRasterIO([&](IVURasterIOCallbacks* io) {
            return io->OpenStack(BString(name), mode, access, cellType, word, flags, cellSize, box, &id);
        });
        return id;
    });
}

// Statistics request of an output (or close of an input): -1 for a number below the
// raster range, without making the callback manager.
int32_t StatisticsRequest(int32_t id, LONG option1, LONG option2, int32_t slot) {
    return Guard(-1, [&] {
        ComPtr<IVURasterSymbolTable> rasters = RasterSymbols();
        // Starts as false so that a missing symbol table or a failed range test does not stop the
        // request; only a definite answer that the number is below the range does.
        VARIANT_BOOL below = VARIANT_FALSE;
        if (rasters && SUCCEEDED(rasters->IsNonRasterId(id, &below)) && below) return -1;
        ComPtr<IVURasterIOCallbacks> io = RasterIO();
        if (!io) return slot == 5 ? -1 : 1;
        const HRESULT hr = io->ComputeStatistics(id, option1, option2);
        return slot == 6 ? static_cast<int32_t>(hr) : ExactStatus(hr);
    });
}
int32_t Statistics00(int32_t id) { return StatisticsRequest(id, 0, 0, 4); }
int32_t StatisticsAll(int32_t id) { return StatisticsRequest(id, -1, -1, 5); }
int32_t StatisticsOnly(int32_t id) { return StatisticsRequest(id, -1, 0, 6); }
int32_t StatisticsStack(int32_t id) { return StatisticsRequest(id, -1, -1, 83); }

int32_t DeleteDataset(const char* name) {
    return Guard(-1, [&] {
        ComPtr<IVUCallbackManager> manager = Manager();
        return Status(manager ? manager->DeleteDataset(BString(name), kSymbolRaster) : E_FAIL);
    });
}

// ---- names and facts ----

int32_t RasterName(int32_t id, char* buffer, int32_t size, bool item) {
    // Serves both name slots: item decides which of the two output pointers is passed, and the
    // other is null. The buffer is emptied before the lookup, so the engine finds an empty text
    // there after a failure as well. An empty name keeps the status of the call, while one that
    // does not fit turns it into a failure.
    return Guard(-1, [&] {
        if (buffer && size > 0) buffer[0] = 0;
        BString text;
        HRESULT hr = WithRasterIO([&](IVURasterIOCallbacks* io) {
            return io->GetRasterName(id, item ? nullptr : &text, item ? &text : nullptr);
        });
        if (SUCCEEDED(hr) && text.c_str() && *text.c_str() &&
            !CopyBounded(String816Helper::convert(text.c_str()), buffer, size))
            hr = E_FAIL;
        return Status(hr);
    });
}
int32_t SymbolNameOfId(int32_t id, char* buffer, int32_t size) { return RasterName(id, buffer, size, false); }
int32_t ItemNameOfId(int32_t id, char* buffer, int32_t size) { return RasterName(id, buffer, size, true); }

// IndexFromId belongs to one interface of the symbol table and get_IntegerFlag to the other, so
// both are needed. An id without an entry answers the initial -1.
int32_t IntegerFlagOfId(int32_t id) {
    return Guard(-1, [&] {
        ComPtr<IVUSymbolTable> symbols = Symbols();
        ComPtr<IVURasterSymbolTable> rasters = RasterSymbols();
        LONG index = -1, flag = -1;
        if (symbols && rasters && SUCCEEDED(rasters->IndexFromId(id, &index))) {
            // The flag is read after the call that writes it.
            const HRESULT hr = symbols->get_IntegerFlag(index, kSymbolRaster, &flag);
            return PlainValue(hr, flag);
        }
        return flag;
    });
}

// cellSize must have room for two doubles, since the method writes to elements 0 and 1.
int32_t CellSizeOfId(int32_t id, double* cellSize) {
    return Guard(-1, [&] {
        ComPtr<IVURasterSymbolTable> rasters = RasterSymbols();
        LONG index = -1;
        if (!rasters || !cellSize || FAILED(rasters->IndexFromId(id, &index))) return -1;
        return Status(rasters->GetCellSize(index, &cellSize[0], &cellSize[1]));
    });
}

int32_t StoredBitsOfId(int32_t id) {
    return Guard(-1, [&] {
        ComPtr<IVURasterSymbolTable> rasters = RasterSymbols();
        LONG index = -1, bits = 0;
        if (!rasters || FAILED(rasters->IndexFromId(id, &index))) return -1;
        // The call and the answer are separate statements because C++ does not fix the order in
        // which arguments are evaluated: written as one expression, bits could be read as 0 before
        // the call fills it.
        const HRESULT hr = rasters->get_StoredValueBits(index, &bits);
        return GuardedValue(hr, bits);
    });
}

// A size held by the callback manager wins over the raster's own, and only when both numbers are
// at least 1. With 128 by 64 the answer is 1 at once; with 0 by 64 the raster's entry is asked,
// and it writes over both numbers.
int32_t BlockSizeOfId(int32_t id, int32_t* columns, int32_t* rows) {
    return Guard(-1, [&] {
        ComPtr<IVURasterIOCallbacks> io = RasterIO();
        if (!io || !columns || !rows) return -1;
        io->GetBlockSize(columns, rows);
        if (*columns >= 1 && *rows >= 1) return 1;
        ComPtr<IVURasterSymbolTable> rasters = RasterSymbols();
        LONG index = -1;
        if (!rasters || FAILED(rasters->IndexFromId(id, &index))) return -1;
        return Status(rasters->GetBlockSize(index, columns, rows));
    });
}

// Follows BlockSizeOfId up to the raster's own size, then lets the format text have its say. The
// raster's size must be in columns and rows before ParseOutputFormat receives the same pointers,
// so that they hold a valid size whatever the text specifies. The null stands for the format
// value, which this slot does not ask for.
int32_t BlockSizeForFormat(int32_t id, const char* format, int32_t* columns, int32_t* rows) {
    return Guard(-1, [&] {
        ComPtr<IVURasterIOCallbacks> io = RasterIO();
        if (!io || !columns || !rows) return -1;
        io->GetBlockSize(columns, rows);
        if (*columns >= 1 && *rows >= 1) return 1;
        ComPtr<IVURasterSymbolTable> rasters = RasterSymbols();
        LONG index = -1;
        if (!rasters || FAILED(rasters->IndexFromId(id, &index)) || FAILED(rasters->GetBlockSize(index, columns, rows)))
            return -1;
        return Status(io->ParseOutputFormat(BString(format), nullptr, columns, rows));
    });
}

int32_t ParseFormat(const char* format, int32_t* value, int32_t* columns, int32_t* rows) {
    return Guard(-1, [&] {
        return Status(WithRasterIO(
            [&](IVURasterIOCallbacks* io) { return io->ParseOutputFormat(BString(format), value, columns, rows); }));
    });
}

// Splits "name.item"; names that are not of the library go to the legacy routine.
int32_t SplitSymbolName(const char* expression, char* name, char* item) {
    return Guard(-1, [&] {
        ComPtr<IVUSymbolTable> symbols = Symbols();
        // All three pointers are checked before the name test, because ParseEvalueExp receives
        // them as they are.
        if (!symbols || !expression || !name || !item) return -1;
        BString text(expression);
        VARIANT_BOOL is = VARIANT_FALSE;
        if (FAILED(symbols->IsSymbolIdName(text, kSymbolRaster, &is))) return -1;
        if (!is) return ParseEvalueExp(expression, name, item);
        // Engine buffers hold 256 bytes.
        if (!CopyBounded(expression, name, 256)) return -1;
        // A symbol name is not split at all: the whole expression becomes the name, and the item
        // is the name of the raster's value field, or "VALUE" when no field or field name is
        // found. Find receives the kind by address, so it is compared again afterwards to make
        // sure that the entry is a raster.
        LONG kind = kSymbolRaster, index = -1;
        if (FAILED(symbols->Find(text, &kind, &index)) || kind != kSymbolRaster) return -1;
        std::string field = "VALUE";
        ComPtr<IField> value;
        if (SUCCEEDED(symbols->GetValueFieldAt(index, kSymbolRaster, &value)) && value) {
            BString fieldName;
            if (SUCCEEDED(value->get_Name(&fieldName)) && fieldName.c_str())
                field = String816Helper::convert(fieldName.c_str());
        }
        return CopyBounded(field, item, 256) ? 1 : -1;
    });
}

// The stubs for slots with nothing to do: ReturnZero fills slots such as 17, 29 and 35,
// ReturnMinusOne only slot 52. They read no arguments and make no objects.
int32_t ReturnZero() { return 0; }
int32_t ReturnMinusOne() { return -1; }

// ---- windows and mask ----

int32_t SetWindow(const double* box, const double* cellSize, double* outBox) {
    return Guard(-1, [&] {
        return Status(WithRasterIO([&](IVURasterIOCallbacks* io) { return io->SetWindow(box, cellSize, outBox); }));
    });
}
int32_t ClearWindow() {
    return Guard(-1, [&] { return Status(WithRasterIO([](IVURasterIOCallbacks* io) { return io->ClearWindow(); })); });
}
int32_t SetRasterWindow(int32_t id, const double* box, const double* cellSize, double* outBox) {
    return Guard(-1, [&] {
        return Status(
            WithRasterIO([&](IVURasterIOCallbacks* io) { return io->SetRasterWindow(id, box, cellSize, outBox); }));
    });
}
int32_t ClearRasterWindow(int32_t id) {
    return Guard(-1, [&] {
        return Status(WithRasterIO([&](IVURasterIOCallbacks* io) { return io->ClearRasterWindow(id); }));
    });
}
// GetRasterWindow has one output pointer for each fact, and this callback and the three after it
// each pass null for those they do not want. RunLengthRow also calls this one to learn how many
// cells a row has.
int32_t WindowColumns(int32_t id) {
    return Guard(-1, [&] {
        LONG columns = 0;
        const HRESULT hr = WithRasterIO(
            [&](IVURasterIOCallbacks* io) { return io->GetRasterWindow(id, &columns, nullptr, nullptr, nullptr); });
        return GuardedValue(hr, columns);
    });
}
int32_t WindowRows(int32_t id) {
    return Guard(-1, [&] {
        LONG rows = 0;
        const HRESULT hr = WithRasterIO(
            [&](IVURasterIOCallbacks* io) { return io->GetRasterWindow(id, nullptr, &rows, nullptr, nullptr); });
        return GuardedValue(hr, rows);
    });
}
int32_t WindowBox(int32_t id, double* box) {
    return Guard(-1, [&] {
        return Status(WithRasterIO(
            [&](IVURasterIOCallbacks* io) { return io->GetRasterWindow(id, nullptr, nullptr, nullptr, box); }));
    });
}
int32_t WindowCellSize(int32_t id, double* cellSize) {
    return Guard(-1, [&] {
        return Status(WithRasterIO(
            [&](IVURasterIOCallbacks* io) { return io->GetRasterWindow(id, nullptr, nullptr, cellSize, nullptr); }));
    });
}
int32_t MapToCell(int32_t id, double x, double y, int32_t* column, int32_t* row) {
    return Guard(-1, [&] {
        return Status(WithRasterIO([&](IVURasterIOCallbacks* io) { return io->MapToCell(id, x, y, column, row); }));
    });
}
int32_t SetMask(const char* name, int32_t flag, int32_t* result) {
    return Guard(-1, [&] {
        return Status(WithRasterIO([&](IVURasterIOCallbacks* io) { return io->SetMask(BString(name), flag, result); }));
    });
}
int32_t ClearMask() {
    return Guard(-1, [&] { return Status(WithRasterIO([](IVURasterIOCallbacks* io) { return io->ClearMask(); })); });
}

// The full path of the environment's mask, or an empty text.
int32_t MaskPath(char* buffer) {
    return Guard(-1, [&] {
        if (!buffer) return -1;
        buffer[0] = 0;
        ComPtr<IVUCallbackManager> manager = Manager();
        ComPtr<IRasterAnalysisEnvironment> environment;
        if (!manager || FAILED(manager->GetAnalysisEnvironment(&environment)) || !environment) return -1;
        ComPtr<IGeoDataset> mask;
        if (environment->get_Mask(&mask) == S_OK && mask) {
            ComPtr<IDataset> dataset;
            std::wstring path;
            if (SUCCEEDED(mask.As(dataset)) && dataset && SUCCEEDED(GEOUTIL_GetDatasetFullPathShort(dataset.Get(), path)))
                if (!CopyBounded(String816Helper::convert(path.c_str()), buffer, 260)) return -1;
        }
        return 1;
    });
}

// ---- cells, rows, windows ----

int32_t GetRowOf(int32_t id, int32_t row, void* buffer, LONG selector) {
    return Guard(-1, [&] {
        return Status(WithRasterIO([&](IVURasterIOCallbacks* io) { return io->GetRow(id, row, selector, buffer); }));
    });
}
int32_t GetRow0(int32_t id, int32_t row, void* buffer) { return GetRowOf(id, row, buffer, 0); }
int32_t GetRow1(int32_t id, int32_t row, void* buffer) { return GetRowOf(id, row, buffer, 1); }
int32_t GetRow2(int32_t id, int32_t row, void* buffer) { return GetRowOf(id, row, buffer, 2); }

// The same three selectors as GetRowOf, led to GetRowEx; slots 99 to 101 use it.
int32_t GetRowExOf(int32_t id, int32_t row, void* buffer, LONG selector) {
    return Guard(-1, [&] {
        return Status(WithRasterIO([&](IVURasterIOCallbacks* io) { return io->GetRowEx(id, row, selector, buffer); }));
    });
}
int32_t GetRowEx0(int32_t id, int32_t row, void* buffer) { return GetRowExOf(id, row, buffer, 0); }
int32_t GetRowEx1(int32_t id, int32_t row, void* buffer) { return GetRowExOf(id, row, buffer, 1); }
int32_t GetRowEx2(int32_t id, int32_t row, void* buffer) { return GetRowExOf(id, row, buffer, 2); }

int32_t PutRow(int32_t id, int32_t row, const void* buffer) {
    return Guard(-1, [&] {
        return Status(WithRasterIO([&](IVURasterIOCallbacks* io) { return io->PutRow(id, row, buffer); }));
    });
}

int32_t GetCellOf(int32_t id, int32_t column, int32_t row, void* value, LONG selector) {
    return Guard(-1, [&] {
        return Status(
            WithRasterIO([&](IVURasterIOCallbacks* io) { return io->GetCell(id, column, row, selector, value); }));
    });
}
int32_t GetCell0(int32_t id, int32_t column, int32_t row, void* value) { return GetCellOf(id, column, row, value, 0); }
int32_t GetCell1(int32_t id, int32_t column, int32_t row, void* value) { return GetCellOf(id, column, row, value, 1); }
int32_t GetCell2(int32_t id, int32_t column, int32_t row, void* value) { return GetCellOf(id, column, row, value, 2); }

// The engine passes the cell by value, so the wrappers hand over the address of their own
// parameter. It is valid only until they return, which is enough because the call is finished by
// then. PutCellWord passes its 32 bits with selector 0, without saying whether they are an integer
// or a float.
int32_t PutCellOf(int32_t id, int32_t column, int32_t row, const void* value, LONG selector) {
    return Guard(-1, [&] {
        return Status(
            WithRasterIO([&](IVURasterIOCallbacks* io) { return io->PutCell(id, column, row, selector, value); }));
    });
}
int32_t PutCellWord(int32_t id, int32_t column, int32_t row, int32_t word) { return PutCellOf(id, column, row, &word, 0); }
int32_t PutCellInt(int32_t id, int32_t column, int32_t row, int32_t value) { return PutCellOf(id, column, row, &value, 1); }
int32_t PutCellFloat(int32_t id, int32_t column, int32_t row, float value) { return PutCellOf(id, column, row, &value, 2); }

// Always reads with selector 0, the raster's own kind. RunLengthWindow depends on this, as it
// encodes the rows by OwnSelector.
int32_t GetWindow(int32_t id, int32_t x, int32_t y, int32_t width, int32_t height, void** rows) {
    return Guard(-1, [&] {
        return Status(
            WithRasterIO([&](IVURasterIOCallbacks* io) { return io->GetWindow(id, x, y, width, height, 0, rows); }));
    });
}
int32_t PutWindow(int32_t id, int32_t x, int32_t y, int32_t width, int32_t height, void** rows) {
    return Guard(-1, [&] {
        return Status(
            WithRasterIO([&](IVURasterIOCallbacks* io) { return io->PutWindow(id, x, y, width, height, rows); }));
    });
}
// Both arrays are const input, so in spite of the Get in the name the runs travel from the engine
// to the raster interface. The same holds for GetCellListMulti, which takes one count, one length
// array and one value array per row of a block.
int32_t GetCellList(int32_t id, int32_t row, int32_t runCount, const int32_t* lengths, const void* values) {
    return Guard(-1, [&] {
        return Status(WithRasterIO(
            [&](IVURasterIOCallbacks* io) { return io->GetCellList(id, row, runCount, lengths, values); }));
    });
}
int32_t PutRowEx(int32_t id, int32_t blockColumn, int32_t blockRow, void** rows) {
    return Guard(-1, [&] {
        return Status(
            WithRasterIO([&](IVURasterIOCallbacks* io) { return io->PutRowEx(id, blockColumn, blockRow, rows); }));
    });
}
int32_t GetCellListMulti(int32_t id, int32_t blockColumn, int32_t blockRow, const int32_t* counts,
                         const int32_t* const* lengths, const void* const* values) {
    return Guard(-1, [&] {
        return Status(WithRasterIO([&](IVURasterIOCallbacks* io) {
            return io->GetCellListMulti(id, blockColumn, blockRow, counts, lengths, values);
        }));
    });
}
// The engine passes the selector last, while the interface wants it before the row pointers, so
// the two arguments change places. GetBandRows does the same.
int32_t GetBlockRows(int32_t id, int32_t x, int32_t y, int32_t width, int32_t height, void*** bandRows,
                     int32_t selector) {
    return Guard(-1, [&] {
        return Status(WithRasterIO(
            [&](IVURasterIOCallbacks* io) { return io->GetBlockRows(id, x, y, width, height, selector, bandRows); }));
    });
}
int32_t PutBlockRows(int32_t id, int32_t x, int32_t y, int32_t width, int32_t height, void*** bandRows) {
    return Guard(-1, [&] {
        return Status(WithRasterIO(
            [&](IVURasterIOCallbacks* io) { return io->PutBlockRows(id, x, y, width, height, bandRows); }));
    });
}
// The unnamed third argument is accepted for its position and not passed on; PutBandRows treats
// its own in the same way.
int32_t GetBandRows(int32_t id, int32_t row, int32_t, void** bandRows, int32_t selector) {
    return Guard(-1, [&] {
        return Status(
            WithRasterIO([&](IVURasterIOCallbacks* io) { return io->GetBandRows(id, row, selector, bandRows); }));
    });
}
int32_t PutBandRows(int32_t id, int32_t row, int32_t, void** bandRows) {
    return Guard(-1, [&] {
        return Status(WithRasterIO([&](IVURasterIOCallbacks* io) { return io->PutBandRows(id, row, bandRows); }));
    });
}

// ---- run-length rows ----

// The selector of a run-length row of the raster's own kind: 1 integer, 2 float.
int32_t OwnSelector(int32_t id) {
    ComPtr<IVURasterSymbolTable> rasters = RasterSymbols();
    ComPtr<IVURasterIOCallbacks> io = RasterIO();
    LONG index = -1, flag = 0;
    if (!rasters || !io || FAILED(rasters->IndexFromId(id, &index))) return 0;
    io->IsIntegerRaster(index, &flag);
    return flag;
}

// The row is read uncompressed into the caller's buffer and then packed in place, so the buffer
// must hold a full row of cells even when few runs come out. In the worst case each cell is a run
// of its own, so runLengths needs as many entries as the window has columns.
int32_t RunLengthRow(int32_t id, int32_t row, int32_t* runCount, int32_t* runLengths, void* buffer, LONG selector) {
    return Guard(-1, [&] {
        if (GetRowOf(id, row, buffer, selector) < 0) return -1;
        const int32_t columns = WindowColumns(id);
        // Selector 0 is fine for reading but not for encoding: whether two cells are equal depends
        // on their type, so the raster's own kind is looked up. With selector 1 or 2 the read has
        // already settled the type.
        const int32_t encoding = selector == 0 ? OwnSelector(id) : selector;
        return EncodeRuns(columns, encoding, runCount, runLengths, buffer);
    });
}
int32_t RunLengthRow0(int32_t id, int32_t row, int32_t* count, int32_t* lengths, void* buffer) {
    return RunLengthRow(id, row, count, lengths, buffer, 0);
}
int32_t RunLengthRow1(int32_t id, int32_t row, int32_t* count, int32_t* lengths, void* buffer) {
    return RunLengthRow(id, row, count, lengths, buffer, 1);
}
int32_t RunLengthRow2(int32_t id, int32_t row, int32_t* count, int32_t* lengths, void* buffer) {
    return RunLengthRow(id, row, count, lengths, buffer, 2);
}

int32_t RunLengthWindow(int32_t id, int32_t x, int32_t y, int32_t width, int32_t height, int32_t* runCounts,
                        int32_t** runLengths, void** rows) {
    return Guard(-1, [&] {
        if (GetWindow(id, x, y, width, height, rows) < 0) return -1;
        // Asked once before the loop, since the rows all belong to one raster. Each rows[k] is
        // packed in place and has its own count and length array, with room for up to width runs.
        const int32_t encoding = OwnSelector(id);
        for (int32_t k = 0; k < height; ++k) EncodeRuns(width, encoding, &runCounts[k], runLengths[k], rows[k]);
        return 1;
    });
}

// ---- engine settings ----

void SetBlockSizeSlot(int32_t columns, int32_t rows) {
    Guard(0, [&] {
        WithRasterIO([&](IVURasterIOCallbacks* io) { return io->SetBlockSize(columns, rows); });
        return 0;
    });
}
void SetOutputOptionSlot(int32_t option) {
    Guard(0, [&] {
        WithRasterIO([&](IVURasterIOCallbacks* io) {
            // Options 1 to 3 pass unchanged and anything else becomes 0: 2 stays 2, while 4 and -1
            // both give 0.
            return io->SetOutputOption(option >= 1 && option <= 3 ? option : 0);
        });
        return 0;
    });
}

// ---- symbols by name (needed by the engine to size its window) ----

// The raster entry of a symbol name, or -1.
LONG RasterIndexByName(IVUSymbolTable* symbols, const char* name) {
    LONG kind = kSymbolRaster, index = -1;
    if (!symbols || FAILED(symbols->Find(BString(name), &kind, &index))) return -1;
    return index;
}

int32_t CellSizeByName(const char* name, double* cellSize) {
    return Guard(-1, [&] {
        ComPtr<IVURasterSymbolTable> rasters = RasterSymbols();
        // The temporary ComPtr made by Symbols() lives to the end of the whole expression, so the
        // raw pointer stays valid during the lookup. It must not be stored for later use.
        const LONG index = RasterIndexByName(Symbols().Get(), name);
        if (!rasters || !cellSize || index < 0) return -1;
        rasters->GetCellSize(index, &cellSize[0], &cellSize[1]);
        return 1;
    });
}

// The answer 1 tells that the name was found. box needs room for four doubles and is written only
// when the raster has a dataset with an extent; otherwise it keeps what the caller put there.
int32_t ExtentByName(const char* name, double* box) {
    return Guard(-1, [&] {
        ComPtr<IVURasterSymbolTable> rasters = RasterSymbols();
        const LONG index = RasterIndexByName(Symbols().Get(), name);
        if (!rasters || !box || index < 0) return -1;
        ComPtr<IGeoDataset> dataset;
        if (SUCCEEDED(rasters->GetGeoDatasetEx(index, -1, &dataset)) && dataset) {
            ComPtr<IEnvelope> extent;
            if (SUCCEEDED(dataset->get_Extent(&extent)) && extent)
                extent->QueryCoords(&box[0], &box[1], &box[2], &box[3]);
        }
        return 1;
    });
}

// Asks for kSymbolAny, so symbol names of other kinds than rasters count too, unlike the raster
// test in SplitSymbolName.
int32_t IsSymbolName(const char* name) {
    return Guard(0, [&] {
        ComPtr<IVUSymbolTable> symbols = Symbols();
        VARIANT_BOOL is = VARIANT_FALSE;
        if (!symbols || FAILED(symbols->IsSymbolIdName(BString(name), kSymbolAny, &is))) return 0;
        return Test(is);
    });
}

int32_t IsRasterId(int32_t number) {
    return Guard(0, [&] {
        ComPtr<IVURasterSymbolTable> rasters = RasterSymbols();
        // Starts as true, so a call that succeeds without writing it answers 0. The result is
        // turned round because the method tells whether a number lies below the raster range.
        VARIANT_BOOL below = VARIANT_TRUE;
        if (!rasters || FAILED(rasters->IsNonRasterId(number, &below))) return 0;
        return below ? 0 : 1;
    });
}

// One entry of the installation table: a SYMTBL_Call index and the callback for it, cast to the
// common function type.
struct Slot {
    int32_t index;
    CALL_Function function;
};

}  // namespace

// Packs cells into runs within the same array. With selector 1 the cells 5 5 7 7 7 5 become the
// values 5 7 5 with lengths 2 3 1 and a run count of 3. The entries after the last run keep old
// cells, so a reader must stop at runCount.
int32_t EncodeRuns(int32_t cells, int32_t selector, int32_t* runCount, int32_t* runLengths, void* values) {
    // Tested before the cell count, so an unknown kind answers -1 for an empty row as well.
    if (selector != 1 && selector != 2) return -1;
    if (!runCount) return -1;
    // An empty row is a success with no runs. It is settled before the array checks, so runLengths
    // and values may be null in that case.
    if (cells < 1) {
        *runCount = 0;
        return 1;
    }
    if (!runLengths || !values) return -1;
    auto* words = static_cast<uint32_t*>(values);
    // The cells are compared by their type, since bits alone would be wrong for floats: 0.0 and
    // -0.0 differ in bits yet join one run, which keeps the bits of its first cell. NaN cells
    // never join, so three in a row give three runs. memcpy takes the float out of the word
    // without breaking the aliasing rules.
    auto same = [selector](uint32_t a, uint32_t b) {
        if (selector == 1) return a == b;
        float x, y;
        std::memcpy(&x, &a, 4);
        std::memcpy(&y, &b, 4);
        return x == y;   // 0.0 equals -0.0; a NaN equals nothing
    };
    int32_t runs = 1;
    runLengths[0] = 1;
    for (int32_t cell = 1; cell < cells; ++cell) {
        // words[runs - 1] is the value of the run now open, so each cell is compared with the
        // start of its run.
        if (same(words[runs - 1], words[cell])) {
            ++runLengths[runs - 1];
        } else {
            // The packing cannot overwrite a cell still to be read, because runs is never greater
            // than cell: at most one run is opened per cell passed.
            words[runs] = words[cell];
            runLengths[runs] = 1;
            ++runs;
        }
    }
    *runCount = runs;
    return 1;
}

// Callbacks have different signatures, and the cast to F removes them from the compiler's sight. A
// changed parameter list or a wrong index therefore compiles without complaint, and each function
// must keep exactly the arguments that the engine passes for its slot.
void InstallLegacyEngineHooks() {
    using F = CALL_Function;
    // Two callbacks serve two slots each: HasGeoDataset 0 and 15, DeleteDataset 7 and 16. The
    // order of the entries has no meaning, as each carries its index; 60 and 65 stand last for
    // that reason without harm. Some numbers, such as 32, 33 and 47, have no entry in this table.
    const Slot slots[] = {
        {0, F(&HasGeoDataset)},        {1, F(&OpenRaster)},           {2, F(&CreateRaster)},
        {3, F(&CreateRasterTiled)},    {4, F(&Statistics00)},         {5, F(&StatisticsAll)},
        {6, F(&StatisticsOnly)},       {7, F(&DeleteDataset)},        {8, F(&SymbolNameOfId)},
        {9, F(&ItemNameOfId)},         {10, F(&IntegerFlagOfId)},     {11, F(&CellSizeOfId)},
        {12, F(&StoredBitsOfId)},      {13, F(&BlockSizeOfId)},       {14, F(&SplitSymbolName)},
        {15, F(&HasGeoDataset)},       {16, F(&DeleteDataset)},       {17, F(&ReturnZero)},
        {18, F(&SetWindow)},           {19, F(&ClearWindow)},         {20, F(&SetRasterWindow)},
        {21, F(&ClearRasterWindow)},   {22, F(&WindowColumns)},       {23, F(&WindowRows)},
        {24, F(&WindowBox)},           {25, F(&WindowCellSize)},      {26, F(&MapToCell)},
        {27, F(&SetMask)},             {28, F(&ClearMask)},           {29, F(&ReturnZero)},
        {30, F(&MaskPath)},            {31, F(&GetWindow)},           {34, F(&RunLengthWindow)},
        {35, F(&ReturnZero)},          {36, F(&GetRow0)},             {37, F(&GetRow1)},
        {38, F(&GetRow2)},             {39, F(&ReturnZero)},          {40, F(&RunLengthRow0)},
        {41, F(&RunLengthRow1)},       {42, F(&RunLengthRow2)},       {43, F(&ReturnZero)},
        {44, F(&GetCell0)},            {45, F(&GetCell1)},            {46, F(&GetCell2)},
        {48, F(&PutWindow)},           {49, F(&PutRow)},              {50, F(&ReturnZero)},
        {51, F(&GetCellList)},         {52, F(&ReturnMinusOne)},      {53, F(&PutCellWord)},
        {54, F(&PutCellInt)},          {55, F(&PutCellFloat)},        {56, F(&ReturnZero)},
        {57, F(&PutRowEx)},            {58, F(&GetCellListMulti)},    {78, F(&CellSizeByName)},
        {79, F(&ExtentByName)},        {80, F(&OpenStack)},           {81, F(&CreateStack)},
        {82, F(&CreateStackTiled)},    {83, F(&StatisticsStack)},     {88, F(&GetBlockRows)},
        {89, F(&PutBlockRows)},        {90, F(&GetBandRows)},         {91, F(&PutBandRows)},
        {94, F(&SetBlockSizeSlot)},    {95, F(&SetOutputOptionSlot)}, {96, F(&OpenRasterResolved)},
        {97, F(&BlockSizeForFormat)},  {98, F(&ParseFormat)},         {99, F(&GetRowEx0)},
        {100, F(&GetRowEx1)},          {101, F(&GetRowEx2)},          {110, F(&IsSymbolName)},
        {111, F(&IsRasterId)},         {60, F(&ReturnZero)},          {65, F(&ReturnZero)},
    };
    for (const Slot& slot : slots) CALL_SetCall(SYMTBL_Call(), slot.index, slot.function);
    // The table slots are installed by their own routine, after the raster slots, so one call of
    // this function sets up both groups.
    InstallTableSymtblSlots();
}

}  // namespace dalk
