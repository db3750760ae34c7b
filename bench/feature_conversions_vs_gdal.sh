#!/bin/sh
# The grid object's feature conversions, through dalkhost, against GDAL's tools on the same
# files:
#   grid rasterize, the SHAPEGRID statement (an integer field) and the shape fill (a real
#     field), against gdal_rasterize: 10^5 polygons over 8000 x 8000 cells;
#   grid to-features --polygons against gdal_polygonize.py: a 3000 x 3000 class raster.
# Commands run in turn, RUNS rounds; medians and peak memory with the ratio to GDAL. The
# outputs are checked first: the same cells, and the same polygon count.
#
#   bench/feature_conversions_vs_gdal.sh [DALKHOST] [RUNS]
set -euf

HOST=${1:-$(dirname "$0")/../build/dalkhost}
RUNS=${2:-3}
PY=/usr/bin/python3
WORK=$(mktemp -d)
. "$(dirname "$0")/measure.sh"
trap 'rm -rf "$WORK"' EXIT

$PY - "$WORK" <<'PYEOF'
import sys, random
import numpy as np
from osgeo import gdal, ogr, osr
work = sys.argv[1]
random.seed(7)
srs = osr.SpatialReference(); srs.ImportFromEPSG(32633)
ds = next(ogr.GetDriverByName(gdal.GetDriver(i).ShortName) for i in range(gdal.GetDriverCount()) if gdal.GetDriver(i).GetMetadataItem("DCAP_VECTOR") == "YES" and "shp" in (gdal.GetDriver(i).GetMetadataItem("DMD_EXTENSIONS") or "").split()).CreateDataSource(work + '/polys.shp')
layer = ds.CreateLayer('polys', srs, ogr.wkbPolygon)
layer.CreateField(ogr.FieldDefn('CODE', ogr.OFTInteger))
layer.CreateField(ogr.FieldDefn('VAL', ogr.OFTReal))
layer.StartTransaction()
for i in range(100000):
    x = random.uniform(0, 7950); y = random.uniform(0, 7950); r = random.uniform(5, 45)
    ring = ogr.Geometry(ogr.wkbLinearRing)
    for dx, dy in ((0, 0), (r, 0.3 * r), (0.7 * r, r), (-0.2 * r, 0.8 * r), (0, 0)):
        ring.AddPoint_2D(x + dx, y + dy)
    poly = ogr.Geometry(ogr.wkbPolygon); poly.AddGeometry(ring)
    f = ogr.Feature(layer.GetLayerDefn()); f.SetGeometry(poly)
    f.SetField('CODE', i + 1); f.SetField('VAL', i * 0.5); layer.CreateFeature(f)
layer.CommitTransaction()
ds = None
rng = np.random.default_rng(3)
n = 3000
cells = np.zeros((n, n), np.int32)
for k in range(6000):
    r, c, h, w = rng.integers(0, n), rng.integers(0, n), rng.integers(5, 60), rng.integers(5, 60)
    cells[r:r + h, c:c + w] = rng.integers(1, 9)
out = gdal.GetDriverByName('GTiff').Create(work + '/classes.tif', n, n, 1, gdal.GDT_Int32, ['TILED=YES'])
out.SetGeoTransform((0, 1, 0, n, 0, -1)); out.SetProjection(srs.ExportToWkt())
band = out.GetRasterBand(1); band.SetNoDataValue(0); band.WriteArray(cells); out = None
PYEOF

