#!/usr/bin/env bash
# The awk one-liner of the comparison (gawk, byte-wise in the C locale).
#   bench/awk.sh FILE
LC_ALL=C exec gawk -F';' '{ t = $2 + 0; if (!($1 in n) || t < lo[$1]) lo[$1] = t; if (!($1 in n) || t > hi[$1]) hi[$1] = t; sum[$1] += t; n[$1]++ } END { PROCINFO["sorted_in"] = "@ind_str_asc"; printf "{"; for (s in n) { printf "%s%s=%.1f/%.1f/%.1f", sep, s, lo[s], sum[s] / n[s], hi[s]; sep = ", " } print "}" }' "$@"
