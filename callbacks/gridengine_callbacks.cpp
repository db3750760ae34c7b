/*
 * Answers calls from the grid engine by looking names and raster ids up in the thread's symbol
 * table and writing the resulting text, number or flag into the caller's buffers. A callback
 * fetches its table object afresh through ThreadObject and keeps no state of its own here. Names
 * the table does not hold are mostly treated as plain paths and copied or split directly.
 * CopyWhole and CopyCut do the bounded writes, the first refusing a long text and the second
 * shortening it.
 */
#include "callbacks/gridengine_callbacks.h"

#include "callbacks/legacy_conventions.h"
#include "callbacks/projection_compare.h"
#include "callbacks/callback_frame.h"
#include "callbacks/vu_callback_manager.h"
#include "callbacks/vu_table_io_callbacks.h"
#include "engine/vu_symbol_table_interfaces.h"
#include "platform/com/variant.h"
#include "platform/legacy/dravis/dravis.h"
#include "platform/legacy/fendal/info_tables.h"
#include "platform/legacy/lumbro/lumbro.h"
#include "platform/misc/gp_catalog_path.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/string816.h"
#include "server/class_map.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using dalk::callbacks::ThreadObject;
using dalk::callbacks::Guard;
using namespace dalk::legacy_result;

constexpr size_t kBuffer = static_cast<size_t>(dalk::kEngineTextBuffer);

// Both helpers ask for the same class id and differ only in the interface, so an index found
// through one can be handed to the other, as GRIDENG_Callback69 does. Callers test the pointer
// before use.
ComPtr<IVUSymbolTable> Symbols() { return ThreadObject<IVUSymbolTable>(dalk::kClsidVUSymbolTable); }
ComPtr<IVURasterSymbolTable> Rasters() { return ThreadObject<IVURasterSymbolTable>(dalk::kClsidVUSymbolTable); }


// A whole text into a buffer of kBuffer bytes; false (buffer empty) when it does not fit.
bool CopyWhole(const std::string& text, char* buffer) {
    if (!buffer) return false;
    buffer[0] = '\0';
    // The zero byte needs room too, so with 260 bytes the longest text accepted has 259
    // characters.
    if (text.size() >= kBuffer) return false;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

// A text cut to size - 1 characters and ended with a zero byte.
void CopyCut(const std::string& text, char* buffer, int32_t size) {
    // The size must be at least 1: at 0 the unsigned subtraction would wrap and the limit would
    // vanish. DatasetTextCut checks this beforehand. With size 10 and a text of 12 characters, 9
    // are copied and the zero byte goes to buffer[9].
    const size_t length = std::min(text.size(), static_cast<size_t>(size) - 1);
    std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
}

std::string Narrow(const wchar_t* text) { return text ? String816Helper::convert(text) : std::string(); }

// The index of a name in the thread's symbol table (any kind), or -1.
LONG IndexOf(IVUSymbolTable* symbols, const char* name) {
    // The index starts at -1, so a lookup that succeeds without setting it still reads as not
    // found.
    LONG kind = 0, index = -1;
    if (FAILED(symbols->Find(BString(name), &kind, &index))) return -1;
    return index;
}

// 65 and 66: a name's dataset text cut to the buffer's size.
template <class Fn>
int32_t DatasetTextCut(const char* name, char* buffer, int32_t size, Fn&& query) {
    // The query callable makes the one table call in which 65 and 66 differ; the checks, the
    // fallback for unknown names and the cutting are shared.
    return Guard(-1, [&] {
        if (!name || !buffer || size < 1) return -1;
        buffer[0] = '\0';
        ComPtr<IVUSymbolTable> symbols = Symbols();
        if (!symbols || IndexOf(symbols.Get(), name) < 0) {
            CopyCut(name, buffer, size);
            return 1;
        }
        BString text;
        // The query returns no status. A call that yields no text leaves it empty, and the empty
        // check below turns that into -1.
        query(symbols.Get(), text);
        const std::string narrow = Narrow(text.c_str());
        if (narrow.empty()) return -1;
        CopyCut(narrow, buffer, size);
        return 1;
    });
}

}  // namespace

