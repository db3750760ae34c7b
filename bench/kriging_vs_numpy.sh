#!/bin/sh
# Kriging of 10^4 points onto 1000 x 1000 cells through dalkhost (grid and band; SAMPLE 12,
# spherical, given parameters, with and without the variance raster) against the dense numpy
# solve of bench/kriging_check.py on the first ROWS rows of the same output (its cells
# checked there too). Interleaved runs; medians of RUNS (default 5).
# Usage: bench/kriging_vs_numpy.sh [BUILD_DIR]   (ROWS default 20)
set -eu
BUILD=${1:-build}
RUNS=${RUNS:-5}
ROWS=${ROWS:-20}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
. "$(dirname "$0")/measure.sh"

# The benchmark's own points (kriging_bench writes them where it is told to keep its files).
KRIGING_BENCH_KEEP="$WORK" "$BUILD/bench/kriging_bench" --benchmark_filter='BM_KrigeCC/0' > /dev/null 2>&1
rm -f "$WORK/out.tif"
before_each() { rm -f "$WORK"/g.tif "$WORK"/b.tif "$WORK"/gv.tif "$WORK"/bv.tif; }
for name in grid band gridvar bandvar; do : > "$WORK/$name"; done
run=0
while [ $run -lt "$RUNS" ]; do
    RUNS_SAVED=$RUNS; RUNS=1
    measure grid "$BUILD/dalkhost" grid kriging "$WORK/pts.shp" Z --model spherical --radius 'SAMPLE, 12, #' --cell 1 \
        --extent 0 0 1000 1000 --params 150 400 5 1 -o "$WORK/g.tif" | cut -d' ' -f2 >> "$WORK/grid"
    measure band "$BUILD/dalkhost" band kriging "$WORK/pts.shp" Z --model spherical --radius 'SAMPLE, 12, #' --cell 1 \
        --extent 0 0 1000 1000 --params 150 400 5 1 -o "$WORK/b.tif" | cut -d' ' -f2 >> "$WORK/band"
    measure gridvar "$BUILD/dalkhost" grid kriging "$WORK/pts.shp" Z --model spherical --radius 'SAMPLE, 12, #' --cell 1 \
        --extent 0 0 1000 1000 --params 150 400 5 1 --variance "$WORK/gv.tif" -o "$WORK/g.tif" | cut -d' ' -f2 >> "$WORK/gridvar"
    measure bandvar "$BUILD/dalkhost" band kriging "$WORK/pts.shp" Z --model spherical --radius 'SAMPLE, 12, #' --cell 1 \
        --extent 0 0 1000 1000 --params 150 400 5 1 --variance "$WORK/bv.tif" -o "$WORK/b.tif" | cut -d' ' -f2 >> "$WORK/bandvar"
    RUNS=$RUNS_SAVED
    run=$((run + 1))
done
# The numpy check reads out.tif of the folder: the grid's output.
"$BUILD/dalkhost" grid kriging "$WORK/pts.shp" Z --model spherical --radius 'SAMPLE, 12, #' --cell 1 \
    --extent 0 0 1000 1000 --params 150 400 5 1 -o "$WORK/out.tif" > /dev/null
check=$(/usr/bin/python3 "$(dirname "$0")/kriging_check.py" "$WORK" "$ROWS")
echo "$check"
per_cell=$(echo "$check" | sed -n 's/.*numpy \([0-9.]*\) us\/cell.*/\1/p')
for name in grid band gridvar bandvar; do
    m=$(median_of "$WORK/$name")
    echo "$name kriging: $m s for 10^6 cells; numpy at $per_cell us/cell: $(echo "$per_cell $m" | awk '{printf "%.0f", $1}') s for 10^6 cells; ratio numpy/ours $(echo "$per_cell $m" | awk '{printf "%.0f", $1 / $2}')"
done
