#!/usr/bin/env bash
# ./run demo's script on the built tree: it exits 0, prints its summary, finds
# every near-end sentence in a segment of its own (the trained, level-independent
# endpointer also hears the echo the canceller leaves), reduces the echo, says which
# endpointer model it runs, finds the hotword where it is spoken and nowhere else,
# recognises the enrolled speaker and not the second voice, and leaves its outputs.
# Usage: demo_test.sh path/to/tools/demo.sh BUILD_DIR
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
               "4 of 4 near-end sentences found in 4 speech segments" \
               "models       endpointer sonmira-demo-endpointer-v2: trained by ./run train" \
               "enrolled from 3 recordings of the phrase: model score 0.75, 58 bytes" \
               "1 of 1 phrases found, 0 detections elsewhere in the call"; do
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
# The phrase in the call is reported within 300 ms of its true end, in the
# enrolled voice; the phrase in the second voice is not.
lead=$(sed -n "s/.*in the call: 'hey sonmira'.*reported \([0-9]*\) ms \(before\|after\) the phrase ends.*/\1/p" "$log")
if [ -z "$lead" ] || [ "$lead" -gt 300 ]; then
  fail "the phrase in the call is reported ${lead:-never} ms from its end"
fi
grep -A1 "in the call: 'hey sonmira'" "$log" | grep -qF ": the enrolled speaker" ||
  fail "the enrolled speaker is not recognised in the call"
grep "a second voice" "$log" | grep -qF "detected, speaker score" ||
  fail "the phrase in the second voice is not detected"
grep "a second voice" "$log" | grep -qF "not the enrolled speaker" ||
  fail "the second voice is taken for the enrolled speaker"
for file in microphone48.wav decimated16.wav cancelled16.wav loudspeaker16.wav endpoint.png \
            endpoint_without_aec.png hotword.png speaker.model; do
  [ -s "$build/demo/$file" ] || fail "$build/demo/$file was not written"
done
if [ "$failures" -ne 0 ]; then
  cat "$log" >&2
  exit 1
fi
cat "$log"
