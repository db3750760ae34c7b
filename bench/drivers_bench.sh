#!/bin/sh
# The parallel copy and function-raster saving of dalkhost against GDAL's tools on the same
# 8000 x 8000 float32 GeoTIFFs.
#
#   bench/drivers_bench.sh [BUILD_DIR] [RUNS]
#
#   copy f32 -> f32    dalkhost copy A OUT               vs  gdal_translate A OUT
#   copy f32 -> uint8  dalkhost copy A OUT --type Byte   vs  gdal_translate -ot Byte A OUT
#                      (both clamp to 0..255 and round to nearest; not -scale)
#   A + B              dalkhost calc OUT = A + B         vs  gdal_calc.py -A A -B B --calc=A+B
#                      (dalkhost also writes the output's statistics)
#
# Makes the two inputs once (python3-gdal), runs every tool RUNS times (default 3), prints
# the medians, the ratios and whether the outputs agree cell for cell.
set -eu
BUILD=${1:-build}
RUNS=${2:-3}
DATA=${TMPDIR:-/tmp}/dalk_drivers_bench
mkdir -p "$DATA"
A=$DATA/a_f32.tif
B=$DATA/b_f32.tif
if [ ! -f "$A" ] || [ ! -f "$B" ]; then
  /usr/bin/python3 - "$A" "$B" <<'PY'
import sys
import numpy as np
from osgeo import gdal
n = 8000
rng = np.random.default_rng(5)
for path, scale in ((sys.argv[1], 320.0), (sys.argv[2], 50.0)):
    ds = gdal.GetDriverByName("GTiff").Create(path, n, n, 1, gdal.GDT_Float32, ["TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256"])
    ds.SetGeoTransform((0.0, 1.0, 0.0, float(n), 0.0, -1.0))
    band = ds.GetRasterBand(1)
    band.SetNoDataValue(-9999.0)  # no cell holds it
    for row in range(0, n, 1000):
        band.WriteArray((rng.random((1000, n), dtype=np.float32) * scale - 20.0).astype(np.float32), 0, row)
    ds = None
PY
fi

median() { sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
now() { date +%s.%N; }
run_once() {  # name command...: appends one wall time
  name=$1; shift
  t0=$(now); "$@" > /dev/null 2>&1; t1=$(now)
  echo "$t1 - $t0" | bc -l >> "$DATA/$name.times"
}
for name in dalk_copy gdal_copy dalk_byte gdal_byte dalk_calc gdal_calc; do : > "$DATA/$name.times"; done
# Each pair runs interleaved, so a change of the machine's load reaches both sides.
for i in $(seq "$RUNS"); do
  run_once dalk_copy "$BUILD/dalkhost" copy "$A" "$DATA/dalk_copy.tif" --overwrite
  run_once gdal_copy gdal_translate -q "$A" "$DATA/gdal_copy.tif"
  run_once dalk_byte "$BUILD/dalkhost" copy "$A" "$DATA/dalk_byte.tif" --type Byte --overwrite
  run_once gdal_byte gdal_translate -q -ot Byte "$A" "$DATA/gdal_byte.tif"
  run_once dalk_calc "$BUILD/dalkhost" calc "$DATA/dalk_sum.tif" = "$A" + "$B" --overwrite
  run_once gdal_calc /usr/bin/python3 "$(command -v gdal_calc.py)" --quiet --overwrite -A "$A" -B "$B" --calc=A+B \
    --type=Float32 --outfile="$DATA/gdal_sum.tif"
done
D1=$(median < "$DATA/dalk_copy.times"); G1=$(median < "$DATA/gdal_copy.times")
D2=$(median < "$DATA/dalk_byte.times"); G2=$(median < "$DATA/gdal_byte.times")
D3=$(median < "$DATA/dalk_calc.times"); G3=$(median < "$DATA/gdal_calc.times")

AGREE=$(/usr/bin/python3 - "$DATA" <<'PY'
import sys
import numpy as np
from osgeo import gdal
d = sys.argv[1]
out = []
for mine, theirs in (("dalk_copy", "gdal_copy"), ("dalk_byte", "gdal_byte"), ("dalk_sum", "gdal_sum")):
    a = gdal.Open(f"{d}/{mine}.tif"); b = gdal.Open(f"{d}/{theirs}.tif")
    x = a.GetRasterBand(1).ReadAsArray(); y = b.GetRasterBand(1).ReadAsArray()
    out.append(f"{mine}: {int((x != y).sum())} cells differ")
print("; ".join(out))
PY
)

printf '%-22s %10s %10s %8s\n' "job" "dalkhost" "gdal" "gdal/dalk"
printf '%-22s %10.3f %10.3f %8.2f\n' "copy f32 -> f32" "$D1" "$G1" "$(echo "$G1 / $D1" | bc -l)"
printf '%-22s %10.3f %10.3f %8.2f\n' "copy f32 -> uint8" "$D2" "$G2" "$(echo "$G2 / $D2" | bc -l)"
printf '%-22s %10.3f %10.3f %8.2f\n' "A + B" "$D3" "$G3" "$(echo "$G3 / $D3" | bc -l)"
echo "agreement: $AGREE"