P=$WORK/polys.shp
# The grid of the conversion is the features' own extent: the same for GDAL.
EXT=$($PY -c "
from osgeo import ogr
ds = ogr.Open('$P')
e = ds.GetLayer().GetExtent()
print(e[0], e[2], e[1], e[3])")
GR="gdal_rasterize -q -te $EXT -tr 1 1 -a_nodata -2147483647"

before_each() {
    for stem in o_s o_g o_f o_r; do rm -f "$WORK/$stem.tif" "$WORK/$stem.tif.aux.xml"; done
    for stem in o_p o_q; do rm -f "$WORK/$stem.shp" "$WORK/$stem.shx" "$WORK/$stem.dbf" "$WORK/$stem.prj"; done
}
run_all() {
    for round in $(seq "$RUNS"); do
        for name in statement gdal_int shapefill gdal_real polygons gdal_polygonize; do
            case $name in
            statement) set -- "$HOST" grid rasterize "$P" CODE --cell 1 -o "$WORK/o_s.tif" ;;
            gdal_int) set -- $GR -a CODE -ot Int32 "$P" "$WORK/o_g.tif" ;;
            shapefill) set -- "$HOST" grid rasterize "$P" VAL --cell 1 -o "$WORK/o_f.tif" ;;
            gdal_real) set -- $GR -a VAL -ot Float32 "$P" "$WORK/o_r.tif" ;;
            polygons) set -- "$HOST" grid to-features "$WORK/classes.tif" --polygons -o "$WORK/o_p.shp" ;;
            gdal_polygonize) set -- gdal_polygonize.py -q "$WORK/classes.tif" "$WORK/o_q.shp" ;;
            esac
            RUNS=1 measure "$name" "$@" >> "$WORK/results"
        done
    done
}

# The outputs first: the same cells and the same polygon count.
RUNS=1
before_each
"$HOST" grid rasterize "$P" CODE --cell 1 -o "$WORK/o_s.tif" > /dev/null
"$HOST" grid rasterize "$P" VAL --cell 1 -o "$WORK/o_f.tif" > /dev/null
$GR -a CODE -ot Int32 "$P" "$WORK/o_g.tif"
$GR -a VAL -ot Float32 "$P" "$WORK/o_r.tif"
"$HOST" grid to-features "$WORK/classes.tif" --polygons -o "$WORK/o_p.shp" > /dev/null
gdal_polygonize.py -q "$WORK/classes.tif" "$WORK/o_q.shp"
$PY - "$WORK" <<'PYEOF'
import sys
import numpy as np
from osgeo import gdal, ogr
w = sys.argv[1]
def cells(p):
    d = gdal.Open(p); b = d.GetRasterBand(1); a = b.ReadAsArray().astype(np.float64)
    return np.where(a == b.GetNoDataValue(), np.nan, a), d.GetGeoTransform()
# Each of our grids against gdal_rasterize on that same grid.
for ours, field in (('o_s.tif', 'CODE'), ('o_f.tif', 'VAL')):
    a, g = cells(w + '/' + ours)
    rows, cols = a.shape
    ref = gdal.Rasterize('', w + '/polys.shp', options=gdal.RasterizeOptions(
        format='MEM', outputBounds=[g[0], g[3] + g[5] * rows, g[0] + g[1] * cols, g[3]], width=cols, height=rows,
        attribute=field, outputType=gdal.GDT_Float64, noData=-1e300, initValues=-1e300))
    b = ref.GetRasterBand(1).ReadAsArray(); b = np.where(b == -1e300, np.nan, b)
    assert np.array_equal(np.isnan(a), np.isnan(b)) and np.allclose(a[~np.isnan(a)], b[~np.isnan(b)]), ours
    print(ours, 'equals gdal_rasterize on its grid:', cols, 'x', rows)
def count(p):
    ds = ogr.Open(w + '/' + p)
    return ds.GetLayer().GetFeatureCount()
assert count('o_p.shp') == count('o_q.shp'), (count('o_p.shp'), count('o_q.shp'))
print('outputs agree:', count('o_p.shp'), 'polygons')
PYEOF
RUNS=${2:-3}
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
: > "$WORK/results"
run_all
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
for name in statement gdal_int shapefill gdal_real polygons gdal_polygonize; do
    grep "^$name " "$WORK/results" | cut -d' ' -f2 > "$WORK/t"
    grep "^$name " "$WORK/results" | cut -d' ' -f3 | sort -g | tail -1 > "$WORK/m"
    echo "$name $(median_of "$WORK/t") $(cat "$WORK/m")"
done | awk '{ t[NR] = $2; m[NR] = $3; n[NR] = $1 }
END {
    for (i = 1; i <= NR; i += 2)
        printf "  %-10s %7.2f s %6.0f MiB   %-16s %7.2f s %6.0f MiB   ours / GDAL %5.2f\n",
               n[i], t[i], m[i] / 1024, n[i+1], t[i+1], m[i+1] / 1024, t[i] / t[i+1]
}'
