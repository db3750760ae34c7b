// Stream forms of a zonal operation's state, so that one operation can be split over
// processes or machines: SaveTemp/LoadTemp carry the accumulators (merged afterwards with
// Accumulate), SaveTemp2/LoadTemp2 the final per-zone records. The ZonalOpImpl members are
// declared with the class; this header offers the block readers and writers they share,
// for the tests and for anyone who needs to read such a stream piece by piece.
//
// Every value is little-endian and follows the previous one with no header or padding; a
// bool travels as an i32 0 or 1. Readers refuse counts that the rest of the stream cannot
// hold (E_FAIL) rather than trusting them, since saved states arrive from other machines.
#pragma once

#include "platform/com/stream.h"
#include "zonal/zonal_kernels.h"
#include "zonal/zone_results.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace zonal_state_stream {

constexpr size_t kRecordImageSize = 128;

// i32 n, then n pairs (i32 zone value, i32 zone index) in the map's iteration order.
HRESULT WriteZoneMap(IStream* stream, const ZoneMap& map);
// Reads one zone-map block into `entries` (in stream order); a count below 1 reads none.
HRESULT ReadZoneMap(IStream* stream, std::vector<std::pair<int32_t, int32_t>>& entries);
// i32 b, then one i32 per bit in index order (1 set, 0 clear).
HRESULT WriteBitVector(IStream* stream, const ZoneValidBits& bits);
// Any non-zero i32 reads as a set bit; a negative count is a damaged stream.
HRESULT ReadBitVector(IStream* stream, ZoneValidBits& bits);

// The 128-byte image of a record; the percentile values are not carried.
void WriteRecordImage(const ZoneStatsRecord& record, uint8_t (&image)[kRecordImageSize]);
ZoneStatsRecord ReadRecordImage(const uint8_t (&image)[kRecordImageSize]);

// Bytes left between the stream's position and its end; UINT64_MAX when the stream cannot
// tell (then only the reads themselves notice a short stream).
uint64_t RemainingBytes(IStream* stream);

}  // namespace zonal_state_stream
