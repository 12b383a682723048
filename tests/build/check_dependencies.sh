#!/usr/bin/env bash
# The JNI library is self-contained: besides the C and C++ runtimes and libm
# it needs only the log library (KISS FFT and everything else is linked in),
# and it leaves no KISS FFT symbol to be resolved elsewhere.
# Usage: check_dependencies.sh READELF LIBRARY
set -euo pipefail
readelf=$1
lib=$2
needed=$("$readelf" -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\].*/\1/p')
status=0
has_log=0
for n in $needed; do
  case "$n" in
    liblog.so | liblog.so.*) has_log=1 ;;
    libc.so | libc.so.* | libm.so | libm.so.* | libdl.so | libdl.so.* | ld-linux*.so.* | \
    libstdc++.so.* | libgcc_s.so.* | libc++_shared.so) ;;
    *) echo "unexpected dependency of $(basename "$lib"): $n"; status=1 ;;
  esac
done
if [ "$has_log" -eq 0 ]; then
  echo "$(basename "$lib") does not link the log library"
  status=1
fi
undefined=$("$readelf" --dyn-syms -W "$lib" | awk '$7 == "UND" && $8 ~ /^(sonmira_)?kiss/ {print $8}')
if [ -n "$undefined" ]; then
  echo "KISS FFT symbols left undefined in $(basename "$lib"):"
  echo "$undefined"
  status=1
fi
[ "$status" -eq 0 ] && echo "$(basename "$lib") needs: $(echo $needed)"
exit "$status"
