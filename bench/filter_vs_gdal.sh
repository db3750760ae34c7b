#!/bin/sh
# dalkhost filter against gdal_calc.py making the same selection, and the plain dalkhost copy,
# on 8000 x 8000 Int32 and Float32 tiled GeoTIFFs with values 0-9999.
#
#   bench/filter_vs_gdal.sh [BUILD_DIR] [RUNS]
#
# Makes the files once (python3-gdal with numpy). Per raster, each of the three tools runs
# RUNS times (default 3) writing tiled (256 x 256) uncompressed GeoTIFFs of the same pixel
# type and NoData value; prints the medians, the ratios gdal_calc / dalkhost filter, and
# whether the filter's cells equal gdal_calc's cell for cell. The filter runs on the inputs with
# stored statistics and, for comparison, without them.
set -eu
BUILD=${1:-build}
RUNS=${2:-3}
DATA=${TMPDIR:-/tmp}/dalk_filter_bench
PY=/usr/bin/python3
mkdir -p "$DATA"
$PY - "$DATA" <<'PY'
import os, sys
import numpy as np
from osgeo import gdal
gdal.UseExceptions()
folder = sys.argv[1]
n = 8000
opts = ["TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256", "COMPRESS=NONE"]
for name, gdal_type, dtype in (("int32", gdal.GDT_Int32, np.int32), ("float32", gdal.GDT_Float32, np.float32)):
    path = os.path.join(folder, name + ".tif")
    if os.path.exists(path):
        continue
    rng = np.random.default_rng(11)
    ds = gdal.GetDriverByName("GTiff").Create(path + ".tmp", n, n, 1, gdal_type, opts)
    ds.SetGeoTransform((500000.0, 10.0, 0.0, 4080000.0, 0.0, -10.0))
    band = ds.GetRasterBand(1)
    for row in range(0, n, 1000):
        values = rng.integers(0, 10000, (1000, n))
        if dtype is np.float32:
            values = values + rng.random((1000, n))
        band.WriteArray(values.astype(dtype), 0, row)
    ds = None
    os.rename(path + ".tmp", path)
PY

median() { sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
now() { date +%s.%N; }
CO="--co TILED=YES --co BLOCKXSIZE=256 --co BLOCKYSIZE=256 --co COMPRESS=NONE"

# time_runs NAME COMMAND...: RUNS timed runs, the median into $DATA/NAME.median
time_runs() {
  name=$1; shift
  : > "$DATA/$name.times"
  for i in $(seq "$RUNS"); do
    rm -f "$DATA/$name.tif"
    t0=$(now); "$@" > /dev/null 2>&1; t1=$(now)
    echo "$t1 - $t0" | bc -l >> "$DATA/$name.times"
  done
  median < "$DATA/$name.times" > "$DATA/$name.median"
}

# same_cells A B [nodata]: the same pixel type and cells (and NoData value with "nodata").
same_cells() {
  $PY - "$@" <<'PY'
import sys
import numpy as np
from osgeo import gdal
gdal.UseExceptions()
a_ds, b_ds = gdal.Open(sys.argv[1]), gdal.Open(sys.argv[2])
a, b = a_ds.GetRasterBand(1), b_ds.GetRasterBand(1)
same = a.DataType == b.DataType
if len(sys.argv) > 3:
    same = same and a.GetNoDataValue() == b.GetNoDataValue()
for row in range(0, a_ds.RasterYSize, 1000):
    same = same and np.array_equal(a.ReadAsArray(0, row, None, 1000), b.ReadAsArray(0, row, None, 1000))
print("identical" if same else "DIFFERENT")
PY
}

# The inputs once more with stored statistics (.aux.xml), as rasters in use carry them: the
# filter reads the value range from them and otherwise computes it first.
for kind in int32 float32; do
  if [ ! -f "$DATA/s_$kind.tif.aux.xml" ]; then
    cp "$DATA/$kind.tif" "$DATA/s_$kind.tif"
    gdalinfo -stats "$DATA/s_$kind.tif" > /dev/null
  fi
done

WHERE='VALUE >= 1000 AND VALUE < 5000'
for kind in int32 float32; do
  IN=$DATA/s_$kind.tif
  # The library's rule for a strict bound on float cells is a relative 1e-6 inside it
  # (VALUE < 5000 keeps cells up to 5000 * 0.999999); gdal_calc is given that bound there.
  if [ $kind = int32 ]; then
    TYPE=UInt16; ND=65535; SEL="(A >= 1000) & (A < 5000)"
  else
    TYPE=Float32; ND=-3.4028234663852886e+38; SEL="(A >= 1000) & (A.astype(numpy.float64) <= 5000 * 0.999999)"
  fi
  time_runs "f_$kind" "$BUILD/dalkhost" filter --overwrite "$IN" --where "$WHERE" "$DATA/f_$kind.tif"
  time_runs "fn_$kind" "$BUILD/dalkhost" filter --overwrite "$DATA/$kind.tif" --where "$WHERE" "$DATA/fn_$kind.tif"
  time_runs "g_$kind" gdal_calc.py -A "$IN" --outfile="$DATA/g_$kind.tif" --type=$TYPE --NoDataValue=$ND $CO \
    --calc="numpy.where($SEL, A, $ND)" --quiet
  time_runs "fb_$kind" "$BUILD/dalkhost" filter --overwrite "$IN" --where "$WHERE" --binary "$DATA/fb_$kind.tif"
  time_runs "fbn_$kind" "$BUILD/dalkhost" filter --overwrite "$DATA/$kind.tif" --where "$WHERE" --binary "$DATA/fbn_$kind.tif"
  time_runs "gb_$kind" gdal_calc.py -A "$IN" --outfile="$DATA/gb_$kind.tif" --type=Byte --hideNoData $CO \
    --calc="$SEL" --quiet
  time_runs "c_$kind" "$BUILD/dalkhost" copy --overwrite "$IN" "$DATA/c_$kind.tif"
  "$BUILD/dalkhost" filter --overwrite "$IN" --where "$WHERE" "$DATA/f_$kind.tif" > /dev/null
  "$BUILD/dalkhost" filter --overwrite "$IN" --where "$WHERE" --binary "$DATA/fb_$kind.tif" > /dev/null
  gdal_calc.py -A "$IN" --outfile="$DATA/g_$kind.tif" --type=$TYPE --NoDataValue=$ND $CO \
    --calc="numpy.where($SEL, A, $ND)" --quiet --overwrite
  gdal_calc.py -A "$IN" --outfile="$DATA/gb_$kind.tif" --type=Byte --hideNoData $CO --calc="$SEL" --quiet --overwrite
  F=$(cat "$DATA/f_$kind.median"); FN=$(cat "$DATA/fn_$kind.median"); G=$(cat "$DATA/g_$kind.median")
  FB=$(cat "$DATA/fb_$kind.median"); FBN=$(cat "$DATA/fbn_$kind.median"); GB=$(cat "$DATA/gb_$kind.median")
  C=$(cat "$DATA/c_$kind.median")
  ratio() { echo "$1 / $2" | bc -l | cut -c1-5; }
  echo "$kind: filter $F s (no stored statistics $FN s), gdal_calc $G s, gdal_calc/filter $(ratio "$G" "$F")x ($(ratio "$G" "$FN")x), cells $(same_cells "$DATA/f_$kind.tif" "$DATA/g_$kind.tif" nodata)"
  # The binary output has no NoData value (the input has none); gdal_calc's carries 255.
  echo "$kind: filter --binary $FB s (no stored statistics $FBN s), gdal_calc $GB s, gdal_calc/filter $(ratio "$GB" "$FB")x ($(ratio "$GB" "$FBN")x), cells $(same_cells "$DATA/fb_$kind.tif" "$DATA/gb_$kind.tif")"
  echo "$kind: copy $C s, filter/copy $(ratio "$F" "$C")"
done
