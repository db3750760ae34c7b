#!/bin/sh
# The callback path against the direct path: the same statement through the library's
# symbols (dalkhost symcalc: every cell through the symbol-table slots and host pixel
# blocks) and on the files (dalkhost mapalg). Each runs RUNS times; the median wall time
# and the ratio are printed, and the two outputs' cells are checked equal.
#
#   bench/symcalc_vs_mapalg.sh DATA_DIR [DALKHOST] [RUNS]
#
# DATA_DIR holds values_f32.tif and values2_f32.tif of bench/make_data.py.
set -euf   # no file-name globbing: the expressions hold "*"

DATA=${1:?usage: symcalc_vs_mapalg.sh DATA_DIR [DALKHOST] [RUNS]}
HOST=${2:-$(dirname "$0")/../build/dalkhost}
RUNS=${3:-5}
PY=/usr/bin/python3
A="$DATA/values_f32.tif"
B="$DATA/values2_f32.tif"
WORK=$(mktemp -d)
. "$(dirname "$0")/measure.sh"
trap 'rm -rf "$WORK"' EXIT

same() {
    "$PY" - "$1" "$2" <<'PYEOF'
import sys
import numpy as np
from osgeo import gdal
def cells(path):
    dataset = gdal.Open(path)
    band = dataset.GetRasterBand(1)
    values = band.ReadAsArray()
    nodata = band.GetNoDataValue()
    valid = np.ones(values.shape, bool) if nodata is None else values != values.dtype.type(nodata)
    return values, valid
a, av = cells(sys.argv[1])
b, bv = cells(sys.argv[2])
ok = a.shape == b.shape and np.array_equal(av, bv) and np.array_equal(a[av], b[bv])
print("identical" if ok else "cells differ")
sys.exit(0 if ok else 1)
PYEOF
}

# run_case TITLE SYMBOL_EXPR FILE_EXPR
run_case() {
    sym=$(measure symcalc "$HOST" symcalc --overwrite --in "A=$A" --in "B=$B" "$WORK/sym.tif" "$2" | cut -d' ' -f2)
    dir=$(measure mapalg "$HOST" mapalg --overwrite "$WORK/dir.tif = $3" | cut -d' ' -f2)
    check=$(same "$WORK/sym.tif" "$WORK/dir.tif")
    echo "$1: symcalc $sym s, mapalg $dir s, ratio $(echo "$sym $dir" | awk '{printf "%.2f", $1 / $2}')x, $check"
}

run_case "A + B" "A + B" "$A + $B"
run_case "FocalMean 3x3" "FocalMean(A, Rectangle 3 3)" "FocalMean($A, Rectangle 3 3)"
