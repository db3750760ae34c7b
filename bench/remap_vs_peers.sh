#!/bin/sh
# `dalkhost grid reclass` with 4 ranges on an 8000 x 8000 float32 raster against gdal_calc.py,
# GRASS r.recode (when GRASS is installed) and `dalkhost mapalg` running the same RECLASS
# statement on a remap file written here; then `dalkhost grid lookup` of a text field on VATs
# of 10^3 to 10^6 distinct texts (time per VAT row). Runs are interleaved so that all see the
# same load; medians of RUNS, ratios and the load average are printed, and every output's cells
# are checked identical to ours.
#
#   bench/remap_vs_peers.sh DATA_DIR [DALKHOST] [RUNS]
#
# DATA_DIR holds values_f32.tif of bench/make_data.py (uniform in [0, 1000), 1 % NoData).
# The ranges share no bound, so r.recode (whose first rule takes a shared bound) and RECLASS
# (which gives it to the lower-starting range) must agree cell for cell.
set -euf

DATA=${1:?usage: remap_vs_peers.sh DATA_DIR [DALKHOST] [RUNS]}
HOST=${2:-$(dirname "$0")/../build/dalkhost}
RUNS=${3:-3}
PY=/usr/bin/python3
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
. "$(dirname "$0")/measure.sh"
IN=$DATA/values_f32.tif

# same A B: "identical" when the cells and NoData cells of A and B agree exactly.
same() { "$PY" "$(dirname "$0")/same_cells.py" "$1" "$2" > /dev/null 2>&1 && echo identical || echo "cells differ"; }

one_run() {
    file=$1; shift
    /usr/bin/time -f "%e" -o "$WORK/one" "$@" > "$WORK/out" 2> "$WORK/err" || { cat "$WORK/err" >&2; return 1; }
    cat "$WORK/one" >> "$file"
}

RANGES='0 249.5:1,250 499.5:2,500 749.5:3,750 1000:4'
printf '0 249.5 : 1\r\n250 499.5 : 2\r\n500 749.5 : 3\r\n750 1000 : 4\r\n' > "$WORK/remap.txt"
CALC='where((A>=0)&(A<=249.5),1,where((A>=250)&(A<=499.5),2,where((A>=500)&(A<=749.5),3,where((A>=750)&(A<=1000),4,-2147483647))))'

grass_recode() {
    printf '0:249.5:1\n250:499.5:2\n500:749.5:3\n750:1000:4\n' > "$WORK/rules"
    cat > "$WORK/recode.sh" <<EOF
r.external input=$IN output=v -o --quiet --overwrite
r.external.out directory=$WORK format=GTiff options=TILED=YES
g.region raster=v
/usr/bin/time -f "%e" -o "$WORK/grass_one" r.recode input=v output=r.tif rules=$WORK/rules --quiet --overwrite
EOF
    grass --tmp-location "$IN" --exec sh "$WORK/recode.sh" > /dev/null 2>&1
    cat "$WORK/grass_one" >> "$WORK/r"
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
: > "$WORK/g"; : > "$WORK/c"; : > "$WORK/m"; : > "$WORK/r"
have_grass=$(command -v grass > /dev/null 2>&1 && echo 1 || echo 0)
i=0
while [ $i -lt "$RUNS" ]; do
    one_run "$WORK/g" "$HOST" grid reclass "$IN" --ranges "$RANGES" --missing-nodata -o "$WORK/g.tif" --overwrite
    one_run "$WORK/m" "$HOST" mapalg --overwrite "$WORK/m.tif = RECLASS($IN, $WORK/remap.txt, NODATA)"
    one_run "$WORK/c" gdal_calc.py --quiet --overwrite -A "$IN" --calc="$CALC" --type=Int32 --NoDataValue=-2147483647 \
        --co TILED=YES --outfile="$WORK/c.tif"
    if [ "$have_grass" = 1 ]; then grass_recode; fi
    i=$((i + 1))
done
g=$(median_of "$WORK/g"); m=$(median_of "$WORK/m"); c=$(median_of "$WORK/c")
echo "grid reclass, 4 ranges, 8000 x 8000 float32"
echo "  grid reclass $g s"
echo "  mapalg RECLASS $m s, grid / mapalg $(echo "$g $m" | awk '{printf "%.3f", $1 / $2}'), $(same "$WORK/g.tif" "$WORK/m.tif")"
echo "  gdal_calc.py $c s, gdal_calc / grid $(echo "$c $g" | awk '{printf "%.2f", $1 / $2}'), $(same "$WORK/g.tif" "$WORK/c.tif")"
if [ "$have_grass" = 1 ]; then
    r=$(median_of "$WORK/r")
    echo "  r.recode $r s (alone, on a linked grid), r.recode / grid $(echo "$r $g" | awk '{printf "%.2f", $1 / $2}'), $(same "$WORK/g.tif" "$WORK/r.tif")"
fi

# Lookups: a 1000 x 1000 Int32 grid whose cells cycle through 1..N, and a VAT of N rows with a
# distinct text each.
for n in 1000 10000 100000 1000000; do
    "$PY" - "$WORK/z$n.tif" "$n" <<'PYEOF'
import sys
import numpy as np
from osgeo import gdal, ogr
path, n = sys.argv[1], int(sys.argv[2])
z = (np.arange(1000 * 1000, dtype=np.int64) % n + 1).astype(np.int32).reshape(1000, 1000)
ds = gdal.GetDriverByName("GTiff").Create(path, 1000, 1000, 1, gdal.GDT_Int32, ["TILED=YES"])
ds.SetGeoTransform((0, 1, 0, 1000, 0, -1))
ds.GetRasterBand(1).WriteArray(z)
ds = None
drv = next(ogr.GetDriverByName(gdal.GetDriver(i).ShortName) for i in range(gdal.GetDriverCount()) if gdal.GetDriver(i).GetMetadataItem("DCAP_VECTOR") == "YES" and "shp" in (gdal.GetDriver(i).GetMetadataItem("DMD_EXTENSIONS") or "").split())
vat = drv.CreateDataSource(path + ".vat.shp")
layer = vat.CreateLayer("vat", geom_type=ogr.wkbNone)
for name, kind in (("VALUE", ogr.OFTInteger), ("COUNT", ogr.OFTInteger)):
    layer.CreateField(ogr.FieldDefn(name, kind))
text = ogr.FieldDefn("NAME", ogr.OFTString)
text.SetWidth(16)
layer.CreateField(text)
layer.StartTransaction()
for v in range(1, n + 1):
    f = ogr.Feature(layer.GetLayerDefn())
    f.SetField(0, v)
    f.SetField(1, int((1000 * 1000 - v) // n + 1))
    f.SetField(2, "t%07d" % (v * 7919 % n))
    layer.CreateFeature(f)
layer.CommitTransaction()
vat = None
PYEOF
    : > "$WORK/l"
    i=0
    while [ $i -lt "$RUNS" ]; do
        one_run "$WORK/l" "$HOST" grid lookup "$WORK/z$n.tif" NAME -o "$WORK/l$n.tif" --overwrite
        i=$((i + 1))
    done
    l=$(median_of "$WORK/l")
    echo "grid lookup, $n distinct texts: $l s, $(echo "$l $n" | awk '{printf "%.2f", $1 / $2 * 1e6}') us per VAT row"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
