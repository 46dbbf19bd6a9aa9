# Whole-command times against N, log-log. Called by bench/peers.sh:
#   gnuplot -e "datafile='...'; outfile='...'; ncol=K; array colour[K-1] = [...];
#               array dash[K-1] = [...]; array point[K-1] = [...]" bench/peers.gp
# The data file has N first, then one column per (tool, operation); element
# i of the arrays belongs to column i + 1: colour its operation, dash and
# point its tool (1 kovadmin solid, 2 htpasswd, 3 shadow-utils, 4 awk).
set terminal pngcairo size 1100,700 font ",10" noenhanced
set output outfile
set title "kovadmin (solid) against htpasswd (dashed), shadow-utils (dotted) and awk (dash-dot): whole commands"
set logscale xy
set xrange [700:140000]
set xlabel "accounts in the file (N)"
set ylabel "time of the whole command (ms)"
set grid xtics ytics mytics
set key outside right top
set style data linespoints
# The fifth colour of the default set (yellow) is hard to see on white.
set linetype 5 lc rgb "black"
plot for [i=2:ncol] datafile using 1:i title columnheader(i) lw 2 \
     lc colour[i - 1] dt dash[i - 1] pt point[i - 1]
