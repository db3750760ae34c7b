#!/bin/sh
# The engine's feature functions against GDAL's own tools on the same files:
#   SHAPEGRID  against gdal_rasterize     (polygons with an integer field, burnt at cell centres)
#   GRIDSHAPE  against gdal_polygonize.py (integer zones, 4-connected)
#   CONTOUR    against gdal_contour       (a smooth float surface, interval 10)
# Each command runs RUNS times; the median wall time and the peak memory are printed with
# the ratio to dalkhost. The outputs are checked alike: the same cells for SHAPEGRID, the
# same feature count for the others.
#
#   bench/features_vs_gdal.sh DATA_DIR [DALKHOST] [RUNS]
#
# DATA_DIR holds zones_voronoi_1000.tif of bench/make_data.py; the script makes the smooth
# surface and the polygon shapefile beside its work files.
set -euf

DATA=${1:?usage: features_vs_gdal.sh DATA_DIR [DALKHOST] [RUNS]}
HOST=${2:-$(dirname "$0")/../build/dalkhost}
RUNS=${3:-5}
PY=/usr/bin/python3
ZONES="$DATA/zones_voronoi_1000.tif"
WORK=$(mktemp -d)
. "$(dirname "$0")/measure.sh"
# Each run starts without the previous run's output (CLEAN: a glob-free path stem).
before_each() { rm -f "$CLEAN".shp "$CLEAN".shx "$CLEAN".dbf "$CLEAN".prj "$CLEAN".cpg "$CLEAN".tif; }
trap 'rm -rf "$WORK"' EXIT

report() {
    echo "$1"
    echo "$2" | awk '{
        base = $2
        for (i = 1; i <= NF; i += 3)
            printf "  %-16s %8.3f s  peak %7.0f MiB  ratio to dalkhost %6.2f\n", $i, $(i+1), $(i+2) / 1024, $(i+1) / base
    }'
}

# The dataset is kept while its layer is used: a layer outlives no dataset.
count_features() { $PY -c "from osgeo import ogr; import sys; d = ogr.Open(sys.argv[1]); print(d.GetLayer(0).GetFeatureCount())" "$1"; }

# Data: a smooth surface on the zones' grid, and the zones as polygons (field DN).
$PY - "$ZONES" "$WORK/dem.tif" <<'PYEOF'
import sys
import numpy as np
from osgeo import gdal
src = gdal.Open(sys.argv[1])
n, m = src.RasterYSize, src.RasterXSize
y, x = np.mgrid[0:n, 0:m].astype(np.float64)
z = 500 + 300 * np.sin(x / 700.0) * np.cos(y / 900.0) + 0.02 * x
out = gdal.GetDriverByName("GTiff").Create(sys.argv[2], m, n, 1, gdal.GDT_Float32, ["TILED=YES"])
out.SetGeoTransform(src.GetGeoTransform())
out.SetProjection(src.GetProjection())
out.GetRasterBand(1).WriteArray(z.astype(np.float32))
out = None
PYEOF
gdal_polygonize.py -q "$ZONES" "$WORK/parcels.shp" parcels DN > /dev/null
CELL=$($PY -c "from osgeo import gdal; import sys; print(repr(gdal.Open(sys.argv[1]).GetGeoTransform()[1]))" "$ZONES")
EXTENT=$($PY -c "
from osgeo import ogr; import sys
d = ogr.Open(sys.argv[1]); e = d.GetLayer(0).GetExtent(); print(e[0], e[2], e[1], e[3])" "$WORK/parcels.shp")

CLEAN="$WORK/burnt"; d=$(measure dalkhost "$HOST" mapalg "$WORK/burnt.tif = SHAPEGRID($WORK/parcels.shp, DN, $CELL)")
CLEAN="$WORK/ref"; g=$(measure gdal_rasterize gdal_rasterize -q -a DN -tr "$CELL" "$CELL" -te $EXTENT -ot Int32 \
    -a_nodata -2147483647 -init -2147483647 -co TILED=YES "$WORK/parcels.shp" "$WORK/ref.tif")
$PY - "$WORK/burnt.tif" "$WORK/ref.tif" <<'PYEOF'
import sys
import numpy as np
from osgeo import gdal
a, b = gdal.Open(sys.argv[1]), gdal.Open(sys.argv[2])
if a.GetGeoTransform() != b.GetGeoTransform() or not np.array_equal(a.ReadAsArray(), b.ReadAsArray()):
    print("SHAPEGRID cells differ from gdal_rasterize"); sys.exit(1)
PYEOF
report "SHAPEGRID(parcels.shp, DN, cell)" "$d $g"

CLEAN="$WORK/regions"; d=$(measure dalkhost "$HOST" mapalg "$WORK/regions.shp = GRIDSHAPE($ZONES, NOWEED)")
CLEAN="$WORK/poly"; g=$(measure gdal_polygonize gdal_polygonize.py -q "$ZONES" "$WORK/poly.shp" poly DN)
[ "$(count_features "$WORK/regions.shp")" = "$(count_features "$WORK/poly.shp")" ] || { echo "GRIDSHAPE count differs"; exit 1; }
report "GRIDSHAPE(zones, NOWEED)" "$d $g"

CLEAN="$WORK/c"; d=$(measure dalkhost "$HOST" mapalg "$WORK/c.shp = CONTOUR($WORK/dem.tif, 10)")
CLEAN="$WORK/gc"; g=$(measure gdal_contour gdal_contour -q -i 10 -a CONTOUR "$WORK/dem.tif" "$WORK/gc.shp")
[ "$(count_features "$WORK/c.shp")" = "$(count_features "$WORK/gc.shp")" ] || { echo "CONTOUR count differs"; exit 1; }
report "CONTOUR(dem, 10)" "$d $g"
