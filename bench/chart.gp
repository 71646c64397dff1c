# Bar chart of bench/compare.sh: the median seconds of every tool on each
# input (one bar per input and page-cache state), on a logarithmic scale.
#   gnuplot -e "data='chart.dat'; output='benchmark.png'; machine='...'" chart.gp
set terminal pngcairo size 1100,640 font "DejaVu Sans,11"
set bmargin 4
set output output
set title "Median wall-clock time, warm page cache (lower is better; logarithmic scale)\n" . machine
set ylabel "seconds"
set logscale y
set datafile missing "-"
# The first line names the columns: "tool", then one per input and state.
bars = words(system("head -1 '" . data . "'")) - 1
# From half the fastest bar to well above the slowest (room for the labels).
lo = 1e30; hi = 0
do for [c = 2:bars + 1] {
  stats data using c skip 1 nooutput
  lo = STATS_min < lo ? STATS_min : lo; hi = STATS_max > hi ? STATS_max : hi
}
set yrange [lo / 2 : hi * 3]
set grid ytics mytics
set style data histogram
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set key top left autotitle columnheader
set xtics nomirror
# A long tool name breaks before its parenthesis.
wrap(s) = strstrt(s, " (") > 0 ? s[1:strstrt(s, " (") - 1] . "\n" . s[strstrt(s, " (") + 1:*] : s
colours = "#3b6ea5 #e08a2c #5a9e4b #b04a5a"
colour(b) = word(colours, (b - 1) % words(colours) + 1)
# With n bars and a gap of one, the bars of tool i stand at i + (b - (n + 1) / 2) / (n + 1), b = 1..n.
at(b) = (b - (bars + 1) / 2.0) / (bars + 1)
plot for [b = 1:bars] data using b + 1:xtic(wrap(strcol(1))) linecolor rgb colour(b), \
     for [b = 1:bars] '' using ($0 + at(b)):b + 1:(sprintf("%.3g", column(b + 1))) with labels offset 0,0.7 \
       font (bars > 2 ? ",8" : ",9") notitle
