#!/bin/sh
# Records the outputs of the benchmarked commands (statistics JSON, copies, the sum) for
# two inputs, so that a change of the read and write paths can be checked byte for byte.
#
#   bench/io_outputs.sh BUILD_DIR OUT_DIR A.tif B.tif
#   cmp -s between two OUT_DIRs, file by file (bench/io_outputs.sh --compare DIR1 DIR2)
set -eu
if [ "$1" = "--compare" ]; then
  status=0
  for f in "$2"/*; do
    if cmp -s "$f" "$3/$(basename "$f")"; then echo "same: $(basename "$f")"; else echo "DIFFERS: $(basename "$f")"; status=1; fi
  done
  exit $status
fi
BUILD=$1; OUT=$2; A=$3; B=$4
mkdir -p "$OUT"
rm -f "$A.aux.xml"
"$BUILD/dalkhost" stats "$A" --json | sed "s/\"seconds\":[^,]*,//" > "$OUT/stats.json"
"$BUILD/dalkhost" stats "$A" --json --threads 1 | sed "s/\"seconds\":[^,]*,//" > "$OUT/stats_t1.json"
"$BUILD/dalkhost" copy "$A" "$OUT/copy.tif" --overwrite > /dev/null
"$BUILD/dalkhost" copy "$A" "$OUT/u32.tif" --type u32 --overwrite > /dev/null
"$BUILD/dalkhost" copy "$A" "$OUT/byte.tif" --type Byte --overwrite > /dev/null
"$BUILD/dalkhost" copy "$A" "$OUT/int16.tif" --type i16 --overwrite > /dev/null
"$BUILD/dalkhost" calc "$OUT/sum.tif" = "$A" + "$B" --overwrite > /dev/null
rm -f "$A.aux.xml"
