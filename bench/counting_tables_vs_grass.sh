#!/bin/sh
# The counting tables of dalkhost against GRASS r.stats -c -n and numpy on the same two
# 8000 x 8000 Int32 GeoTIFFs (classes 1..100, zones 1..1000, 1% NoData, written here with
# numpy): grid histogram, band zonal-histogram --classes-as-fields and grid crosstab. Their
# counts must equal r.stats' (crosstab areas / cell area); then RUNS interleaved rounds give
# the median wall time and peak memory of each. A sparse zone raster ({1, 10^6}) shows what
# a dense count matrix costs. GRASS reads linked (r.external) grids. Skipped without grass-core.
#
#   bench/counting_tables_vs_grass.sh [DALKHOST] [RUNS]
set -eu

HOST=${1:-$(dirname "$0")/../build/dalkhost}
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
def write(name, cells):
    ds = gdal.GetDriverByName("GTiff").Create(f"{work}/{name}.tif", 8000, 8000, 1, gdal.GDT_Int32,
                                              ["TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256"])
    ds.SetGeoTransform([0, 10, 0, 80000, 0, -10])
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(32633)
    ds.SetProjection(srs.ExportToWkt())
    band = ds.GetRasterBand(1)
    band.SetNoDataValue(-2147483647)
    cells[rng.random((8000, 8000)) < 0.01] = -2147483647
    if band.WriteArray(cells) != 0:
        sys.exit("write failed")
for name, high in (("classes", 100), ("zones", 1000)):
    write(name, rng.integers(1, high + 1, size=(8000, 8000), dtype=np.int32))
write("sparse", np.where(rng.random((8000, 8000)) < 0.5, 1, 1000000).astype(np.int32))
PYEOF

cat > "$WORK/count_ref.py" <<'PYEOF'
import sys
import numpy as np
from osgeo import gdal
def cells(path):
    ds = gdal.Open(path)
    band = ds.GetRasterBand(1)
    a = band.ReadAsArray()
    return a, a != band.GetNoDataValue()
if len(sys.argv) == 2:
    a, ok = cells(sys.argv[1])
    v, c = np.unique(a[ok], return_counts=True)
else:
    z, zok = cells(sys.argv[1]); v, vok = cells(sys.argv[2]); ok = zok & vok
    counts = np.bincount(z[ok].astype(np.int64) * 101 + v[ok], minlength=1001 * 101)
PYEOF

grass_run() {
    cat > "$WORK/grass.sh" <<EOF
r.external -o input="$WORK/zones.tif" output=zones --quiet
r.external -o input="$WORK/classes.tif" output=classes --quiet
g.region raster=classes
/usr/bin/time -f "%e %M" -o "$WORK/grass_one" r.stats -c -n input=$1 separator=space > "$WORK/grass.out"
EOF
    grass --tmp-location "$WORK/classes.tif" --exec sh "$WORK/grass.sh" > "$WORK/grass.log" 2>&1 || { cat "$WORK/grass.log" >&2; exit 1; }
}

# Our CSV as r.stats lines: "class count", or "zone class count" for a table of zone rows.
as_stats() {
    awk -F, -v kind="$1" 'NR == 1 { for (i = 2; i <= NF; i++) { split($i, p, "_"); c[i] = p[2] }; next }
        kind == "hist" { print $1, $2; next }
        { z = $1; sub(/^VALUE_/, "", z); for (i = 2; i <= NF; i++) { n = $i; if (kind == "area") n = n / 100; if (n > 0) print z, c[i], n } }' \
        "$2" | sort
}

check() {  # name kind ours grass-input
    grass_run "$4"
    as_stats "$2" "$3" > "$WORK/a"
    sort "$WORK/grass.out" > "$WORK/b"
    if cmp -s "$WORK/a" "$WORK/b"; then echo "$1: counts identical to r.stats ($(wc -l < "$WORK/a") lines)"
    else echo "$1: COUNTS DIFFER from r.stats"; diff "$WORK/a" "$WORK/b" | head -5; exit 1; fi
}

