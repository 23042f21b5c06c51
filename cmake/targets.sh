# Sourced by the shell scripts that read cmake/targets.tsv, the table of
# machine targets.

targets_file=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/targets.tsv

# targets COLUMN...: the given columns of every target, in the table's
# order, one target a line, tab-separated. A column that is empty for a
# target holds "-".
targets() {
  awk -F '\t' -v columns="$*" '
    NR == 1 {
      for (i = 1; i <= NF; i++) position[$i] = i
      count = split(columns, wanted, " ")
      for (j = 1; j <= count; j++) {
        if (!(wanted[j] in position)) {
          print "targets.tsv has no column " wanted[j] > "/dev/stderr"
          exit 1
        }
      }
      next
    }
    {
      line = $position[wanted[1]]
      for (j = 2; j <= count; j++) line = line "\t" $position[wanted[j]]
      print line
    }' "$targets_file"
}
