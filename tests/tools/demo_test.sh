#!/usr/bin/env bash
# ./run demo's script on the built tree: it exits 0, prints its summary, finds
# every near-end sentence and nothing in the echo alone, reduces the echo, and
# leaves its outputs. Usage: demo_test.sh path/to/tools/demo.sh BUILD_DIR
set -uo pipefail
demo=$1
build=$2
log=$(mktemp)
trap 'rm -f "$log"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

if ! "$demo" "$build" > "$log" 2>&1; then
  cat "$log" >&2
  echo "FAIL: the demo exited with an error" >&2
  exit 1
fi
for pattern in "decimation   48000 Hz -> 16000 Hz (3.000:1)" "echo         latched: alignment" \
               "3 of 3 near-end sentences found in 3 speech segments, 0 segments in the echo alone"; do
  grep -qF -- "$pattern" "$log" || fail "no line with '$pattern'"
done
reduction=$(sed -n 's/.*echo reduced by \([0-9.]*\) dB.*/\1/p' "$log")
if [ -z "$reduction" ] || ! awk -v r="$reduction" 'BEGIN { exit !(r >= 10) }'; then
  fail "echo reduction '$reduction' dB is below 10 dB"
fi
# The same call without room noise (muted playback and noise-free capture:
# digital silence in both signals). The echo canceller latches at the true
# delay (48 ms, 768 samples; the reflection moves the peak by a few) or not at
# all, with the default, the demo's and a sliding configuration, and with the
# sliding reference window it latches.
work="$build/demo/work"
if sox -R -D -V1 -m -v 1 "$work/near16.wav" -v 1 "$work/echo16.wav" "$work/clean16.wav"; then
  printf '{"aligner_config": {"slide_reference_signal": 1}}' > "$work/sliding.json"
  for config in default "$build/demo/echo_canceller.data" "$work/sliding.json"; do
    args=()
    [ "$config" = default ] || args=(--config "$config")
    report=$("$build/sonmira" aec "$work/clean16.wav" "$build/demo/loudspeaker16.wav" \
      "$work/clean_out16.wav" "${args[@]}" 2>&1)
    index=$(echo "$report" | sed -n 's/^alignment index: \(-\{0,1\}[0-9]*\) samples.*/\1/p')
    echo "clean call, $(basename "$config"): ${index:-not latched}"
    if [ -n "$index" ]; then
      [ "$index" -ge -775 ] && [ "$index" -le -760 ] ||
        fail "clean call with $(basename "$config"): latched at $index samples"
    elif [ "$config" = "$work/sliding.json" ]; then
      fail "clean call with the sliding reference window did not latch: $report"
    fi
  done
else
  fail "could not mix the clean call"
fi
for file in microphone48.wav decimated16.wav cancelled16.wav loudspeaker16.wav endpoint.png \
            endpoint_without_aec.png; do
  [ -s "$build/demo/$file" ] || fail "$build/demo/$file was not written"
done
if [ "$failures" -ne 0 ]; then
  cat "$log" >&2
  exit 1
fi
cat "$log"
