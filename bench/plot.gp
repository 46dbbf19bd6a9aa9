# Time per operation against N, log-log. Called by run.sh:
#   gnuplot -e "datafile='...'; outfile='...'; ncol=K" bench/plot.gp
# (K: the number of columns of the data file)
set terminal pngcairo size 1100,700 font ",10"
set output outfile
set title "kovpasswd: time per operation against the number of accounts"
set logscale xy
set xlabel "accounts in the file (N)"
set ylabel "time per operation (µs)"
set grid xtics ytics mytics
set key outside right top
set datafile missing "?"
set style data linespoints
plot for [i=2:ncol] datafile using 1:i title columnheader(i) lw 2 pt 7
