// BandTree: writes an expression as a client of the analysis band writes it. Every raster
// becomes a symbol of the thread's symbol table, every operator or function a band made by
// the symbol utility and written by the band's builders; a band that must run on its own
// writes into a scratch folder. The verbs of `dalkhost band` share it.
#pragma once

#include "examples/analysis_options.h"
#include "examples/cli.h"

#include "engine/vu_symbol_table_interfaces.h"
#include "engine/vu_symbol_util.h"
#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "platform/misc/analysis_operands.h"
#include "platform/pramlet/symbol_object.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/string.h"
#include "server/class_map.h"

#include <filesystem>
#include <string>
#include <vector>

namespace dalkhost {

class BandTree {
public:
    BandTree(cli::Context& ctx, IRasterAnalysisEnvironment* environment) : m_ctx(ctx), m_environment(environment) {}
    ~BandTree() {
        for (const auto& name : m_entries) m_table->Remove(::BString(name.c_str()).Get(), dalk::kSymbolRaster, nullptr);
    }

    // Without a scratch folder the tree only wraps rasters.
    HRESULT Start(const std::string& scratch) {
        HRESULT hr = scratch.empty() ? S_OK : dalk::host::OpenFileWorkspace(scratch, &m_scratch);
        if (SUCCEEDED(hr)) hr = cli::CreateLibraryObject(m_ctx.lib, dalk::kClsidVUSymbolTable, m_rasters);
        if (SUCCEEDED(hr)) hr = cli::CreateLibraryObject(m_ctx.lib, dalk::kClsidVUSymbolTable, m_table);
        if (SUCCEEDED(hr)) hr = cli::CreateLibraryObject(m_ctx.lib, dalk::kClsidVUSymbolUtil, m_util);
        return hr;
    }

    // The band of the whole expression, named `file` in `workspace`.
    HRESULT BuildRoot(const ExprNode& node, IWorkspace* workspace, const std::string& file, ComPtr<IVUBand>& band) {
        HRESULT hr = NewBand(workspace, file, band);
        return FAILED(hr) ? hr : Write(node, band.Get());
    }

    // A band bound to the raster at `path` through the raster's symbol.
    HRESULT Wrap(const std::string& path, ComPtr<IVUBand>& band) {
        ExprNode node;
        node.text = path;
        ComPtr<IVUSymbol> symbol;
        HRESULT hr = Operand(node, symbol);
        if (SUCCEEDED(hr)) hr = cli::CreateLibraryObject(m_ctx.lib, dalk::kClsidVUBand, band);
        if (SUCCEEDED(hr)) hr = band->InitFromBand(symbol.Get(), nullptr, nullptr);
        return hr;
    }

    // An output band named `file` in `workspace`, for a verb that writes it with one operation.
    HRESULT NewOutput(IWorkspace* workspace, const std::string& file, ComPtr<IVUBand>& band) {
        return NewBand(workspace, file, band);
    }

private:
    // An operand symbol for a node: the raster's symbol, or a temporary band's.
    HRESULT Operand(const ExprNode& node, ComPtr<IVUSymbol>& symbol) {
        HRESULT hr = S_OK;
        if (node.kind == ExprNode::Kind::Raster) {
            ComPtr<IRasterDataset> dataset;
            if (FAILED(hr = dalk::host::OpenRasterDataset(std::filesystem::absolute(node.text).string(), &dataset)))
                return hr;
            m_held.push_back(dataset);
            ComPtr<IRaster> raster = dalk::host::DefaultRaster(dataset.Get());
            ::BString name;
            if (FAILED(hr = m_rasters->AddRasterSymbol(raster.Get(), 0, dataset.Get(), nullptr, nullptr, &name)))
                return hr;
            m_entries.emplace_back(name.Get() ? name.Get() : L"");
            symbol = dalk::CreateSymbolObject();
            symbol->put_Name(name.Get());
            return symbol->putref_Band(raster.Get());
        }
        // A band that must run on its own writes into the run's scratch folder, which goes
        // with the run. It stands as an operand through a symbol of its own that holds it.
        ComPtr<IVUBand> band;
        const std::string file = "n" + std::to_string(++m_made) + ".tif";
        if (FAILED(hr = NewBand(m_scratch.Get(), file, band))) return hr;
        symbol = dalk::CreateSymbolObject();
        symbol->putref_Band(band.Get());
        return Write(node, band.Get());
    }

    HRESULT NewBand(IWorkspace* workspace, const std::string& file, ComPtr<IVUBand>& band) {
        ComPtr<IUnknown> madeSymbol, made;
        dalk::VariantHolder none;
        HRESULT hr = m_util->CheckOutputName(workspace, ::BString(Wide(file).c_str()).Get(), dalk::kSymbolRaster, -1,
                                             none, nullptr, nullptr, &madeSymbol, &made);
        if (FAILED(hr) || FAILED(hr = QueryTo(made.Get(), &band))) return hr;
        Remember(band.Get());
        return band->putref_Environment(m_environment);
    }

    HRESULT Write(const ExprNode& node, IVUBand* band) {
        ::BString text(Wide(node.text).c_str()), empty(L"");
        HRESULT hr = S_OK;
        std::vector<ComPtr<IVUSymbol>> args(node.args.size());
        for (size_t i = 0; i < args.size(); ++i)
            if (FAILED(hr = Operand(node.args[i], args[i]))) return hr;
        switch (node.kind) {
            case ExprNode::Kind::Raster:
                return E_INVALIDARG;  // a raster alone is no statement
            case ExprNode::Kind::Number: {
                const bool integer = node.text.find_first_of(".eE") == std::string::npos;
                return band->BeginFunction(::BString(integer ? L"INT" : L"FLOAT").Get(), text.Get());
            }
            case ExprNode::Kind::Unary:
                return band->UnaryOperator(text.Get(), args[0].Get());
            case ExprNode::Kind::Binary:
                return band->BinaryOperator(text.Get(), args[0].Get(), args[1].Get());
            case ExprNode::Kind::Call:
                switch (args.size()) {
                    case 1: return band->BeginFunction1(text.Get(), args[0].Get(), empty.Get());
                    case 2: return band->Function2(text.Get(), args[0].Get(), args[1].Get(), empty.Get());
                    case 3: return band->Function3(text.Get(), args[0].Get(), args[1].Get(), args[2].Get(), empty.Get());
                    default: return E_INVALIDARG;
                }
        }
        return E_UNEXPECTED;
    }

    void Remember(IVUBand* band) {
        BSTR name = nullptr;
        if (SUCCEEDED(band->get_OutputName(&name)) && name) m_entries.emplace_back(name);
        SysFreeString(name);
        m_bands.emplace_back(band);
    }

    cli::Context& m_ctx;
    IRasterAnalysisEnvironment* m_environment;
    ComPtr<IVURasterSymbolTable> m_rasters;
    ComPtr<IVUSymbolTable> m_table;
    ComPtr<IVUSymbolUtil> m_util;
    std::vector<ComPtr<IRasterDataset>> m_held;
    std::vector<ComPtr<IVUBand>> m_bands;
    std::vector<std::wstring> m_entries;
    ComPtr<IWorkspace> m_scratch;
    int m_made = 0;
};

}  // namespace dalkhost
