# Timing helpers the peer-racing scripts source. The caller sets WORK (a scratch folder) and
# RUNS (runs per command), and may define before_each, which runs before every run.

# median_of FILE: the median of the numbers in FILE, one a line.
median_of() { sort -g "$1" | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

# measure NAME COMMAND...: runs the command RUNS times; prints "NAME seconds peakKiB" with the
# median wall time and the largest resident size.
measure() {
    name=$1; shift
    : > "$WORK/times"; : > "$WORK/mem"
    i=0
    while [ $i -lt "$RUNS" ]; do
        if command -v before_each > /dev/null 2>&1; then before_each; fi
        /usr/bin/time -f "%e %M" -o "$WORK/one" "$@" > /dev/null 2> "$WORK/err" || { cat "$WORK/err" >&2; return 1; }
        cut -d' ' -f1 "$WORK/one" >> "$WORK/times"
        cut -d' ' -f2 "$WORK/one" >> "$WORK/mem"
        i=$((i + 1))
    done
    echo "$name $(median_of "$WORK/times") $(sort -g "$WORK/mem" | tail -1)"
}
