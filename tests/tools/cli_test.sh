#!/usr/bin/env bash
# build/sonmira as a user runs it: exit statuses, messages on stderr, and no
# file left behind by a failing command. Usage: cli_test.sh path/to/sonmira
set -uo pipefail
tool=$1
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d)
logs=$(mktemp -d)
trap 'rm -rf "$work" "$logs"' EXIT
failures=0

# expect STATUS PATTERN command...: runs the command and checks its exit
# status and that its output (stdout or stderr) contains PATTERN, if given.
expect() {
  local want=$1 pattern=$2
  shift 2
  "$@" >"$logs/out" 2>"$logs/err"
  local got=$?
  if [ "$got" -ne "$want" ] ||
     { [ -n "$pattern" ] && ! grep -qF -- "$pattern" "$logs/out" "$logs/err"; }; then
    echo "FAIL: $* -> status $got (want $want), output:" >&2
    cat "$logs/out" "$logs/err" >&2
    failures=$((failures + 1))
  fi
}

expect 0 "usage: sonmira <command>" "$tool" --help
expect 2 "usage: sonmira <command>" "$tool"
expect 2 "unknown command 'frobnicate'" "$tool" frobnicate
expect 0 "usage: sonmira decimate IN.wav OUT.wav --rate R" "$tool" decimate --help
expect 2 "missing --rate R" "$tool" decimate a.wav b.wav

# A real WAV through the decimator: 3 s of 48 kHz tone to 16 kHz.
sox -n -r 48000 -b 16 -c 1 "$work/tone.wav" synth 3 sine 440 vol 0.5 2>/dev/null
expect 0 "" "$tool" decimate "$work/tone.wav" "$work/tone16.wav" --rate 16000
rate=$(sox --i -r "$work/tone16.wav" 2>/dev/null)
if [ "$rate" != "16000" ]; then
  echo "FAIL: decimated file has rate '$rate'" >&2
  failures=$((failures + 1))
fi
samples=$(sox --i -s "$work/tone16.wav" 2>/dev/null)
if [ "$samples" -lt 47990 ] || [ "$samples" -gt 48000 ]; then
  echo "FAIL: decimated file has $samples samples" >&2
  failures=$((failures + 1))
fi

# The echo canceller on a noise reference heard 100 ms late at half the level.
sox -n -r 16000 -b 16 -c 1 "$work/ref.wav" synth 4 whitenoise vol 0.3 2>/dev/null
sox "$work/ref.wav" "$work/mic.wav" pad 0.1 vol 0.5 trim 0 4 2>/dev/null
expect 0 "alignment index: -1600 samples = -100 ms" "$tool" aec "$work/mic.wav" "$work/ref.wav" "$work/clean.wav"
if [ "$(sox --i -s "$work/clean.wav" 2>/dev/null)" != "$(sox --i -s "$work/mic.wav" 2>/dev/null)" ]; then
  echo "FAIL: aec output does not hold every microphone sample" >&2
  failures=$((failures + 1))
fi

# Feature frames of the tone: (48000 - 400) / 160 + 1 = 298 frames of 40 channels.
cat > "$work/frontend.json" <<'JSON'
{"frame_step_ms": 10, "frame_size_ms": 25, "window_preemp": 0.97,
 "stacker_left_context": 0, "stacker_right_context": 0, "OBSOLETE_stacker_step": 1,
 "filterbank_config": {"channels": 40, "upper_band_limit": 7500, "lower_band_limit": 125,
                       "output_scale": 64}}
JSON
expect 0 "298 frames of 40 channels" "$tool" features "$work/tone16.wav" --config "$work/frontend.json" -o "$work/tone.npy"
expect 0 "" "$tool" features "$work/tone16.wav" --config "$work/frontend.json" -o "$work/tone.csv"
if [ "$(stat -c %s "$work/tone.npy")" -ne $((128 + 298 * 40 * 2)) ] ||
   [ "$(wc -l < "$work/tone.csv")" -ne 299 ]; then
  echo "FAIL: feature files have the wrong size" >&2
  failures=$((failures + 1))
fi

# The endpointer with a hand-made energy endpointer (tests/data/energy_endpointer.json,
# the demo's model before it was trained) on a noise burst (1 s of silence,
# 1.5 s of pink noise, 1.5 s of silence): one onset a margin before it, one offset.
expect 0 "" "$tool" datafile compile "$source_dir/tests/data/energy_endpointer.json" -o "$work/ep.data"
sox -R -r 16000 -c 1 -n -b 16 "$work/burst.wav" synth 1.5 pinknoise vol 0.3 pad 1 1.5 2>/dev/null
expect 0 "onset  at 800 ms = 0.8 s" "$tool" endpoint "$work/burst.wav" --data "$work/ep.data" --plot "$work/burst.png"
expect 0 "1 onset, 1 offset in 4 s of audio" "$tool" endpoint "$work/burst.wav" --data "$source_dir/tests/data/energy_endpointer.json"
if [ "$(head -c 8 "$work/burst.png" | od -An -tx1 | tr -d ' \n')" != "89504e470d0a1a0a" ]; then
  echo "FAIL: endpoint --plot did not write a PNG" >&2
  failures=$((failures + 1))
fi
expect 0 "398 frames of 16 channels" "$tool" features "$work/burst.wav" --data "$work/ep.data" -o "$work/burst.npy"
# A corrupted copy: the model name's last letter changed.

