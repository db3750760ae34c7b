#!/bin/sh
# Zonal statistics of every slice of a multidimensional variable: `dalkhost zonal --all-slices`
# on a netCDF variable (STEPS x N x N float32, NoData cells) over 1000 rectangular zones,
# against what a user does without it (a loop of gdal_translate -b extracting each slice to a
# GeoTIFF, then dalkhost zonal on it) and against numpy per slice (python3-gdal). Statistics:
# count, mean, min, max, std, NoData left out. The three run interleaved, RUNS rounds of one
# run each; printed: the median wall time, the time per slice, the peak resident memory and
# the ratio to dalkhost.
#
#   [STEPS=50] [N=2000] bench/zonal_md_vs_peers.sh DATA_DIR [DALKHOST] [RUNS]
#
# DATA_DIR is made when missing; values.nc alone is STEPS * N * N * 4 bytes (800 MB by default).
set -eu

DATA=${1:?usage: zonal_md_vs_peers.sh DATA_DIR [DALKHOST] [RUNS]}
HOST=${2:-$(dirname "$0")/../build/dalkhost}
RUNS=${3:-3}
STEPS=${STEPS:-50}
N=${N:-2000}
PY=/usr/bin/python3
WORK=$(mktemp -d)
. "$(dirname "$0")/measure.sh"
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$DATA"

if [ ! -e "$DATA/values_${STEPS}x${N}.nc" ]; then
    "$PY" - "$DATA/values_${STEPS}x${N}.nc" "$DATA/zones_1000_${N}.tif" "$STEPS" "$N" <<'EOF'
import sys
import numpy as np
from osgeo import gdal, osr
gdal.UseExceptions()
path, zones, steps, n = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
srs = osr.SpatialReference(); srs.ImportFromEPSG(32633)
ds = gdal.GetDriverByName("netCDF").CreateMultiDimensional(path)
rg = ds.GetRootGroup()
f64 = gdal.ExtendedDataType.Create(gdal.GDT_Float64)
dt = rg.CreateDimension("time", "TEMPORAL", None, steps)
dy = rg.CreateDimension("y", "HORIZONTAL_Y", None, n)
dx = rg.CreateDimension("x", "HORIZONTAL_X", None, n)
tv = rg.CreateMDArray("time", [dt], f64); tv.Write(np.arange(steps, dtype=np.float64))
tv.CreateAttribute("units", [], gdal.ExtendedDataType.CreateString()).Write("days since 2000-01-01")
rg.CreateMDArray("y", [dy], f64).Write(4000000.0 - 30.0 * (np.arange(n) + 0.5))
rg.CreateMDArray("x", [dx], f64).Write(500000.0 + 30.0 * (np.arange(n) + 0.5))
v = rg.CreateMDArray("tas", [dt, dy, dx], gdal.ExtendedDataType.Create(gdal.GDT_Float32))
v.SetNoDataValueDouble(-9999.0)
v.SetSpatialRef(srs)
rng = np.random.default_rng(7)
for t in range(steps):
    a = rng.normal(280.0 + t, 10.0, (n, n)).astype(np.float32)
    a[rng.random((n, n)) < 0.02] = -9999.0
    v.Write(a.reshape(1, n, n), array_start_idx=[t, 0, 0], count=[1, n, n])
del ds
r, c = np.mgrid[0:n, 0:n]
z = ((r * 25 // n) * 40 + (c * 40 // n) + 1).astype(np.int32)
zd = gdal.GetDriverByName("GTiff").Create(zones, n, n, 1, gdal.GDT_Int32, ["TILED=YES", "COMPRESS=DEFLATE"])
zd.SetGeoTransform((500000.0, 30.0, 0, 4000000.0, 0, -30.0)); zd.SetProjection(srs.ExportToWkt())
zd.GetRasterBand(1).WriteArray(z); zd = None
EOF
fi
VALUES="$DATA/values_${STEPS}x${N}.nc"
ZONES="$DATA/zones_1000_${N}.tif"
STATS="count,mean,min,max,std"

cat > "$WORK/per_slice.sh" <<EOF
#!/bin/sh
set -e
t=1
while [ \$t -le $STEPS ]; do
    gdal_translate -q -b \$t 'NETCDF:"$VALUES":tas' "$WORK/slice.tif"
    "$HOST" zonal "$ZONES" "$WORK/slice.tif" --stats $STATS --ignore-nodata -q > /dev/null
    rm -f "$WORK/slice.tif"
    t=\$((t + 1))
done
EOF
cat > "$WORK/numpy_slices.py" <<'EOF'
import sys
import numpy as np
from osgeo import gdal
zones_path, values_path = sys.argv[1], sys.argv[2]
z = gdal.Open(zones_path).ReadAsArray().ravel()
ds = gdal.OpenEx(values_path, gdal.OF_MULTIDIM_RASTER)
arr = ds.GetRootGroup().OpenMDArray("tas")
steps, n, m = (d.GetSize() for d in arr.GetDimensions())
nd = arr.GetNoDataValueAsDouble()
for t in range(steps):
    v = arr.GetView("[%d,:,:]" % t).ReadAsArray().ravel().astype(np.float64)  # stored north-up
    keep = v != nd
    zz, vv = z[keep], v[keep]
    ids, inv = np.unique(zz, return_inverse=True)
    count = np.bincount(inv)
    mean = np.bincount(inv, weights=vv) / count
    std = np.sqrt(np.bincount(inv, weights=(vv - mean[inv]) ** 2) / count)
    sorted_v = vv[np.argsort(inv, kind="stable")]
    starts = np.concatenate(([0], np.cumsum(count)[:-1]))
    lo = np.minimum.reduceat(sorted_v, starts)
    hi = np.maximum.reduceat(sorted_v, starts)
print(steps)
EOF

one() {
    tool=$1; shift
    /usr/bin/time -f "%e %M" -o "$WORK/one" "$@" > /dev/null 2> "$WORK/err" || { cat "$WORK/err" >&2; exit 1; }
    cut -d' ' -f1 "$WORK/one" >> "$WORK/$tool.times"; cut -d' ' -f2 "$WORK/one" >> "$WORK/$tool.mem"
}
i=0
while [ $i -lt "$RUNS" ]; do
    one dalkhost_all_slices "$HOST" zonal "$ZONES" "NETCDF:\"$VALUES\":tas" --all-slices --stats $STATS --ignore-nodata -q
    one translate_then_zonal sh "$WORK/per_slice.sh"
    one numpy_per_slice "$PY" "$WORK/numpy_slices.py" "$ZONES" "$VALUES"
    i=$((i + 1))
done
base=$(median_of "$WORK/dalkhost_all_slices.times")
echo "tool median_s per_slice_s peak_MiB ratio_to_dalkhost (steps $STEPS, $N x $N, 1000 zones, $RUNS runs, load $(cut -d' ' -f1-3 /proc/loadavg))"
for tool in dalkhost_all_slices translate_then_zonal numpy_per_slice; do
    t=$(median_of "$WORK/$tool.times")
    m=$(sort -g "$WORK/$tool.mem" | tail -1)
    awk -v n="$tool" -v t="$t" -v m="$m" -v b="$base" -v s="$STEPS" \
        'BEGIN { printf "%s %.2f %.3f %.0f %.2f\n", n, t, t / s, m / 1024, t / b }'
done
