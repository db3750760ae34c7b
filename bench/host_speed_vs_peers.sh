#!/bin/sh
# Two builds of dalkhost (before and after a change) and GDAL's tools on the same 8000 x 8000
# float32 pair, run interleaved (before, after, peer; job after job), so that a change of the
# machine's load reaches all three. Prints per job and tool the median wall time and the
# largest resident size, then the load averages met.
#
#   bench/host_speed_vs_peers.sh BEFORE_BUILD AFTER_BUILD [RUNS]
#
# The inputs are drivers_bench.sh's (made by it once under ${TMPDIR:-/tmp}/dalk_drivers_bench).
set -eu
BEFORE=$1/dalkhost
AFTER=$2/dalkhost
RUNS=${3:-5}
D=${TMPDIR:-/tmp}/dalk_drivers_bench
A=$D/a_f32.tif
B=$D/b_f32.tif
[ -f "$A" ] && [ -f "$B" ] || { echo "run bench/drivers_bench.sh once to make $A and $B" >&2; exit 1; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
CALC=$(command -v gdal_calc.py)
one() {  # job tool command...: appends "job tool seconds KiB"
    job=$1; tool=$2; shift 2
    /usr/bin/time -f "%e %M" -o "$WORK/one" "$@" > /dev/null 2>&1 || { echo "$job $tool failed" >&2; exit 1; }
    echo "$job $tool $(cat "$WORK/one")" >> "$WORK/all"
}
: > "$WORK/all"
: > "$WORK/loads"
run_job() {  # job side
    case $2 in before) H=$BEFORE ;; after) H=$AFTER ;; *) H= ;; esac
    case $1 in
    copy) if [ -n "$H" ]; then one copy $2 "$H" copy "$A" "$WORK/copy_$2.tif" --overwrite
          else one copy peer gdal_translate -q "$A" "$WORK/copy_peer.tif"; fi ;;
    byte) if [ -n "$H" ]; then one byte $2 "$H" copy "$A" "$WORK/byte_$2.tif" --type Byte --overwrite
          else one byte peer gdal_translate -q -ot Byte "$A" "$WORK/byte_peer.tif"; fi ;;
    calc) if [ -n "$H" ]; then one calc $2 "$H" calc "$WORK/sum_$2.tif" = "$A" + "$B" --overwrite
          else one calc peer /usr/bin/python3 "$CALC" --quiet --overwrite -A "$A" -B "$B" --calc=A+B \
                   --type=Float32 --outfile="$WORK/sum_peer.tif"; fi ;;
    stats) rm -f "$A.aux.xml"
           if [ -n "$H" ]; then one stats $2 "$H" stats "$A"; else one stats peer gdalinfo -stats "$A"; fi
           rm -f "$A.aux.xml" ;;
    esac
}
i=0
while [ $i -lt "$RUNS" ]; do
    for job in copy byte calc stats; do
        for side in before after peer; do run_job $job $side; done
    done
    uptime | sed 's/.*load/load/' >> "$WORK/loads"
    i=$((i + 1))
done
sort -k1,1 -k2,2 -k3,3g "$WORK/all" | awk '
{ k = $1 " " $2; v[k] = v[k] " " $3; if ($4 > m[k]) m[k] = $4 }
END { for (k in v) { n = split(v[k], a, " "); med = (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
                     printf "%-6s %-7s median %.3f s  peak %.0f MiB\n", substr(k, 1, index(k, " ") - 1), substr(k, index(k, " ") + 1), med, m[k] / 1024 } }' | sort
cat "$WORK/loads"
