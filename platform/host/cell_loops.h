// Cell loops of the host spread over a few threads: the local functions' evaluation of a
// block and the histogram calculator's pass. Pieces are fixed by the caller's piece size,
// not by how many threads run, so that whatever a piece computes (and the order in which
// the caller combines the pieces) is the same on any machine.
#pragma once

#include <cstdint>
#include <functional>

namespace dalk::host {

// Runs fn(piece) for every piece 0 .. pieces - 1, on the calling thread and up to a few
// helper threads, and returns when all have run. fn must not throw. Calls may nest and may
// come from several threads at once: a caller always works on its own pieces, so it never
// waits for a helper that is busy elsewhere.
void ForEachPiece(int64_t pieces, const std::function<void(int64_t piece)>& fn);

}  // namespace dalk::host
