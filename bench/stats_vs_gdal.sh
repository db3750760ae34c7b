#!/bin/sh
# dalkhost stats against gdalinfo -stats on one 8000 x 8000 float32 tiled GeoTIFF.
#
#   bench/stats_vs_gdal.sh [BUILD_DIR] [RUNS]
#
# Makes the file once (random fill with python3-gdal), then runs each tool RUNS times
# (default 5), deleting GDAL's .aux.xml between runs, and prints both medians, their ratio
# and whether the two agree on count, min, max, mean and standard deviation to 1e-9
# relative (GDAL reports the population deviation; dalkhost prints both).
set -eu
BUILD=${1:-build}
RUNS=${2:-5}
DATA=${TMPDIR:-/tmp}/dalk_stats_bench
FILE=$DATA/float8000.tif
mkdir -p "$DATA"
if [ ! -f "$FILE" ]; then
  python3 - "$FILE" <<'PY'
import sys
import numpy as np
from osgeo import gdal
path = sys.argv[1]
n = 8000
ds = gdal.GetDriverByName("GTiff").Create(path, n, n, 1, gdal.GDT_Float32,
                                          ["TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256"])
rng = np.random.default_rng(17)
band = ds.GetRasterBand(1)
for row in range(0, n, 500):
    band.WriteArray(rng.normal(100.0, 25.0, size=(500, n)).astype(np.float32), 0, row)
ds = None
PY
fi

median() { sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
now() { date +%s.%N; }

: > "$DATA/dalk.times"; : > "$DATA/gdal.times"
for i in $(seq "$RUNS"); do
  rm -f "$FILE.aux.xml"
  t0=$(now); "$BUILD/dalkhost" stats "$FILE" --json > "$DATA/dalk.json" 2>/dev/null; t1=$(now)
  echo "$t1 - $t0" | bc -l >> "$DATA/dalk.times"
  rm -f "$FILE.aux.xml"
  t0=$(now); gdalinfo -stats "$FILE" > "$DATA/gdal.txt"; t1=$(now)
  echo "$t1 - $t0" | bc -l >> "$DATA/gdal.times"
done
rm -f "$FILE.aux.xml"
DALK=$(median < "$DATA/dalk.times")
GDAL=$(median < "$DATA/gdal.times")
echo "dalkhost stats median: $DALK s"
echo "gdalinfo -stats median: $GDAL s"
echo "ratio (gdal / dalkhost): $(echo "$GDAL / $DALK" | bc -l)"

python3 - "$DATA/dalk.json" "$FILE" <<'PY'
import json, sys
from osgeo import gdal
ours = json.load(open(sys.argv[1]))["bands"][0]
ds = gdal.Open(sys.argv[2])
band = ds.GetRasterBand(1)
mn, mx, mean, sd = band.ComputeStatistics(False)
count = ds.RasterXSize * ds.RasterYSize
def rel(a, b):
    return abs(a - b) / max(abs(b), 1e-300)
checks = {"count": rel(ours["count"], count), "min": rel(ours["min"], mn), "max": rel(ours["max"], mx),
          "mean": rel(ours["mean"], mean), "stddev (population)": rel(ours["stddev_population"], sd)}
for k, v in checks.items():
    print(f"{k}: relative difference {v:.3g} {'ok' if v <= 1e-9 else 'DIFFERS'}")
PY
