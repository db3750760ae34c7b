// A hook for a root node whose output grid carries a value-attribute table of its own
// making (REGIONGROUP's region counts and link item): once the output file is in place the
// runner hands the node its path. Outputs that are the library's symbols get their table
// from the library when they are finished, so only the engine's own grids come here.
#pragma once

#include <string>

namespace dalk::eval {

class ValueTableNode {
public:
    virtual ~ValueTableNode() = default;
    // Writes the table of the grid file at gridPath; false with a reason when it cannot.
    virtual bool WriteValueTable(const std::string& gridPath, std::string& reason) const = 0;
};

}  // namespace dalk::eval
