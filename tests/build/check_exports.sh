#!/usr/bin/env bash
# The JNI library must export the Java_com_quorel_sonmira_* natives and nothing else.
# Usage: check_exports.sh NM LIBRARY
set -euo pipefail
nm=$1
lib=$2
others=$("$nm" -D --defined-only "$lib" | awk '{print $NF}' | grep -v '^Java_com_quorel_sonmira_' || true)
if [ -n "$others" ]; then
  echo "unexpected exported symbols in $lib:"
  echo "$others"
  exit 1
fi
echo "exports of $(basename "$lib"): $("$nm" -D --defined-only "$lib" | grep -c ' T Java_com_quorel_sonmira_' || true) natives"
