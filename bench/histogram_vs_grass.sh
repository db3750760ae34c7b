#!/bin/sh
# Zone x class counts against GRASS r.stats -c -n on the same two 8000 x 8000 Int32 GeoTIFFs
# (classes 1..100, zones 1..1000, written here with numpy): the counts must be identical,
# then RUNS interleaved rounds give the median wall time and peak memory of each. The
# GRASS figure is r.stats alone on linked (r.external) grids. Skipped without grass-core.
#
#   bench/histogram_vs_grass.sh [BENCH_BINARY] [RUNS]
set -eu

BIN=${1:-$(dirname "$0")/../build/bench/histogram_counts_bench}
RUNS=${2:-3}
command -v grass > /dev/null || { echo "grass-core is not installed; skipped"; exit 0; }
WORK=$(mktemp -d)
. "$(dirname "$0")/measure.sh"
trap 'rm -rf "$WORK"' EXIT

/usr/bin/python3 - "$WORK" <<'PYEOF'
import sys
import numpy as np
from osgeo import gdal, osr
work = sys.argv[1]
rng = np.random.default_rng(5)
for name, high in (("classes", 100), ("zones", 1000)):
    ds = gdal.GetDriverByName("GTiff").Create(f"{work}/{name}.tif", 8000, 8000, 1, gdal.GDT_Int32,
                                              ["TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256"])
    ds.SetGeoTransform([0, 10, 0, 80000, 0, -10])
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(32633)
    ds.SetProjection(srs.ExportToWkt())
    band = ds.GetRasterBand(1)
    band.SetNoDataValue(-2147483647)
    cells = rng.integers(1, high + 1, size=(8000, 8000), dtype=np.int32)
    cells[rng.random((8000, 8000)) < 0.01] = -2147483647
    if band.WriteArray(cells) != 0:
        sys.exit("write failed")
    ds = None
PYEOF

cat > "$WORK/grass.sh" <<EOF
r.external -o input="$WORK/zones.tif" output=zones --quiet
r.external -o input="$WORK/classes.tif" output=classes --quiet
g.region raster=classes
/usr/bin/time -f "%e %M" -o "$WORK/grass_one" r.stats -c -n input=zones,classes separator=space > "$WORK/grass.out"
EOF

i=0
while [ $i -lt "$RUNS" ]; do
    HISTOGRAM_COUNT="$WORK/classes.tif $WORK/zones.tif" /usr/bin/time -f "%e %M" -o "$WORK/one" "$BIN" > "$WORK/ours.out"
    cut -d' ' -f1 "$WORK/one" >> "$WORK/ours.times"; cut -d' ' -f2 "$WORK/one" >> "$WORK/ours.mem"
    grass --tmp-location "$WORK/classes.tif" --exec sh "$WORK/grass.sh" > "$WORK/grass.log" 2>&1 || { cat "$WORK/grass.log" >&2; exit 1; }
    cut -d' ' -f1 "$WORK/grass_one" >> "$WORK/grass.times"; cut -d' ' -f2 "$WORK/grass_one" >> "$WORK/grass.mem"
    i=$((i + 1))
done
sort "$WORK/ours.out" > "$WORK/a"; sort "$WORK/grass.out" > "$WORK/b"
if cmp -s "$WORK/a" "$WORK/b"; then echo "counts identical ($(wc -l < "$WORK/a") pairs)"; else echo "COUNTS DIFFER"; exit 1; fi
printf 'load %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
ours=$(median_of "$WORK/ours.times"); grass=$(median_of "$WORK/grass.times")
echo "ours  $ours s  peak $(( $(sort -g "$WORK/ours.mem" | tail -1) / 1024 )) MiB"
echo "grass $grass s  peak $(( $(sort -g "$WORK/grass.mem" | tail -1) / 1024 )) MiB"
awk -v a="$ours" -v b="$grass" 'BEGIN { printf "grass / ours %.2f\n", b / a }'
