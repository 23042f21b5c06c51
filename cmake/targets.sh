#!/usr/bin/env bash
# usage: cmake/targets.sh [COLUMN...]
#
# The one reader of targets.tsv, the table of machine targets beside this
# script: the shell scripts, CMake and the tests all read it through this.
# Prints the given columns of every target, in the table's order, one
# target a line, its fields separated by tabs; with no COLUMN, the whole
# table, header first.
#
# It checks the whole table first, and prints nothing but fails, naming
# the file and the row, if a row has more or fewer fields than the header
# has columns, a field is empty or starts or ends with a blank ("-" stands
# for none), or a column asked for is not in the header.
set -euo pipefail
table=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/targets.tsv
awk -F '\t' -v columns="$*" '
  function fail(text) {
    printf "%s: %s\n", FILENAME, text > "/dev/stderr"
    failed = 1
    exit 1
  }
  NR == 1 {
    width = NF
    for (i = 1; i <= NF; i++) {
      header[i] = $i
      position[$i] = i
    }
    count = split(columns, wanted, " ")
    for (j = 1; j <= count; j++)
      if (!(wanted[j] in position))
        fail("there is no column " wanted[j] " in the header")
  }
  NR > 1 {
    row = "line " NR " (" $1 ")"
    if (NF != width)
      fail(row " has " NF " fields, but the header has " width \
        " columns: are two run together, or is a tab missing?")
    for (i = 1; i <= NF; i++)
      if ($i == "" || $i ~ /^ | $/)
        fail(row " has an empty field, or one that starts or ends " \
          "with a blank, in column " header[i] "; \"-\" stands for none")
  }
  { lines[NR] = $0 }
  END {
    if (failed)
      exit 1
    for (n = (count ? 2 : 1); n <= NR; n++) {
      if (!count) {
        print lines[n]
        continue
      }
      split(lines[n], field, "\t")
      line = field[position[wanted[1]]]
      for (j = 2; j <= count; j++)
        line = line "\t" field[position[wanted[j]]]
      print line
    }
  }' "$table"
