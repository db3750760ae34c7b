// The engine's own commands around statement files and stacks:
//   StatementFile PATH            hands PATH to the library through GRIDENG_Call 34, where
//                                 the grid object reads the statement file it runs;
//   MakeStack STACK LIST G1 G2 ..  writes the stack STACK of the grids (stack_writer.h).
#pragma once

#include "platform/legacy/velkor/eval/parser.h"

#include <string>

namespace dalk::eval {

// `text` is the whole statement: the path is everything after the keyword, blanks around it
// trimmed, so that a path with blanks passes whole.
void RunStatementFileCommand(const std::string& text);
void RunMakeStack(const Statement& statement);

}  // namespace dalk::eval
