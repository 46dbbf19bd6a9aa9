# Time per operation against N, log-log. Called by run.sh:
#   gnuplot -e "datafile='...'; outfile='...'; ncol=K; nmod=M" bench/plot.gp
# K: the number of columns of the data file (N first, then one per
# operation); M: how many of the operations are the module's (drawn solid;
# the floor and the peer after them are dashed).
set terminal pngcairo size 1100,700 font ",10" noenhanced
set output outfile
set title "kovpasswd: time per operation against the number of accounts"
set logscale xy
set xrange [700:140000]
set xlabel "accounts in the file (N)"
set ylabel "time per operation (µs)"
set grid xtics ytics mytics
set key outside right top
set datafile missing "?"
set style data linespoints
plot for [i=2:nmod+1] datafile using 1:i title columnheader(i) lw 2 lc i pt (i % 13 + 1) dt 1, \
     for [i=nmod+2:ncol] datafile using 1:i title columnheader(i) lw 2 lc i pt (i % 13 + 1) dt 2
