#!/bin/sh
# The engine's feature functions against GDAL's own tools on the same files:
#   SHAPEGRID  against gdal_rasterize     (polygons with an integer field, burnt at cell centres)
#   GRIDSHAPE  against gdal_polygonize.py (integer zones, 4-connected) and GRASS r.to.vect
#   CONTOUR    against gdal_contour       (a smooth float surface, interval 10)
# The commands of a race run in turn, RUNS rounds, so that the machine's load falls on all
# alike; the median wall time and the peak memory are printed with the ratio to dalkhost,
# and the load average before and after. The outputs are checked alike: the same cells for
# SHAPEGRID, the same feature count for the others. Given a second dalkhost (BEFORE, an
# older build), it races too and its outputs must be byte for byte those of DALKHOST.
#
#   bench/features_vs_gdal.sh DATA_DIR [DALKHOST] [RUNS] [BEFORE]
#
# DATA_DIR holds zones_voronoi_1000.tif of bench/make_data.py; the script makes the smooth
# surface and the polygon shapefile beside its work files. GRASS (grass-core) is skipped
# when it is not installed; r.to.vect is timed inside its session, which writes GRASS's own
# vector format with topology.
set -euf

DATA=${1:?usage: features_vs_gdal.sh DATA_DIR [DALKHOST] [RUNS] [BEFORE]}
HOST=${2:-$(dirname "$0")/../build/dalkhost}
RUNS=${3:-5}
BEFORE=${4:-}
PY=/usr/bin/python3
ZONES="$DATA/zones_voronoi_1000.tif"
WORK=$(mktemp -d)
. "$(dirname "$0")/measure.sh"
trap 'rm -rf "$WORK"' EXIT

# The output stem of the command being run (a glob-free path): removed before each run.
CLEAN=""
before_each() { rm -f "$CLEAN".shp "$CLEAN".shx "$CLEAN".dbf "$CLEAN".prj "$CLEAN".cpg "$CLEAN".tif "$CLEAN".tif.aux.xml; }

# race TITLE then lines of "NAME|STEM|COMMAND" on standard input: RUNS rounds of every
# command in turn; prints the medians and ratios (the first command is the base).
race() {
    title=$1
    cat > "$WORK/commands"
    : > "$WORK/names"
    round=0
    while [ $round -lt "$RUNS" ]; do
        while IFS='|' read -r name stem command; do
            CLEAN=$stem
            [ $round -eq 0 ] && { echo "$name" >> "$WORK/names"; : > "$WORK/t_$name"; : > "$WORK/m_$name"; }
            one=$(RUNS=1 eval measure "$name" "$command" < /dev/null) || { echo "$name failed" >&2; exit 1; }
            echo "$one" | cut -d' ' -f2 >> "$WORK/t_$name"
            echo "$one" | cut -d' ' -f3 >> "$WORK/m_$name"
        done < "$WORK/commands"
        round=$((round + 1))
    done
    line=""
    while read -r name; do
        line="$line $name $(median_of "$WORK/t_$name") $(sort -g "$WORK/m_$name" | tail -1)"
    done < "$WORK/names"
    echo "$title"
    echo "$line" | awk '{
        base = $2
        for (i = 1; i <= NF; i += 3)
            printf "  %-16s %8.3f s  peak %7.0f MiB  ratio to dalkhost %6.2f\n", $i, $(i+1), $(i+2) / 1024, $(i+1) / base
    }'
}

# The dataset is kept while its layer is used: a layer outlives no dataset.
count_features() { $PY -c "from osgeo import ogr; import sys; d = ogr.Open(sys.argv[1]); print(d.GetLayer(0).GetFeatureCount())" "$1"; }

