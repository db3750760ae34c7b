// VUSymbolSet: the operand symbols of a band's statement, held so that the engine resolves
// them by name while the statement runs, walked in the order added; and the maker of work
// rasters, the symbols that stand for one band of a raster argument.
#pragma once

#include "platform/com/unknown.h"
#include "platform/pramlet/symbol_object.h"

#include <string>
#include <vector>

struct IRasterAnalysisEnvironment;

namespace dalk {

class VUSymbolSet {
public:
    void Add(IVUSymbol* symbol) {
        if (symbol) m_symbols.emplace_back(symbol);
    }
    void RemoveAll() {
        m_symbols.clear();
        m_next = 0;
    }
    void Reset() { m_next = 0; }
    // The next symbol (with a reference), or null after the last.
    ComPtr<IVUSymbol> Next() { return m_next < m_symbols.size() ? m_symbols[m_next++] : ComPtr<IVUSymbol>(); }
    size_t Count() const { return m_symbols.size(); }
    // The object the set's symbols are made for (the environment, or the symbol table).
    void SetOwner(IUnknown* owner) { m_owner = ComPtr<IUnknown>(owner); }

    // A temporary raster symbol of the thread's symbol table for band `band` (0-based) of
    // `raster`, with `dataset` as its object and `environment` as its window; the symbol
    // object names it and stands for the raster. The symbol's table name is kept in
    // WorkRasterNames() for the caller to remove once its statement is done.
    HRESULT AddWorkRaster(IUnknown* raster, LONG band, IUnknown* dataset, IRasterAnalysisEnvironment* environment,
                          IVUSymbol** symbol);
    const std::vector<std::wstring>& WorkRasterNames() const { return m_workRasters; }

private:
    std::vector<ComPtr<IVUSymbol>> m_symbols;
    size_t m_next = 0;
    ComPtr<IUnknown> m_owner;
    std::vector<std::wstring> m_workRasters;
};

// The object a symbol stands for, and its name; null and empty without a symbol.
ComPtr<IUnknown> SymbolObjectOf(IVUSymbol* symbol);
std::wstring SymbolNameOf(IVUSymbol* symbol);

// Removes raster symbols of the thread's symbol table by name; missing ones are skipped.
void RemoveRasterSymbols(const std::vector<std::wstring>& names);

}  // namespace dalk
