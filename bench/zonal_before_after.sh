#!/bin/sh
# Two builds of dalkhost on the zonal benchmark files, in both NoData modes (the default: a
# zone with a NoData value cell has no result; and --ignore-nodata) and over values with
# NoData cells (values_f32) and without (values2_f32). First the tables, saved states and
# MEAN rasters of rect 100, rect 1000 and Voronoi 1000, sets A and B, with the default
# threads and with --threads 1, compared byte for byte; then RUNS interleaved runs of each
# case, with the median wall time and the median peak memory of each build, the ratio
# after / before and the load average.
#
#   bench/zonal_before_after.sh DATA_DIR BEFORE_DALKHOST AFTER_DALKHOST [RUNS] [--no-check]
#
# DATA_DIR holds the rasters of bench/make_data.py. Set B's saved states take 2 GB each.
set -eu

DATA=${1:?usage: zonal_before_after.sh DATA_DIR BEFORE AFTER [RUNS] [--no-check]}
BEFORE=${2:?before build}
AFTER=${3:?after build}
RUNS=${4:-5}
CHECK=${5:-}
WORK=$(mktemp -d)
. "$(dirname "$0")/measure.sh"
trap 'rm -rf "$WORK"' EXIT

stats_of() { if [ "$1" = B ]; then echo count,mean,min,max,std,median; else echo count,mean,min,max,std; fi; }
mode_of() { if [ "$1" = ignore ]; then echo --ignore-nodata; fi; }

if [ "$CHECK" != --no-check ]; then
    for zones in zones_rect_100 zones_rect_1000 zones_voronoi_1000; do
        for set in A B; do
            for values in values_f32 values2_f32; do
                for mode in default ignore; do
                    for threads in "" "--threads 1"; do
                        for build in before after; do
                            host=$BEFORE; [ $build = after ] && host=$AFTER
                            # shellcheck disable=SC2046,SC2086
                            "$host" zonal "$DATA/$zones.tif" "$DATA/$values.tif" --stats "$(stats_of $set)" $(mode_of $mode) \
                                -q $threads --overwrite -o "$WORK/$build.csv" --save-state "$WORK/$build.state" \
                                --raster mean "$WORK/$build.tif" > "$WORK/$build.out" 2> "$WORK/$build.err"
                        done
                        same=identical
                        for f in csv state tif out err; do
                            cmp -s "$WORK/before.$f" "$WORK/after.$f" || same="DIFFERENT ($f)"
                        done
                        echo "$zones set $set $values $mode ${threads:-default threads}: $same"
                        rm -f "$WORK"/before.* "$WORK"/after.*
                    done
                done
            done
        done
    done
fi

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for case in "zones_rect_1000 A" "zones_voronoi_1000 A" "zones_rect_1000 B" "zones_voronoi_1000 B" "zones_rect_1000 A 1"; do
    # shellcheck disable=SC2086
    set -- $case
    zones=$1; set=$2; threads=""; [ $# -gt 2 ] && threads="--threads $3"
    for values in values2_f32 values_f32; do
        for mode in default ignore; do
            for build in before after; do : > "$WORK/$build.times"; : > "$WORK/$build.mem"; done
            i=0
            while [ $i -lt "$RUNS" ]; do
                for build in before after; do
                    host=$BEFORE; [ $build = after ] && host=$AFTER
                    # shellcheck disable=SC2046,SC2086
                    /usr/bin/time -f "%e %M" -o "$WORK/one" "$host" zonal "$DATA/$zones.tif" "$DATA/$values.tif" \
                        --stats "$(stats_of $set)" $(mode_of $mode) -q $threads --overwrite -o "$WORK/out.csv" > /dev/null
                    cut -d' ' -f1 "$WORK/one" >> "$WORK/$build.times"
                    cut -d' ' -f2 "$WORK/one" >> "$WORK/$build.mem"
                done
                i=$((i + 1))
            done
            b=$(median_of "$WORK/before.times"); a=$(median_of "$WORK/after.times")
            printf '%s set %s %s %s%s:' "$zones" "$set" "$values" "$mode" "${threads:+ $threads}"
            for build in before after; do
                printf '  %s %s s / %s MiB' "$build" "$(median_of "$WORK/$build.times")" \
                    "$(median_of "$WORK/$build.mem" | awk '{printf "%.0f", $1 / 1024}')"
            done
            echo "$a $b" | awk '{printf "  after/before %.2f\n", $1 / $2}'
        done
    done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
