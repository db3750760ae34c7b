#!/bin/sh
# Surface and focal statements against their peers on the same file, runs interleaved:
# dalkhost mapalg Slope, Aspect and Hillshade against gdaldem (-compute_edges, the engine's
# options), FocalMean 3 x 3 against GRASS r.neighbors (grass-core; skipped when absent).
# Prints each median wall time with the ratio peer / dalkhost and the load average, and
# checks the cells: gdaldem's equal to dalkhost's, r.neighbors' within float rounding.
#
#   bench/terrain_focal_vs_peers.sh DATA_DIR [DALKHOST] [RUNS] [BASE_DALKHOST]
#
# With BASE_DALKHOST (an older build) its statements run interleaved too, their cells are
# compared byte for byte (cmp) and its times are shown against dalkhost's.
#
# DATA_DIR holds values_f32.tif of bench/make_data.py (8000 x 8000 float32, NoData -9999).
set -euf

DATA=${1:?usage: terrain_focal_vs_peers.sh DATA_DIR [DALKHOST] [RUNS]}
HOST=${2:-$(dirname "$0")/../build/dalkhost}
RUNS=${3:-5}
BASE=${4:-}
PY=/usr/bin/python3
A="$DATA/values_f32.tif"
WORK=$(mktemp -d)
. "$(dirname "$0")/measure.sh"
trap 'rm -rf "$WORK"' EXIT

SAME="$(dirname "$0")/same_cells.py"

# ours NAME STATEMENT: the statement on dalkhost, and on the base build when given.
ours() {
    timed "$1" "$HOST" mapalg --overwrite "$WORK/$1.tif = $2"
    if [ -n "$BASE" ]; then timed "base_$1" "$BASE" mapalg --overwrite "$WORK/base_$1.tif = $2"; fi
}

# timed NAME COMMAND...: one run, its wall time appended to $WORK/NAME.
timed() {
    name=$1; shift
    /usr/bin/time -f "%e" -o "$WORK/one" "$@" > /dev/null 2> "$WORK/err" || { cat "$WORK/err" >&2; exit 1; }
    cat "$WORK/one" >> "$WORK/$name"
}

# The GRASS session times r.neighbors alone; importing and exporting stay outside.
cat > "$WORK/grass.sh" <<GEOF
r.external -o input="$A" output=a --quiet
g.region raster=a
/usr/bin/time -f "%e" -o "$WORK/grass_one" r.neighbors --overwrite --quiet input=a output=out method=average size=3
r.out.gdal -c -f input=out output="$WORK/grass.tif" type=Float32 createopt=TILED=YES --quiet --overwrite
GEOF

HAVE_GRASS=0
if command -v grass > /dev/null; then HAVE_GRASS=1; fi
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
i=0
while [ $i -lt "$RUNS" ]; do
    ours slope "Slope($A)"
    timed gd_slope gdaldem slope -q -compute_edges "$A" "$WORK/gd_slope.tif"
    ours aspect "Aspect($A)"
    timed gd_aspect gdaldem aspect -q -compute_edges "$A" "$WORK/gd_aspect.tif"
    ours hillshade "Hillshade($A)"
    timed gd_hillshade gdaldem hillshade -q -compute_edges "$A" "$WORK/gd_hillshade.tif"
    ours focal "FocalMean($A, 'Rectangle 3 3')"
    if [ $HAVE_GRASS = 1 ]; then
        grass --tmp-location "$A" --exec sh "$WORK/grass.sh" > /dev/null 2>&1
        cat "$WORK/grass_one" >> "$WORK/grass_focal"
    fi
    i=$((i + 1))
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

for kind in slope aspect hillshade; do $PY "$SAME" "$WORK/$kind.tif" "$WORK/gd_$kind.tif" 0; done
if [ $HAVE_GRASS = 1 ]; then $PY "$SAME" "$WORK/focal.tif" "$WORK/grass.tif" 1e-6; fi
if [ -n "$BASE" ]; then for kind in slope aspect hillshade focal; do cmp "$WORK/$kind.tif" "$WORK/base_$kind.tif"; done; fi

# report TITLE OURS PEER_NAME PEER: the medians of the runs and the ratio.
report() {
    ours=$(median_of "$WORK/$2"); peer=$(median_of "$WORK/$4")
    ratio=$(echo "$peer $ours" | awk '{ printf "%.2f", $1 / $2 }')
    printf "  %-14s dalkhost %7.3f s  %-12s %7.3f s  peer / dalkhost %s\n" "$1" "$ours" "$3" "$peer" "$ratio"
}
report Slope slope gdaldem gd_slope
report Aspect aspect gdaldem gd_aspect
report Hillshade hillshade gdaldem gd_hillshade
if [ $HAVE_GRASS = 1 ]; then report "FocalMean 3x3" focal r.neighbors grass_focal; fi
if [ -n "$BASE" ]; then
    report Slope slope base base_slope
    report Aspect aspect base base_aspect
    report Hillshade hillshade base base_hillshade
    report "FocalMean 3x3" focal base base_focal
fi
