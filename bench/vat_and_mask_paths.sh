#!/bin/sh
# Two reads that the symbol path and the file path now share: a VAT item of a large table
# through the file (mapalg), through a host raster symbol (the value-table and record slots)
# and through a native grid symbol (read as its grid); and a local statement under a mask,
# which every input now reads with (against the same statement without the mask). Runs
# interleaved, RUNS each; medians and ratios are printed with the load average.
#
#   bench/vat_and_mask_paths.sh [DALKHOST] [RUNS] [RECORDS] [SIZE]
set -euf

HOST=${1:-$(dirname "$0")/../build/dalkhost}
RUNS=${2:-5}
RECORDS=${3:-200000}
SIZE=${4:-4000}
PY=/usr/bin/python3
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
. "$(dirname "$0")/measure.sh"

"$PY" - "$WORK" "$RECORDS" "$SIZE" <<'PYEOF'
import sys
import numpy as np
from osgeo import gdal, ogr, osr
work, records, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
srs = osr.SpatialReference(); srs.ImportFromEPSG(32633)
def grid(path, array, gdal_type, nodata):
    rows, cols = array.shape
    ds = gdal.GetDriverByName("GTiff").Create(path, cols, rows, 1, gdal_type, ["TILED=YES"])
    ds.SetGeoTransform((500000.0, 10.0, 0.0, 4000000.0, 0.0, -10.0))
    ds.SetProjection(srs.ExportToWkt())
    band = ds.GetRasterBand(1); band.SetNoDataValue(nodata); band.WriteArray(array)
zones = (np.arange(records, dtype="int32") + 1).reshape(-1, 1000)
# The vector driver that writes .dbf tables, found by the extension it serves.
dbf_driver = next(d for d in (ogr.GetDriver(i) for i in range(ogr.GetDriverCount()))
                  if "dbf" in (d.GetMetadataItem("DMD_EXTENSIONS") or "").split() and d.GetMetadataItem("DCAP_CREATE"))
for name in ("zones.tif", "zones"):
    grid(work + "/" + name, zones, gdal.GDT_Int32, -2147483647)
    ds = dbf_driver.CreateDataSource(work + "/" + name + ".vat.dbf")
    layer = ds.CreateLayer(name + ".vat", geom_type=ogr.wkbNone)
    for field in ("VALUE", "COUNT", "LANDCODE"): layer.CreateField(ogr.FieldDefn(field, ogr.OFTInteger))
    layer.StartTransaction()
    for value in range(1, records + 1):
        feature = ogr.Feature(layer.GetLayerDefn())
        feature.SetField(0, value); feature.SetField(1, 1); feature.SetField(2, value % 97)
        layer.CreateFeature(feature)
    layer.CommitTransaction()
rng = np.random.default_rng(7)
grid(work + "/a.tif", rng.random((size, size), dtype="float32"), gdal.GDT_Float32, -9999)
grid(work + "/b.tif", rng.random((size, size), dtype="float32"), gdal.GDT_Float32, -9999)
mask = np.where(rng.random((size, size)) < 0.8, 1, 0).astype("int32")
grid(work + "/m.tif", mask, gdal.GDT_Int32, 0)
PYEOF

# race TITLE NAME1 CMD1 -- NAME2 CMD2 [-- NAME3 CMD3]: the commands in turn, RUNS times.
one_run() {
    file=$1; shift
    /usr/bin/time -f "%e" -o "$WORK/one" "$@" > /dev/null 2> "$WORK/err" || { cat "$WORK/err" >&2; return 1; }
    cat "$WORK/one" >> "$file"
}
echo "load average before: $(cut -d' ' -f1 /proc/loadavg)"
: > "$WORK/t1"; : > "$WORK/t2"; : > "$WORK/t3"
i=0
while [ $i -lt "$RUNS" ]; do
    one_run "$WORK/t1" "$HOST" mapalg --overwrite "$WORK/o1.tif = $WORK/zones.tif.LANDCODE"
    one_run "$WORK/t2" "$HOST" symcalc --overwrite --in "z=$WORK/zones.tif" "$WORK/o2.tif" "z.LANDCODE"
    one_run "$WORK/t3" "$HOST" symcalc --overwrite --in "z=$WORK/zones" "$WORK/o3.tif" "z.LANDCODE"
    i=$((i + 1))
done
f=$(median_of "$WORK/t1"); s=$(median_of "$WORK/t2"); n=$(median_of "$WORK/t3")
echo "VAT item, $RECORDS records: file $f s, host raster symbol $s s ($(echo "$s $f" | awk '{printf "%.1f", $1 / $2}')x), native grid symbol $n s ($(echo "$n $f" | awk '{printf "%.2f", $1 / $2}')x)"
: > "$WORK/t1"; : > "$WORK/t2"
i=0
while [ $i -lt "$RUNS" ]; do
    one_run "$WORK/t1" "$HOST" mapalg --overwrite "$WORK/p1.tif = $WORK/a.tif + $WORK/b.tif"
    one_run "$WORK/t2" "$HOST" mapalg --overwrite --mask "$WORK/m.tif" "$WORK/p2.tif = $WORK/a.tif + $WORK/b.tif"
    i=$((i + 1))
done
u=$(median_of "$WORK/t1"); m=$(median_of "$WORK/t2")
echo "A + B, $SIZE x $SIZE: unmasked $u s, masked $m s ($(echo "$m $u" | awk '{printf "%.2f", $1 / $2}')x)"
echo "load average after: $(cut -d' ' -f1 /proc/loadavg)"
