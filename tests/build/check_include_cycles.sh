#!/usr/bin/env bash
# The folders under src/sonmira/ include each other without a cycle: every
# include of "sonmira/<folder>/..." from a file in another folder is an edge,
# and the edges must sort topologically. Usage: check_include_cycles.sh SRC_DIR
set -euo pipefail
src=${1:?usage: check_include_cycles.sh path/to/src/sonmira}
edges=$(mktemp)
trap 'rm -f "$edges"' EXIT
for dir in "$src"/*/; do
  folder=$(basename "$dir")
  # A folder that includes nothing of the others (platform/) is no failure.
  { grep -rhoE '#include "sonmira/[a-z_0-9]+/' "$dir" 2>/dev/null || true; } |
    sed -E 's|#include "sonmira/([a-z_0-9]+)/|\1|' | sort -u |
    while read -r used; do
      [ "$used" = "$folder" ] || echo "$folder $used"
    done
done > "$edges"
if ! tsort "$edges" > /dev/null 2> "$edges.err"; then
  echo "include cycle between folders of $src:"
  cat "$edges.err"
  rm -f "$edges.err"
  exit 1
fi
rm -f "$edges.err"
echo "$(wc -l < "$edges") include edges between folders, no cycle"