extern "C" {

int32_t GRIDENG_Callback54(const char* name, char* out, int32_t number) {
    return Guard(-1, [&] {
        // A symbol name that does not fit the buffer gives -1 here and is not passed on to anameC.
        // Null pointers and other numbers do go on to it.
        if (name && out && (number == 0 || number == -5) && dalk::IsEngineSymbolName(name))
            return CopyWhole(name, out) ? 1 : -1;
        return anameC(name, out, number);
    });
}

int32_t GRIDENG_Callback60(int32_t rasterId, int32_t option) {
    return Guard(0, [&] {
        ComPtr<IVURasterSymbolTable> rasters = Rasters();
        LONG index = -1;
        if (rasters && SUCCEEDED(rasters->IndexFromId(rasterId, &index)) && index >= 0)
            rasters->put_EngineOption(index, option >= 1 && option <= 3 ? option : 0);
        return 0;
    });
}

void GRIDENG_Callback61(const char* name, char* directory, char* flag, char* tableName) {
    Guard(0, [&] {
        // Clearing the texts first means that every early return below leaves them empty. The flag
        // is written only for a table symbol or after a successful split, so callers cannot read
        // it as a sign of failure.
        if (directory) directory[0] = '\0';
        if (tableName) tableName[0] = '\0';
        if (!name || !directory || !flag || !tableName) return 0;
        ComPtr<IVUSymbolTable> symbols = Symbols();
        LONG kind = 0;
        std::string path = name;
        if (symbols && SUCCEEDED(symbols->GetWorkspaceKind(BString(name), &kind)) && kind == 2) {
            auto manager = ThreadObject<IVUCallbackManager>(dalk::kClsidVUCallbackManager);
            BString datasetPath;
            if (manager) manager->GetDatasetPath(BString(name), &datasetPath);
            // The dataset path replaces the name even when it came back empty; the symbol's own
            // name is not split in its place.
            path = Narrow(datasetPath.c_str());
        } else {
            VARIANT_BOOL isTable = VARIANT_FALSE;
            if (symbols && SUCCEEDED(symbols->IsSymbolIdName(BString(name), dalk::kSymbolTable, &isTable)) &&
                isTable == VARIANT_TRUE) {
                // The same text goes into both buffers, so either both hold it or, when it is too
                // long, both stay empty.
                if (CopyWhole(name, directory)) CopyWhole(name, tableName);
                *flag = 0;
                return 0;
            }
        }
        // The split may be as long as any path; what the engine's buffers cannot hold is
        // left out rather than cut into another folder's name.
        std::vector<char> folder(kInfoPathMax), file(kInfoPathMax);
        int32_t split = 0;
        if (infpthC(path.c_str(), folder.data(), &split, file.data()) != 0) return 0;
        *flag = static_cast<char>(split);
        // Folder and table name are only useful as a pair, so if one does not fit, both are
        // emptied. The flag keeps the value from the split.
        if (!CopyWhole(folder.data(), directory) || !CopyWhole(file.data(), tableName)) {
            directory[0] = '\0';
            tableName[0] = '\0';
        }
        return 0;
    });
}

int32_t GRIDENG_Callback62(int32_t id, const char* item, const char* text, const int32_t* definition) {
    // Ids from 10000 to 999999 go to the table I/O, both ends included; 9999 and 1000000 go to
    // infadiCC, outside the Guard.
    if (id < 10000 || id > 999999) return infadiCC(id, item, text, definition);
    return Guard(-1, [&] {
        auto io = ThreadObject<IVUTableIOCallbacks>(dalk::kClsidVUCallbackManager);
        // Without a table I/O object the status is E_FAIL, so the caller gets the same kind of
        // failure as from a refused item.
        return ZeroStatus(io ? io->AddInfoItem(id, BString(item), BString(text), reinterpret_cast<const dalk::ItemDefinition*>(definition)) : E_FAIL);
    });
}

int32_t GRIDENG_Callback63(void*, const int32_t* source, int32_t* target) {
    if (!source || !target) return -1;
    // Twenty bytes are five 32-bit words, so target[4] is the last one copied. memmove allows the
    // two records to overlap or be the same.
    std::memmove(target, source, 20);
    return target[4];
}

int32_t GRIDENG_Callback64(const char* name, char* buffer) {
    return Guard(-1, [&] {
        if (!name || !buffer) return -1;
        buffer[0] = '\0';
        ComPtr<IVUSymbolTable> symbols = Symbols();
        if (!symbols || IndexOf(symbols.Get(), name) < 0) return CopyWhole(name, buffer) ? 1 : -1;
        BString text;
        symbols->GetDatasetName(BString(name), 0, &text, vtMissing, vtMissing, vtMissing);
        // An empty dataset name is copied as an empty text and gives 1, unlike in 65, 66 and 67,
        // where it gives -1.
        return CopyWhole(Narrow(text.c_str()), buffer) ? 1 : -1;
    });
}

int32_t GRIDENG_Callback65(const char* name, char* buffer, int32_t band, int32_t list, int32_t size) {
    return DatasetTextCut(name, buffer, size, [&](IVUSymbolTable* symbols, BString& text) {
        // The size is also passed to the table, but the bound on the buffer does not depend on
        // that, since CopyCut applies it again to the returned text.
        symbols->GetDatasetName(BString(name), 0, text.GetAddress(), dalk::VariantHolder(band), dalk::VariantHolder(list),
                                dalk::VariantHolder(size));
    });
}

int32_t GRIDENG_Callback66(const char* name, char* buffer, int32_t shortPath, int32_t band, int32_t list,
                           int32_t size) {
    return DatasetTextCut(name, buffer, size, [&](IVUSymbolTable* symbols, BString& text) {
        symbols->GetDatasetInfo(BString(name), 0, text.GetAddress(), dalk::VariantHolder(shortPath),
                                dalk::VariantHolder(band), dalk::VariantHolder(list), dalk::VariantHolder(size));
    });
}

int32_t GRIDENG_Callback67(const char* name, char* buffer, int32_t band, int32_t list, int32_t length) {
    return Guard(-1, [&] {
        if (!name || !buffer) return -1;
        buffer[0] = '\0';
        ComPtr<IVUSymbolTable> symbols = Symbols();
        if (!symbols || IndexOf(symbols.Get(), name) < 0) {
            // Only the file part of the path must fit the buffer, so a long path with a short file
            // name is accepted.
            const String file = GPCatalogPath(String816(name).wide()).GetFile();
            return CopyWhole(String816Helper::convert(file.c_str()), buffer) ? 1 : -1;
        }
        BString text;
        symbols->GetDatasetInfo2(BString(name), 0, &text, dalk::VariantHolder(band), dalk::VariantHolder(list),
                                 dalk::VariantHolder(length));
        const std::string narrow = Narrow(text.c_str());
        if (narrow.empty()) return -1;
        return CopyWhole(narrow, buffer) ? 1 : -1;
    });
}

int32_t GRIDENG_Callback68(const char* name, int32_t* bandCount) {
    return Guard(0, [&] {
        ComPtr<IVURasterSymbolTable> rasters = Rasters();
        LONG count = 0;
        SHORT noDataset = 0;
        if (rasters) rasters->GetBandCountByName(BString(name), &count, &noDataset);
        // The count may be skipped by passing null. It starts at 0, which is what the caller gets
        // when there is no table.
        if (bandCount) *bandCount = count;
        return Test(noDataset);
    });
}

int32_t GRIDENG_Callback69(const char* name, char* buffer) {
    return Guard(0, [&] {
        if (!name) return 0;
        if (!dalk::IsEngineSymbolName(name)) {
            // The limit is 255 characters plus the zero byte, tighter than kEngineTextBuffer, and
            // it is tested even when no buffer is given.
            if (std::strlen(name) >= 256) return 0;
            if (buffer) std::strcpy(buffer, name);
            return 1;
        }
        ComPtr<IVUSymbolTable> symbols = Symbols();
        ComPtr<IVURasterSymbolTable> rasters = Rasters();
        if (!symbols || !rasters) return 0;
        // Find receives the raster kind and may update it; the same variable then goes to
        // GetDatasetInfo, so keep the lookup first.
        LONG kind = dalk::kSymbolRaster, index = -1;
        symbols->Find(BString(name), &kind, &index);
        if (index < 0) return 0;   // a symbol form the table does not hold
        VARIANT_BOOL native = VARIANT_FALSE;
        if (FAILED(rasters->IsNativeGrid(index, &native)) || native != VARIANT_TRUE) return 0;
        // With a null buffer the call is a plain test for a native grid, and the dataset text is
        // not fetched.
        if (!buffer) return 1;
        BString text;
        // Only S_OK counts: another success code such as S_FALSE also ends with 0 and leaves the
        // buffer untouched.
        if (symbols->GetDatasetInfo(BString(name), kind, &text, dalk::VariantHolder(int32_t{0}), vtMissing, vtMissing,
                                    vtMissing) != S_OK)
            return 0;
        const std::string narrow = Narrow(text.c_str());
        if (narrow.size() >= 256) return 0;
        std::strcpy(buffer, narrow.c_str());
        return 1;
    });
}

}  // extern "C"
