#!/bin/sh
# The grid object and the band against the engine alone: `dalkhost grid calc` and `band calc`
# build one object per operator, print the statement and evaluate it (nested operands of nested
# operands run first into intermediate grids, as the objects' operand rule has it); the same
# expression runs as one statement through `dalkhost mapalg` (files) and `symcalc` (symbols).
# Runs are interleaved (grid, mapalg, band, symcalc, ...) so all four see the same load; the
# medians of RUNS, the ratios and the load average are printed, and the outputs' cells are
# checked equal (grid against mapalg, band against symcalc).
#
#   bench/grid_band_vs_engine.sh DATA_DIR [DALKHOST] [RUNS]
#
# DATA_DIR holds values_f32.tif and values2_f32.tif of bench/make_data.py. With CHAIN_DIR set
# (a folder of make_data.py --size 2000) it also times chains of nested additions.
set -euf

DATA=${1:?usage: grid_band_vs_engine.sh DATA_DIR [DALKHOST] [RUNS]}
HOST=${2:-$(dirname "$0")/../build/dalkhost}
RUNS=${3:-3}
PY=/usr/bin/python3
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
. "$(dirname "$0")/measure.sh"

same() {
    "$PY" - "$1" "$2" <<'PYEOF'
import sys
import numpy as np
from osgeo import gdal
def cells(path):
    dataset = gdal.Open(path)
    band = dataset.GetRasterBand(1)
    # Read as raw bytes: the NumPy bridge of the installed bindings is not relied on.
    values = np.frombuffer(band.ReadRaster(buf_type=gdal.GDT_Float32), np.float32).reshape(
        dataset.RasterYSize, dataset.RasterXSize)
    nodata = band.GetNoDataValue()
    valid = np.ones(values.shape, bool) if nodata is None else values != np.float32(nodata)
    return values, valid
a, av = cells(sys.argv[1])
b, bv = cells(sys.argv[2])
ok = a.shape == b.shape and np.array_equal(av, bv) and np.array_equal(a[av], b[bv])
print("identical" if ok else "cells differ")
PYEOF
}

# close A B: the largest difference relative to B's magnitude (intermediate grids hold float32
# where one flat statement keeps doubles until its output).
close() {
    "$PY" - "$1" "$2" <<'PYEOF'
import sys
import numpy as np
from osgeo import gdal
def cells(path):
    dataset = gdal.Open(path)
    band = dataset.GetRasterBand(1)
    values = np.frombuffer(band.ReadRaster(buf_type=gdal.GDT_Float64), np.float64)
    nodata = band.GetNoDataValue()
    return values, (np.ones(values.shape, bool) if nodata is None else values != np.float32(nodata))
a, av = cells(sys.argv[1])
b, bv = cells(sys.argv[2])
if not np.array_equal(av, bv):
    print("NoData differs")
else:
    rel = np.max(np.abs(a[av] - b[bv]) / np.maximum(np.abs(b[bv]), 1e-30))
    print("equal" if rel == 0 else "max relative difference %.2g" % rel)
PYEOF
}

one_run() {
    file=$1; shift
    /usr/bin/time -f "%e" -o "$WORK/one" "$@" > "$WORK/out" 2> "$WORK/err" || { cat "$WORK/err" >&2; return 1; }
    cat "$WORK/one" >> "$file"
}

# run_case TITLE EXPR (EXPR names A and B for the two rasters)
run_case() {
    : > "$WORK/g"; : > "$WORK/m"; : > "$WORK/b"; : > "$WORK/s"
    onfiles=$(echo "$2" | sed "s|A|$DATA/values_f32.tif|g; s|B|$DATA/values2_f32.tif|g")
    inws=$(echo "$2" | sed "s|A|values_f32.tif|g; s|B|values2_f32.tif|g")
    "$HOST" grid calc "$onfiles" -o "$WORK/g.tif" --overwrite > "$WORK/printed"
    statement=$(sed -n 's/^statement: [^=]* = //p' "$WORK/printed")
    "$HOST" band calc "$onfiles" -o "$WORK/b.tif" --overwrite > "$WORK/printedb"
    bstatement=$(sed -n 's/^statement: [^=]* = //p' "$WORK/printedb")
    i=0
    while [ $i -lt "$RUNS" ]; do
        one_run "$WORK/g" "$HOST" grid calc "$onfiles" -o "$WORK/g.tif" --overwrite
        one_run "$WORK/m" "$HOST" mapalg --overwrite "$WORK/m.tif = $onfiles"
        one_run "$WORK/b" "$HOST" band calc "$onfiles" -o "$WORK/b.tif" --overwrite
        one_run "$WORK/s" "$HOST" symcalc --overwrite --ws "$DATA" "bench_h29_sym.tif = $inws"
        i=$((i + 1))
    done
    g=$(median_of "$WORK/g"); m=$(median_of "$WORK/m"); b=$(median_of "$WORK/b"); s=$(median_of "$WORK/s")
    echo "$1"
    echo "  printed: $statement"
    echo "  intermediate grids in it: $(echo "$statement" | grep -o '/[^ ()]*' | grep -vc "^$DATA/" || true)"
    echo "  grid calc $g s, mapalg $m s, ratio $(echo "$g $m" | awk '{printf "%.3f", $1 / $2}'), $(same "$WORK/g.tif" "$WORK/m.tif")"
    echo "  band calc $b s, symcalc $s s, ratio $(echo "$b $s" | awk '{printf "%.3f", $1 / $2}'), $(same "$WORK/b.tif" "$DATA/bench_h29_sym.tif")"
    rm -f "$DATA/bench_h29_sym.tif"
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
run_case "A + B" "A + B"
run_case "CON over nested operators" "CON(A > 500, A * 2 - B, (B + 1.5) / A)"

# chain_case N: A + 1 + 1 + ... (N additions) as one flat statement and as N nested grids.
if [ -n "${CHAIN_DIR:-}" ]; then
    for n in 10 40 41 100 200; do
        expr="$CHAIN_DIR/values_f32.tif"
        i=0
        while [ $i -lt "$n" ]; do expr="$expr + 1"; i=$((i + 1)); done
        : > "$WORK/g"; : > "$WORK/m"
        i=0
        while [ $i -lt "$RUNS" ]; do
            one_run "$WORK/g" "$HOST" grid calc "$expr" -o "$WORK/c.tif" --overwrite
            one_run "$WORK/m" "$HOST" mapalg --overwrite "$WORK/f.tif = $expr"
            i=$((i + 1))
        done
        "$HOST" grid calc "$expr" -o "$WORK/c.tif" --overwrite > "$WORK/printed"
        runs=$(sed -n 's/^statement: [^=]* = //p' "$WORK/printed" | grep -o '/[^ ()]*' | grep -vc "$CHAIN_DIR" || true)
        g=$(median_of "$WORK/g"); m=$(median_of "$WORK/m")
        echo "chain of $n: nested grids $g s, one flat statement $m s, ratio $(echo "$g $m" | awk '{printf "%.3f", $1 / $2}'), intermediate grids in the statement: $runs, $(close "$WORK/c.tif" "$WORK/f.tif")"
    done
fi
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
