#!/bin/sh
# One map-algebra statement against its peers on the same files: dalkhost mapalg,
# gdal_calc.py with the same numpy expression and GRASS r.mapcalc (grass-core); a peer
# that is not installed is skipped. Each command runs RUNS times; the median wall time and
# the peak memory are printed with the ratio to dalkhost, and every peer's cells are
# checked equal to dalkhost's.
#
#   bench/mapalg_vs_peers.sh DATA_DIR [DALKHOST] [RUNS]
#
# DATA_DIR holds values_f32.tif and values2_f32.tif of bench/make_data.py (8000 x 8000
# float32, the first with NoData -9999 on ~1 % of cells).
set -euf   # no file-name globbing: the expressions hold "*"

DATA=${1:?usage: mapalg_vs_peers.sh DATA_DIR [DALKHOST] [RUNS]}
HOST=${2:-$(dirname "$0")/../build/dalkhost}
RUNS=${3:-5}
PY=/usr/bin/python3
A="$DATA/values_f32.tif"
B="$DATA/values2_f32.tif"
WORK=$(mktemp -d)
. "$(dirname "$0")/measure.sh"
trap 'rm -rf "$WORK"' EXIT

SAME="$(dirname "$0")/same_cells.py"

# run_case TITLE DALK_STATEMENT "CALC_OPTIONS" GRASS_NAME GRASS_COMMAND GRASS_TYPE
# The dalkhost statement writes $WORK/dalk.tif; the GRASS command writes the map "out".
run_case() {
    title=$1; statement=$2; calc=$3; gname=$4; gcommand=$5; gtype=$6
    d=$(measure dalkhost "$HOST" mapalg --overwrite "$statement")
    line="$d"
    if command -v gdal_calc.py > /dev/null; then
        # shellcheck disable=SC2086
        c=$(eval measure gdal_calc gdal_calc.py --outfile="$WORK/calc.tif" --overwrite --quiet $calc)
        $PY "$SAME" "$WORK/dalk.tif" "$WORK/calc.tif"
        line="$line $c"
    fi
    if command -v grass > /dev/null; then
        cat > "$WORK/grass.sh" <<GEOF
r.external -o input="$A" output=a --quiet
r.external -o input="$B" output=b --quiet
g.region raster=a
/usr/bin/time -f "%e %M" -o "$WORK/grass_one" $gcommand
r.out.gdal -c input=out output="$WORK/grass.tif" type=$gtype createopt=TILED=YES --quiet --overwrite
GEOF
        : > "$WORK/gtimes"; : > "$WORK/gmem"; i=0
        while [ $i -lt "$RUNS" ]; do
            grass --tmp-location "$A" --exec sh "$WORK/grass.sh" > /dev/null 2>&1
            cut -d' ' -f1 "$WORK/grass_one" >> "$WORK/gtimes"; cut -d' ' -f2 "$WORK/grass_one" >> "$WORK/gmem"
            i=$((i + 1))
        done
        $PY "$SAME" "$WORK/dalk.tif" "$WORK/grass.tif"
        line="$line $gname $(median_of "$WORK/gtimes") $(sort -g "$WORK/gmem" | tail -1)"
    fi
    echo "$title"
    echo "$line" | awk '{
        base = $2
        for (i = 1; i <= NF; i += 3)
            printf "  %-10s %8.3f s  peak %7.0f MiB  ratio to dalkhost %6.2f\n", $i, $(i+1), $(i+2) / 1024, $(i+1) / base
    }'
}

run_case "CON(ISNULL(a), 0, (a + b) * 2)" \
    "$WORK/dalk.tif = CON(ISNULL($A), 0, ($A + $B) * 2)" \
    "-A '$A' -B '$B' --hideNoData --type=Float32 --calc='numpy.where(A == -9999, 0, (A + B) * 2)'" \
    r.mapcalc "r.mapcalc --overwrite --quiet expression='out = if(isnull(a), 0, (a + b) * 2)'" Float32

# Four classes of a; the bounds are no float32 value, so no cell sits on one.
printf '0 250.00000001 : 1\n250.00000001 500.00000001 : 2\n500.00000001 750.00000001 : 3\n750.00000001 1000 : 4\n' \
    > "$WORK/remap.txt"
printf '0:250.00000001:1\n250.00000001:500.00000001:2\n500.00000001:750.00000001:3\n750.00000001:1000:4\n' \
    > "$WORK/recode.txt"
run_case "RECLASS(a, remap)" \
    "$WORK/dalk.tif = RECLASS($A, $WORK/remap.txt)" \
    "-A '$A' --type=Int32 --NoDataValue=-2147483647 --calc='numpy.select([A <= 250.00000001, A <= 500.00000001, A <= 750.00000001], [1, 2, 3], 4)'" \
    r.recode "r.recode --overwrite --quiet input=a output=out rules=$WORK/recode.txt" Int32
