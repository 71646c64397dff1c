# Bar chart of bench/compare.sh: the median seconds of every tool on each
# input, on a logarithmic scale.
#   gnuplot -e "data='chart.dat'; output='benchmark.png'; machine='...'" chart.gp
set terminal pngcairo size 1100,640 font "DejaVu Sans,11"
set bmargin 4
set output output
set title "Median wall-clock time, warm cache (lower is better; logarithmic scale)\n" . machine
set ylabel "seconds"
set logscale y
# From half the fastest bar to well above the slowest (room for the labels).
stats data using 2 skip 1 nooutput
lo = STATS_min; hi = STATS_max
stats data using 3 skip 1 nooutput
lo = STATS_min < lo ? STATS_min : lo; hi = STATS_max > hi ? STATS_max : hi
set yrange [lo / 2 : hi * 3]
set grid ytics mytics
set style data histogram
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set key top left autotitle columnheader
set xtics nomirror
set datafile missing "-"
# A long tool name breaks before its parenthesis.
wrap(s) = strstrt(s, " (") > 0 ? s[1:strstrt(s, " (") - 1] . "\n" . s[strstrt(s, " (") + 1:*] : s
# With two bars and a gap of one, the bars of tool i stand at i -/+ 1/6.
plot data using 2:xtic(wrap(strcol(1))) linecolor rgb "#3b6ea5", \
     '' using 3 linecolor rgb "#e08a2c", \
     '' using ($0 - 1.0/6):2:(sprintf("%.2f", $2)) with labels offset 0,0.7 font ",9" notitle, \
     '' using ($0 + 1.0/6):3:(sprintf("%.2f", $3)) with labels offset 0,0.7 font ",9" notitle
