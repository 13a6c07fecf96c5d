# Draws the end-to-end medians bench/run.sh writes to bench/chart.dat as
# grouped bars: MB/s of CSV per shape, plank against COPY FREEZE.
#
#   gnuplot -e "subtitle='...'" bench/chart.gp          (from the repository root)
#
# Variables (-e): datafile (default bench/chart.dat), outfile (default
# bench/chart.svg; a name ending in .png gives a PNG), subtitle.
if (!exists("datafile")) datafile = "bench/chart.dat"
if (!exists("outfile")) outfile = "bench/chart.svg"
if (!exists("subtitle")) subtitle = ""

if (outfile[strlen(outfile) - 3:] eq ".png") {
    set terminal pngcairo size 900, 500 font "sans,11" background rgb "white"
} else {
    set terminal svg size 900, 500 font "sans,13" background rgb "white"
}
set output outfile

set termoption noenhanced  # names such as pg_ctl as they are
set title "CSV file to a placed, durable, all-visible table\n".subtitle
set ylabel "MB/s of CSV (higher is better)"
set yrange [0:*]
set offsets 0, 0, graph 0.08, 0  # room for the labels above the tallest bar
set grid ytics lc rgb "#dddddd"
set border 3
set xtics nomirror scale 0
set ytics nomirror
set key bmargin center horizontal

stats datafile using 2 nooutput
set xrange [-0.6 : STATS_records - 0.4]

set style data histograms
set style histogram clustered gap 1
set style fill solid 0.9 border -1
set boxwidth 1

# Two bars per shape with gap 1: each a third of the cluster wide, centred
# a sixth to the left and to the right of it.
plot datafile using 2:xtic(1) title "plank (default settings), with pg_ctl stop/start" lc rgb "#2b6cb0", \
     "" using 4 title "server: COPY ... FREEZE" lc rgb "#c05621", \
     "" using ($0 - 1.0/6):2:(sprintf("%.0f", $2)) with labels offset 0, 0.8 notitle, \
     "" using ($0 + 1.0/6):4:(sprintf("%.0f", $4)) with labels offset 0, 0.8 notitle