# Standard input and output: the same bytes as through files.
expect 0 "sonmira 0.1.0" "$tool" --version
"$tool" decimate "$work/burst.wav" "$work/burst8k.wav" --rate 8000
"$tool" decimate - - --rate 8000 < "$work/burst.wav" > "$work/piped8k.wav"
cmp -s "$work/burst8k.wav" "$work/piped8k.wav" || { echo "FAIL: decimate - - differs" >&2; failures=$((failures + 1)); }
"$tool" endpoint - --data "$work/ep.data" --json < "$work/burst.wav" > "$work/events.jsonl"
grep -qxF '{"event":"onset","time_ms":800,"reported_after_ms":1130}' "$work/events.jsonl" ||
  { echo "FAIL: endpoint --json from standard input" >&2; cat "$work/events.jsonl" >&2; failures=$((failures + 1)); }
"$tool" endpoint "$work/burst.wav" --data "$work/ep.data" --plot - 2>/dev/null > "$work/piped.png"
head -c 8 "$work/piped.png" | od -An -c | grep -q "P   N   G" ||
  { echo "FAIL: endpoint --plot - writes no PNG" >&2; failures=$((failures + 1)); }
"$tool" datafile dump - < "$work/ep.data" | "$tool" datafile compile - -o - | cmp -s - "$work/ep.data" ||
  { echo "FAIL: dump | compile through standard streams" >&2; failures=$((failures + 1)); }
expect 0 "channel_0,channel_1" "$tool" features "$work/burst.wav" --data "$work/ep.data" -o -
expect 0 "" "$tool" features "$work/burst.wav" --data "$work/ep.data" --plot "$work/features.png"
# A WAV whose header claims more samples than it holds is read with a warning.
head -c 20044 "$work/burst.wav" > "$work/cut.wav"
expect 0 "warning: '$work/cut.wav' claims 64000 samples in its header but holds 10000" \
  "$tool" decimate "$work/cut.wav" "$work/cut8k.wav" --rate 8000
# The demo's echo canceller configuration has no magic number; dump tells it.
"$tool" datafile compile "$source_dir/demo/echo_canceller.json" -o "$work/aec.data"
expect 0 '"struct": "EchoCancellerConfig"' "$tool" datafile dump "$work/aec.data"
expect 1 "is a DnnEndpointerDataFile, not an EchoCancellerConfig" "$tool" aec "$work/burst.wav" "$work/burst.wav" "$work/x.wav" --config "$work/ep.data"

cp "$work/ep.data" "$work/bad.data"
size=$(stat -c %s "$work/bad.data")
printf 'X' | dd of="$work/bad.data" bs=1 seek=$((size - 24)) conv=notrunc 2>/dev/null

# Refusals leave nothing behind.
sox -n -r 48000 -b 16 -c 2 "$work/stereo.wav" synth 0.1 sine 440
sox -n -r 48000 -b 24 -c 1 "$work/deep.wav" synth 0.1 sine 440
sox -n -r 8000 -b 16 -c 1 "$work/low.wav" synth 0.1 sine 440
before=$(ls -A "$work" | sort)
expect 1 "has 2 channels" "$tool" decimate "$work/stereo.wav" "$work/x.wav" --rate 16000
expect 1 "holds 24-bit PCM samples" "$tool" decimate "$work/deep.wav" "$work/x.wav" --rate 16000
expect 1 "No such file or directory" "$tool" decimate "$work/none.wav" "$work/x.wav" --rate 16000
expect 1 "must be below the sample rate" "$tool" decimate "$work/tone.wav" "$work/x.wav" --rate 48000
expect 1 "is at 16000 Hz but" "$tool" aec "$work/mic.wav" "$work/tone.wav" "$work/x.wav"
expect 1 "Filterbank end_index is above spectrum size." "$tool" features "$work/low.wav" --config "$work/frontend.json" -o "$work/x.npy"
expect 2 "missing --config FRONTEND.json" "$tool" features "$work/tone16.wav" -o "$work/x.npy"
expect 1 "cannot read" "$tool" datafile compile "$work/none.json" -o "$work/x.data"
printf '{"struct": ' > "$work/broken.json"
expect 1 "broken.json: line 1" "$tool" datafile compile "$work/broken.json" -o "$work/x.data"
printf '{"struct": "NoSuchStruct"}' > "$work/unknown.json"
expect 1 "unknown struct 'NoSuchStruct'" "$tool" datafile compile "$work/unknown.json" -o "$work/x.data"
expect 1 "name its struct with --struct" "$tool" datafile dump "$work/tone.wav"
expect 1 "Checksum of endpointer data file differs." "$tool" datafile dump "$work/bad.data"
expect 1 "Checksum of endpointer data file differs." "$tool" endpoint "$work/burst.wav" --data "$work/bad.data" --plot "$work/x.png"
expect 2 "missing --data D" "$tool" endpoint "$work/burst.wav"
expect 2 "--rate must be a positive number of Hz, not 'abc'" "$tool" decimate "$work/tone.wav" "$work/x.wav" --rate abc
expect 2 "is both the input and the output" "$tool" decimate "$work/tone.wav" "$work/tone.wav" --rate 8000
expect 1 "resample '$work/low.wav' to 16000 Hz first" "$tool" endpoint "$work/low.wav" --data "$work/ep.data"
rm -f "$work/broken.json" "$work/unknown.json"
after=$(ls -A "$work" | sort)
if [ "$before" != "$after" ]; then
  echo "FAIL: failing commands left files: $(comm -13 <(echo "$before") <(echo "$after"))" >&2
  failures=$((failures + 1))
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures CLI checks failed" >&2
  exit 1
fi
echo "all CLI checks passed"
