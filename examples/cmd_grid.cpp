// dalkhost grid [--ws DIR] [--cell C] [--extent X0 Y0 X1 Y1] [--mask M] calc 'EXPR' -o OUT
//
// Writes EXPR as a client of the grid object would: one grid per operator or function, made
// by the grid's builders over grids bound to the rasters (numbers are windowless FLOAT and
// INT functions); prints the statement text the grids composed, evaluates it and saves the
// result as OUT (staged, renamed over OUT once it succeeded).
#include "examples/analysis_options.h"
#include "examples/cli.h"
#include "examples/raster_command_support.h"

#include "platform/host/table/arrays.h"
#include "platform/misc/analysis_operands.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "platform/tolvek/string.h"
#include "server/class_map.h"

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

using namespace dalkhost::cli;
using dalkhost::ExprNode;

std::wstring Wide(const std::string& text) { return String(text).str(); }

class GridTree {
public:
    GridTree(Context& ctx, IRasterAnalysisEnvironment* environment) : m_ctx(ctx), m_environment(environment) {}

    HRESULT Build(const ExprNode& node, ComPtr<IGrid>& grid) {
        HRESULT hr = NewGrid(grid);
        if (FAILED(hr)) return hr;
        ::BString text(Wide(node.text).c_str()), empty(L"");
        switch (node.kind) {
            case ExprNode::Kind::Raster: {
                const std::string path = std::filesystem::absolute(node.text).string();
                ::BString bound(Wide(path).c_str());
                return grid->BindPath(bound.Get(), VARIANT_FALSE, nullptr);
            }
            case ExprNode::Kind::Number: {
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
                if (FAILED(hr = Build(node.args[0], left)) || FAILED(hr = Build(node.args[1], right))) return hr;
                return grid->BinaryOperator(text.Get(), left.Get(), right.Get());
            }
            case ExprNode::Kind::Call: {
                std::vector<ComPtr<IGrid>> args(node.args.size());
                for (size_t i = 0; i < args.size(); ++i)
                    if (FAILED(hr = Build(node.args[i], args[i]))) return hr;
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
        return E_UNEXPECTED;
    }

private:
    HRESULT NewGrid(ComPtr<IGrid>& grid) {
        HRESULT hr = CreateLibraryObject(m_ctx.lib, dalk::kClsidDalkGrid, grid);
        if (FAILED(hr)) return hr;
        return grid->putref_Environment(m_environment);
    }

    Context& m_ctx;
    IRasterAnalysisEnvironment* m_environment;
};

Subcommand GridCommand() {
    Subcommand command;
    command.name = "grid";
    command.synopsis = "grid [--ws DIR] [--cell C] [--extent X0 Y0 X1 Y1] [--mask M] calc 'EXPR' -o OUT | grid info R";
    command.summary = "writes an expression as a tree of grid objects and evaluates it";
    command.description =
        "Parses EXPR (rasters by path, numbers, + - * / < > <= >= == <> & |, unary -, NAME(args)) into one grid\n"
        "object per operator or function, made by the grid's builders over grids bound to the rasters. Prints the\n"
        "statement text the grids composed, evaluates it and saves the result as OUT. Put blanks around '-' and '/'\n"
        "as operators: inside a word they are part of a path.\n"
        "info R binds a grid to the raster R and prints what the grid answers as a raster band: size, cell size,\n"
        "extent, spatial reference, pixel type, NoData and statistics (computed and stored when R has none, as\n"
        "gdalinfo -stats does).";
    command.options = dalkhost::AnalysisOptions();
    command.minPositionals = 2;
    command.maxPositionals = 2;
    command.example = "dalkhost grid --cell 10 calc 'CON(a.tif > 5, a.tif, b.tif + 1)' -o out.tif";
    command.features = kRasterOutputs | kProgress;
    return command;
}

int RunGridInfo(Context& ctx) {
    return dalkhost::BandInfo(ctx, "grid", [](const std::string& path, ComPtr<IUnknown>& object) {
        ComPtr<IGrid> grid;
        HRESULT hr = YbCreateInstance(dalk::kClsidDalkGrid, nullptr, 23, uuidof<IGrid>(), grid.AsVoid());
        if (SUCCEEDED(hr)) hr = grid->BindPath(::BString(Wide(path).c_str()).Get(), VARIANT_FALSE, nullptr);
        if (SUCCEEDED(hr)) object = ComPtr<IUnknown>(grid.Get());
        return hr;
    });
}

int RunGrid(Context& ctx) {
    if (ctx.Positional(0) == "info") return RunGridInfo(ctx);
    if (ctx.Positional(0) != "calc") ctx.Refuse("the grid command knows 'calc' and 'info', not '" + ctx.Positional(0) + "'");
    const std::string out = ctx.Text("-o");
    if (out.empty()) ctx.Refuse("calc needs -o OUT");
    ExprNode root;
    std::string why;
    if (!dalkhost::ParseExpression(ctx.Positional(1), root, why)) ctx.Refuse("EXPR: " + why);
    std::vector<std::string> rasters;
    dalkhost::CollectRasters(root, rasters);
    for (const std::string& path : rasters) ctx.AddInput(path);
    if (!ctx.Text("--mask").empty()) ctx.AddInput(ctx.Text("--mask"));
    const std::string written = ctx.Output(out, OutputKind::Raster);

    int failed = 0;
    ComPtr<IRasterAnalysisEnvironment> environment = dalkhost::AnalysisEnvironment(ctx, written, failed);
    if (!environment) return failed;
    for (const std::string& path : rasters) {
        ComPtr<IRasterDataset> probe;
        if (HRESULT hr = dalk::host::OpenRasterDataset(path, &probe); FAILED(hr)) return ctx.FailOpen(path, hr, Want::Raster);
    }
    ComPtr<IGrid> grid;
    HRESULT hr = GridTree(ctx, environment.Get()).Build(root, grid);
    if (SUCCEEDED(hr)) hr = grid->put_OutputName(::BString(Wide(written).c_str()).Get());
    LONG counter = 0;
    if (SUCCEEDED(hr)) hr = grid->BuildExpression(&counter);
    if (FAILED(hr)) {
        const std::string errors = dalkhost::TakeMessageErrors(ctx);
        return ctx.Fail(errors.empty() ? "the grids could not be built" : errors, hr);
    }
    BSTR text = nullptr;
    grid->get_ExpressionText(&text);
    std::printf("statement: %s = %s\n", out.c_str(), String(text ? text : L"").ToUtf8().c_str());
    SysFreeString(text);
    hr = grid->Evaluate();
    const std::string errors = dalkhost::TakeMessageErrors(ctx);
    if (FAILED(hr)) return ctx.Fail(errors.empty() ? "the statement failed" : errors, hr);
    std::printf("done: %s\n", out.c_str());
    return 0;
}

}  // namespace

DALKHOST_CLI_COMMAND(GridCommand, RunGrid);
