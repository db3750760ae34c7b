// The remap text file that RECLASS and SLICE name, and the range lookup over it. The grid
// object and the band write the file ("%.17g %.17g : %d" lines, or "%d : %d"); users may
// write it by hand, so the reader takes the whole line grammar: ranges "a b : v", single
// values "a : v", bare "a" and "a b" with automatic classes, "_NODATA" outputs, "#"
// comments and the lowest-input / lowest-output keywords. A line the grammar does not
// take is kept as a warning "PATH:LINE: reason" for the caller to report. Used by
// reclass.cpp; the engine keeps its own reader because it must not link the library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dalk::eval::functions {

struct RemapEntry {
    double low = 0;
    double high = 0;
    bool toNoData = false;
    int32_t output = 0;   // meaningless when toNoData
};

struct RemapFile {
    std::vector<RemapEntry> entries;    // in file order
    std::vector<std::string> warnings;  // "PATH:LINE: reason"
};

// Parses the file's text; path only names the lines in the warnings. Numbers are read
// locale-free and must fill their token.
RemapFile ParseRemapText(std::string_view text, const std::string& path);

// Reads and parses the file; nullopt when it cannot be opened or read.
std::optional<RemapFile> ReadRemapFile(const std::string& path);

// The ranges as a sorted list of disjoint pieces, searched by bisection. The ranges are
// ordered by their low bound (file order among equal ones), as the library's remap orders
// its entries, and where they meet or overlap the first in that order wins: so on the bound
// shared by "0 10 : 1" and "10 20 : 2" the value 10 gets class 1, whichever line comes first.
class RangeTable {
public:
    struct Piece {
        double low;
        double high;
        bool toNoData;
        int32_t output;
    };

    explicit RangeTable(const std::vector<RemapEntry>& entries);

    // The piece that holds the value, or null when no range does (also for NaN).
    const Piece* Find(double value) const {
        size_t first = 0;
        size_t count = pieces_.size();
        while (count > 0) {   // first piece whose high is >= value
            const size_t half = count / 2;
            if (pieces_[first + half].high < value) {
                first += half + 1;
                count -= half + 1;
            } else {
                count = half;
            }
        }
        if (first == pieces_.size() || !(pieces_[first].low <= value)) return nullptr;
        return &pieces_[first];
    }

    const std::vector<Piece>& Pieces() const { return pieces_; }

private:
    std::vector<Piece> pieces_;
};

}  // namespace dalk::eval::functions
