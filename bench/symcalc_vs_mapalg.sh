#!/bin/sh
# The callback path against the direct path: the same statement through the library's
# symbols (dalkhost symcalc --ws: every cell through the symbol-table slots and host pixel
# blocks) and on the files (dalkhost mapalg). The two run in turn RUNS times each; the median
# wall times, their ratio and the load average are printed, and the outputs' cells are
# checked equal.
#
#   bench/symcalc_vs_mapalg.sh DATA_DIR [DALKHOST] [RUNS]
#
# DATA_DIR holds values_f32.tif and values2_f32.tif of bench/make_data.py.
set -euf   # no file-name globbing: the expressions hold "*"

DATA=${1:?usage: symcalc_vs_mapalg.sh DATA_DIR [DALKHOST] [RUNS]}
HOST=${2:-$(dirname "$0")/../build/dalkhost}
RUNS=${3:-5}
PY=/usr/bin/python3
WORK=$(mktemp -d)
. "$(dirname "$0")/measure.sh"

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

# one_run FILE COMMAND...: appends the command's wall time to FILE.
one_run() {
    file=$1; shift
    /usr/bin/time -f "%e" -o "$WORK/one" "$@" > /dev/null 2> "$WORK/err" || { cat "$WORK/err" >&2; return 1; }
    cat "$WORK/one" >> "$file"
}

# run_case TITLE EXPR: the statement on the folder's files through symbols (the workspace
# form) and on the files, the runs interleaved (symcalc, mapalg, symcalc, ...) so that both
# see the same load; medians of RUNS.
run_case() {
    : > "$WORK/sym"; : > "$WORK/dir"
    i=0
    while [ $i -lt "$RUNS" ]; do
        one_run "$WORK/sym" "$HOST" symcalc --overwrite --ws "$DATA" "$SYMOUT = $2"
        one_run "$WORK/dir" "$HOST" mapalg --overwrite "$WORK/dir.tif = $(echo "$2" | sed "s|values|$DATA/values|g")"
        i=$((i + 1))
    done
    sym=$(median_of "$WORK/sym"); dir=$(median_of "$WORK/dir")
    check=$(same "$DATA/$SYMOUT" "$WORK/dir.tif")
    echo "$1: symcalc $sym s, mapalg $dir s, ratio $(echo "$sym $dir" | awk '{printf "%.2f", $1 / $2}')x, $check"
}

# The symcalc output goes into the data folder (the workspace); it is removed at the end.
SYMOUT=symcalc_bench_out.tif
trap 'rm -rf "$WORK" "$DATA/$SYMOUT" "$DATA/$SYMOUT.aux.xml"' EXIT
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
run_case "A + B" "values_f32.tif + values2_f32.tif"
run_case "FocalMean 3x3" "FocalMean(values_f32.tif, Rectangle 3 3)"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