"$HOST" grid histogram "$WORK/classes.tif" --mode 1 -o "$WORK/h.dbf" > "$WORK/h.csv"
check histogram hist "$WORK/h.csv" classes
"$HOST" band zonal-histogram "$WORK/zones.tif" "$WORK/classes.tif" --classes-as-fields -o "$WORK/z.dbf" > "$WORK/z.csv"
check zonal-histogram zonal "$WORK/z.csv" zones,classes
"$HOST" grid crosstab "$WORK/zones.tif" "$WORK/classes.tif" -o "$WORK/x.dbf" > "$WORK/x.csv"
check crosstab area "$WORK/x.csv" zones,classes

printf 'load before %s, %s cores\n' "$(cut -d' ' -f1-3 /proc/loadavg)" "$(nproc)"
# Interleaved rounds: ours, GRASS and numpy one after the other, RUNS times.
for name in histogram zonal crosstab; do : > "$WORK/$name.ours"; : > "$WORK/$name.grass"; : > "$WORK/$name.numpy"; done
i=0
while [ $i -lt "$RUNS" ]; do
    for name in histogram zonal crosstab; do
        rm -f "$WORK/o.dbf"
        case $name in
            histogram) set -- grid histogram "$WORK/classes.tif" --mode 1; input=classes; np="$WORK/classes.tif" ;;
            zonal) set -- band zonal-histogram "$WORK/zones.tif" "$WORK/classes.tif" --classes-as-fields; input=zones,classes; np="$WORK/zones.tif $WORK/classes.tif" ;;
            crosstab) set -- grid crosstab "$WORK/zones.tif" "$WORK/classes.tif"; input=zones,classes; np="$WORK/zones.tif $WORK/classes.tif" ;;
        esac
        /usr/bin/time -f "%e %M" -o "$WORK/one" "$HOST" "$@" -o "$WORK/o.dbf" > /dev/null
        cat "$WORK/one" >> "$WORK/$name.ours"
        grass_run "$input"
        cat "$WORK/grass_one" >> "$WORK/$name.grass"
        # shellcheck disable=SC2086
        /usr/bin/time -f "%e %M" -o "$WORK/one" /usr/bin/python3 "$WORK/count_ref.py" $np
        cat "$WORK/one" >> "$WORK/$name.numpy"
    done
    i=$((i + 1))
done
for name in histogram zonal crosstab; do
    for who in ours grass numpy; do
        cut -d' ' -f1 "$WORK/$name.$who" > "$WORK/t"; cut -d' ' -f2 "$WORK/$name.$who" > "$WORK/m"
        eval "${who}_t=$(median_of "$WORK/t")"; eval "${who}_m=$(( $(sort -g "$WORK/m" | tail -1) / 1024 ))"
    done
    awk -v n="$name" -v o="$ours_t" -v g="$grass_t" -v p="$numpy_t" -v om="$ours_m" -v gm="$grass_m" -v pm="$numpy_m" \
        'BEGIN { printf "%-10s ours %.2f s (%d MiB)  r.stats %.2f s (%d MiB)  numpy %.2f s (%d MiB)  r.stats/ours %.2f  numpy/ours %.2f\n", n, o, om, g, gm, p, pm, g / o, p / o }'
done

# Dense (zones 1..1000) against sparse ({1, 10^6}) zone ranges: the count matrix follows the range.
RUNS=1
measure "crosstab dense zones" "$HOST" grid crosstab "$WORK/zones.tif" "$WORK/classes.tif" -o "$WORK/d.dbf"
rm -f "$WORK/d.dbf"
if measure "crosstab sparse zones" "$HOST" grid crosstab "$WORK/sparse.tif" "$WORK/classes.tif" -o "$WORK/s.dbf"; then :; else
    echo "crosstab sparse zones: refused (see above)"; fi
printf 'load after %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
