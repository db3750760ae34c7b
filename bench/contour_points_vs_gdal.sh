#!/bin/sh
# 10^3 contour lines through points of a 2000 x 2000 DEM: `dalkhost grid contour-points`
# (a line traced from each point) against gdal_contour drawing every line of the whole
# window at the same 10^3 levels. Interleaved runs; medians of RUNS (default 5).
# Usage: bench/contour_points_vs_gdal.sh [BUILD_DIR]
set -eu
BUILD=${1:-build}
RUNS=${RUNS:-5}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
. "$(dirname "$0")/measure.sh"

/usr/bin/python3 - "$WORK" <<'PY'
import math, random, sys
from osgeo import gdal
import array
work = sys.argv[1]
n = 2000
ds = gdal.GetDriverByName("GTiff").Create(work + "/dem.tif", n, n, 1, gdal.GDT_Float32, ["TILED=YES"])
ds.SetGeoTransform((0, 10, 0, n * 10, 0, -10))
band = ds.GetRasterBand(1)
for r in range(n):
    row = array.array("f", (500 + 80 * math.sin(c / 97.0) * math.cos(r / 83.0) + 30 * math.sin((c + r) / 31.0) + 0.05 * c
                             for c in range(n)))
    band.WriteRaster(0, r, n, 1, row.tobytes())
ds = None
random.seed(7)
with open(work + "/points", "w") as f:
    for _ in range(1000):
        f.write("%.3f,%.3f\n" % (random.uniform(100, n * 10 - 100), random.uniform(100, n * 10 - 100)))
PY
# The levels are the points' own (the bilinear values the tracer reports).
"$BUILD/dalkhost" grid contour-points "$WORK/dem.tif" $(cat "$WORK/points") > "$WORK/traced"
sed -n 's/.*: level \([^,]*\),.*/\1/p' "$WORK/traced" | sort -g > "$WORK/levels"
echo "points with a line: $(wc -l < "$WORK/levels") of 1000"
LEVELS=$(tr '\n' ' ' < "$WORK/levels")
before_each() { rm -f "$WORK"/c.*; }
i=0
: > "$WORK/ours"; : > "$WORK/gdal"
while [ $i -lt "$RUNS" ]; do
    RUNS_SAVED=$RUNS; RUNS=1
    measure grid "$BUILD/dalkhost" grid contour-points "$WORK/dem.tif" $(cat "$WORK/points") | cut -d' ' -f2 >> "$WORK/ours"
    # shellcheck disable=SC2086
    measure gdal gdal_contour -q -f GPKG -fl $LEVELS "$WORK/dem.tif" "$WORK/c.gpkg" | cut -d' ' -f2 >> "$WORK/gdal"
    RUNS=$RUNS_SAVED
    i=$((i + 1))
done
ours=$(median_of "$WORK/ours"); gdal=$(median_of "$WORK/gdal")
echo "grid contour-points: $ours s; gdal_contour at the same levels: $gdal s; ratio gdal/ours $(echo "$gdal $ours" | awk '{printf "%.2f", $1 / $2}')"