# BEFORE's outputs must be DALKHOST's: every file of the output, byte for byte.
same_outputs() {
    for extension in tif shp shx dbf prj; do
        [ -f "$WORK/$1.$extension" ] || [ -f "$WORK/old_$1.$extension" ] || continue
        cmp "$WORK/$1.$extension" "$WORK/old_$1.$extension" || { echo "$1.$extension differs from the older build's" >&2; exit 1; }
    done
    echo "  outputs byte for byte those of the older build"
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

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

# The older build's line of a race, when there is one.
older() { [ -z "$BEFORE" ] || echo "dalkhost_before|$WORK/old_$1|\"$BEFORE\" mapalg \"$WORK/old_$1.$2 = $3\""; }

SHAPEGRID="SHAPEGRID($WORK/parcels.shp, DN, $CELL)"
{
    echo "dalkhost|$WORK/burnt|\"$HOST\" mapalg \"$WORK/burnt.tif = $SHAPEGRID\""
    echo "gdal_rasterize|$WORK/ref|gdal_rasterize -q -a DN -tr $CELL $CELL -te $EXTENT -ot Int32 -a_nodata -2147483647 -init -2147483647 -co TILED=YES \"$WORK/parcels.shp\" \"$WORK/ref.tif\""
    older burnt tif "$SHAPEGRID"
} | race "SHAPEGRID(parcels.shp, DN, cell)"
$PY - "$WORK/burnt.tif" "$WORK/ref.tif" <<'PYEOF'
import sys
import numpy as np
from osgeo import gdal
a, b = gdal.Open(sys.argv[1]), gdal.Open(sys.argv[2])
if a.GetGeoTransform() != b.GetGeoTransform() or not np.array_equal(a.ReadAsArray(), b.ReadAsArray()):
    print("SHAPEGRID cells differ from gdal_rasterize"); sys.exit(1)
PYEOF
[ -z "$BEFORE" ] || same_outputs burnt

GRIDSHAPE="GRIDSHAPE($ZONES, NOWEED)"
# r.to.vect runs in a GRASS session on the zones file linked in place; only r.to.vect is timed.
cat > "$WORK/grass.sh" <<EOF
r.external -o input="$ZONES" output=zones --quiet
g.region raster=zones
/usr/bin/time -f "%e %M" -o "$WORK/grass_one" r.to.vect -v input=zones output=regions type=area --quiet
v.info -t regions | sed -n 's/^areas=//p' > "$WORK/grass_areas"
EOF
cat > "$WORK/grass_run.sh" <<EOF
#!/bin/sh
grass --tmp-location "$ZONES" --exec sh "$WORK/grass.sh" > /dev/null 2>&1 || exit 1
EOF
chmod +x "$WORK/grass_run.sh"
{
    echo "dalkhost|$WORK/regions|\"$HOST\" mapalg \"$WORK/regions.shp = $GRIDSHAPE\""
    echo "gdal_polygonize|$WORK/poly|gdal_polygonize.py -q \"$ZONES\" \"$WORK/poly.shp\" poly DN"
    older regions shp "$GRIDSHAPE"
} | race "GRIDSHAPE(zones, NOWEED)"
[ "$(count_features "$WORK/regions.shp")" = "$(count_features "$WORK/poly.shp")" ] || { echo "GRIDSHAPE count differs"; exit 1; }
[ -z "$BEFORE" ] || same_outputs regions
if command -v grass > /dev/null; then
    # The session's own start is not r.to.vect's: the time inside it is taken instead.
    : > "$WORK/gtimes"; : > "$WORK/gmem"; i=0
    while [ $i -lt "$RUNS" ]; do
        "$WORK/grass_run.sh" || { echo "r.to.vect failed" >&2; exit 1; }
        cut -d' ' -f1 "$WORK/grass_one" >> "$WORK/gtimes"; cut -d' ' -f2 "$WORK/grass_one" >> "$WORK/gmem"
        i=$((i + 1))
    done
    echo "  r.to.vect        $(median_of "$WORK/gtimes") s  peak $(($(sort -g "$WORK/gmem" | tail -1) / 1024)) MiB  areas $(cat "$WORK/grass_areas") (dalkhost $(count_features "$WORK/regions.shp") polygons)"
fi

CONTOUR="CONTOUR($WORK/dem.tif, 10)"
{
    echo "dalkhost|$WORK/c|\"$HOST\" mapalg \"$WORK/c.shp = $CONTOUR\""
    echo "gdal_contour|$WORK/gc|gdal_contour -q -i 10 -a CONTOUR \"$WORK/dem.tif\" \"$WORK/gc.shp\""
    older c shp "$CONTOUR"
} | race "CONTOUR(dem, 10)"
[ "$(count_features "$WORK/c.shp")" = "$(count_features "$WORK/gc.shp")" ] || { echo "CONTOUR count differs"; exit 1; }
[ -z "$BEFORE" ] || same_outputs c

echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
