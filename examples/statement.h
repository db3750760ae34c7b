// What mapalg and symcalc share about a statement's text: its words as the engine's lexer
// splits them (blanks, commas and parentheses end a word; quoted text is no word), the
// folder separator, the engine's messages and why an output came out without values.
#pragma once

#include "examples/cli.h"

#include <string>
#include <utility>
#include <vector>

namespace dalkhost::cli {

// The end of quoted text that begins at `at` ('' inside is one quote).
size_t QuotedEnd(const std::string& text, size_t at);
// Whether in_memory\NAME (or in_memory/NAME) begins at `at`.
bool StartsInMemory(const std::string& text, size_t at);
// [begin, end) of every word outside quoted text.
std::vector<std::pair<size_t, size_t>> StatementWords(const std::string& text);
// `\` made the folder separator outside quoted text; in_memory\NAME keeps its own.
std::string WithForwardSlashes(const std::string& text);
// Every word NAME, or NAME.ITEM, of `names` replaced by its value.
std::string ReplaceNames(const std::string& text, const std::vector<std::pair<std::string, std::string>>& names);
// Adds every dataset the words of `expression` name as an input, so no output replaces one.
void AddStatementInputs(Context& ctx, const std::string& expression);
// Prints the engine's warnings (also under -q) and notes; answers its failures, one line.
std::string ReportEngineMessages(Context& ctx);
// Why an output of a statement on `inputs` holds no value, where it can be told: the
// analysis extent (`box`: XMIN YMIN XMAX YMAX, or null) misses every input, or the inputs do
// not overlap; else the results overflowed their cell type or were undefined.
std::string EmptyOutputCause(const std::vector<std::string>& inputs, const double* box);
// The engine's function families, one a line, for --help.
std::string FunctionFamilies();

}  // namespace dalkhost::cli
