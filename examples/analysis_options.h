// The analysis window options of the commands that run statements on grids and bands:
// --ws DIR, --cell C|MaxOf|MinOf, --extent XMIN YMIN XMAX YMAX|MaxOf|MinOf, --mask M.
#pragma once

#include "examples/cli.h"
#include "platform/host/host.h"
#include "platform/tolvek/string.h"

#include <functional>
#include <string>
#include <vector>

namespace dalkhost {

// A UTF-8 argument as the library's wide text.
inline std::wstring Wide(const std::string& text) { return String(text).str(); }

std::vector<cli::Option> AnalysisOptions();
// --cell and --extent into the environment; refuses bad values (exit 2), else the host's answer.
// With `box` (four doubles) and `boxGiven`, a numeric --extent is handed back as well.
HRESULT ApplyCellAndExtent(cli::Context& ctx, IRasterAnalysisEnvironment* environment, double* box = nullptr,
                           bool* boxGiven = nullptr);
// The host environment the options describe (the output workspace is --ws, else the folder
// of `output`). Refuses bad values (exit 2); an empty pointer after ctx.Fail otherwise.
ComPtr<IRasterAnalysisEnvironment> AnalysisEnvironment(cli::Context& ctx, const std::string& output, int& failed);

// The failures among the thread's library messages as one line; the others go to stderr.
std::string TakeMessageErrors(cli::Context& ctx);

// One expression as a tree: rasters (paths), numbers, operators and function calls.
struct ExprNode {
    enum class Kind { Raster, Number, Unary, Binary, Call } kind = Kind::Raster;
    std::string text;  // the path, the number as written, the operator or the function name
    std::vector<ExprNode> args;
};
// Parses EXPR; false and a reason for text it cannot read (nesting is bounded).
bool ParseExpression(const std::string& expression, ExprNode& root, std::string& error);
// Every raster path the tree names, in order.
void CollectRasters(const ExprNode& node, std::vector<std::string>& paths);

// `grid info` / `band info`: what a statement object answers as a raster band (its size,
// cell size, extent, spatial reference, pixel type, NoData and statistics, computed and stored
// as gdalinfo -stats does when the band has none). `bind` makes the object bound to the raster
// (positional 1); `kind` names it in the failure ("grid", "band").
int BandInfo(cli::Context& ctx, const char* kind, const std::function<HRESULT(const std::string&, ComPtr<IUnknown>&)>& bind);

}  // namespace dalkhost
