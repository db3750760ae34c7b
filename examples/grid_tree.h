// GridTree: writes an expression as a client of the grid object writes it, one grid per
// operator or function made by the grid's builders over grids bound to the rasters (numbers
// are windowless FLOAT and INT functions). The verbs of `dalkhost grid` share it.
#pragma once

#include "examples/analysis_options.h"
#include "examples/cli.h"

#include "platform/host/table/arrays.h"
#include "platform/misc/analysis_operands.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/string.h"
#include "server/class_map.h"

#include <filesystem>
#include <string>
#include <vector>

namespace dalkhost {

// Turns an expression tree into nested grid objects by recursion: each node gets a new grid with
// the shared environment, its operands are built first, and the node's grid then takes them as
// inputs. The context is held by reference and the environment as a plain pointer, so both must
// outlive the GridTree.
class GridTree {
public:
    GridTree(cli::Context& ctx, IRasterAnalysisEnvironment* environment) : m_ctx(ctx), m_environment(environment) {}

    HRESULT Build(const ExprNode& node, ComPtr<IGrid>& grid) {
        // The node's own grid exists before its operands do. After a failure `grid` may therefore
        // hold an object with nothing bound to it, and callers have to go by the HRESULT.
        HRESULT hr = NewGrid(grid);
        if (FAILED(hr)) return hr;
        ::BString text(Wide(node.text).c_str()), empty(L"");
        switch (node.kind) {
            case ExprNode::Kind::Raster: {
                // A relative path is resolved against the current directory here, so the library
                // receives a full one.
                const std::string path = std::filesystem::absolute(node.text).string();
                ::BString bound(Wide(path).c_str());
                return grid->BindPath(bound.Get(), VARIANT_FALSE, nullptr);
            }
            case ExprNode::Kind::Number: {
                // The spelling decides the type: "2" becomes INT, while "2.0" and "1e3" become
                // FLOAT.
                const bool integer = node.text.find_first_of(".eE") == std::string::npos;
                ::BString function(integer ? L"INT" : L"FLOAT");
                return grid->BeginFunction(function.Get(), text.Get());
            }
            case ExprNode::Kind::Unary: {
                ComPtr<IGrid> operand;
                if (FAILED(hr = Build(node.args[0], operand))) return hr;
                return grid->UnaryOperator(text.Get(), operand.Get());
            }
            case ExprNode::Kind::Binary: {
                ComPtr<IGrid> left, right;
                // The left side is built first, and a failure there skips the right side.
                if (FAILED(hr = Build(node.args[0], left)) || FAILED(hr = Build(node.args[1], right))) return hr;
                return grid->BinaryOperator(text.Get(), left.Get(), right.Get());
            }
            case ExprNode::Kind::Call: {
                std::vector<ComPtr<IGrid>> args(node.args.size());
                for (size_t i = 0; i < args.size(); ++i)
                    if (FAILED(hr = Build(node.args[i], args[i]))) return hr;
                // One to three arguments have builders of their own. Other counts go through an
                // array, in argument order; a call without arguments passes an empty one.
                switch (args.size()) {
                    case 1: return grid->BeginFunction1(text.Get(), args[0].Get(), empty.Get());
                    case 2: return grid->BeginFunction2(text.Get(), args[0].Get(), args[1].Get(), empty.Get());
                    case 3:
                        return grid->BeginFunction3(text.Get(), args[0].Get(), args[1].Get(), args[2].Get(), empty.Get());
                    default: {
                        ComPtr<IArray> array = dalk::host::table::CreateArray();
                        for (const auto& arg : args) array->Add(arg.Get());
                        return grid->BeginFunctionWithGrids(text.Get(), array.Get(), empty.Get());
                    }
                }
            }
        }
        // Each case above returns, so this is reached only when `kind` holds none of the listed
        // values.
        return E_UNEXPECTED;
    }

private:
    HRESULT NewGrid(ComPtr<IGrid>& grid) {
        HRESULT hr = cli::CreateLibraryObject(m_ctx.lib, dalk::kClsidDalkGrid, grid);
        if (FAILED(hr)) return hr;
        return grid->putref_Environment(m_environment);
    }

    cli::Context& m_ctx;
    IRasterAnalysisEnvironment* m_environment;
};

// A grid bound to the raster at `path` (made absolute), with `environment` when given.
inline HRESULT BindGrid(cli::Context& ctx, const std::string& path, IRasterAnalysisEnvironment* environment,
                        ComPtr<IGrid>& grid) {
    // Each step runs only while the previous one succeeded, so the caller gets the first failure.
    // The environment is set before the path is bound.
    HRESULT hr = cli::CreateLibraryObject(ctx.lib, dalk::kClsidDalkGrid, grid);
    if (SUCCEEDED(hr) && environment) hr = grid->putref_Environment(environment);
    if (SUCCEEDED(hr)) {
        ::BString bound(Wide(std::filesystem::absolute(path).string()).c_str());
        hr = grid->BindPath(bound.Get(), VARIANT_FALSE, nullptr);
    }
    return hr;
}

}  // namespace dalkhost
