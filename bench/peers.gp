# Whole-command times against N, log-log. Called by bench/peers.sh:
#   gnuplot -e "datafile='...'; outfile='...'; ncol=K; xmax=X; array colour[K-1] = [...];
#               array dash[K-1] = [...]; array point[K-1] = [...]" bench/peers.gp
# The data file has N first, then one column per (command, tool); element
# i of the arrays belongs to column i + 1: colour its command, dash and
# point its tool (1 kovadmin solid, 2 htpasswd -s, 3 htpasswd, 4 awk join,
# 5 the C floor).
set terminal pngcairo size 1100,700 font ",10" noenhanced
set output outfile
set title "kovadmin (solid) against htpasswd (dashed), the awk join (dash-dot) and the C floor (dash-dot-dot): whole commands"
set logscale xy
set xrange [700:xmax]
set xlabel "accounts in the file (N)"
set ylabel "time of the whole command (ms)"
set grid xtics ytics mytics
set key outside right top
set style data linespoints
# The fifth colour of the default set (yellow) is hard to see on white.
set linetype 5 lc rgb "black"
plot for [i=2:ncol] datafile using 1:i title columnheader(i) lw 2 \
     lc colour[i - 1] dt dash[i - 1] pt point[i - 1]
