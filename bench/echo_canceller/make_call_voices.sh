#!/usr/bin/env bash
# Writes a call with espeak-ng voices for bench_echo_call: the far end (the
# loudspeaker) speaks five sentences with two pauses; the near talker speaks
# four, two of them over the far end (double talk) and two in its pauses
# (single talk). The echo is the demo's: the far end band-limited by a small
# loudspeaker, one reflection 15 ms later, 10 dB down, 50 ms late. The
# microphone is the near talker, the echo and a little pink room noise.
# Outputs 16 kHz 16-bit little-endian raw files in OUT_DIR: reference.raw,
# microphone.raw, near.raw (the near talker as the microphone hears it) and
# echo.raw. Deterministic (sox with -R, no dither).
#
# Usage: bench/echo_canceller/make_call_voices.sh OUT_DIR
set -euo pipefail
out=${1:?usage: make_call_voices.sh OUT_DIR}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rate=16000
sox_() { sox -R -D -V1 "$@"; }

say() {  # say VOICE TEXT FILE: the sentence at 16 kHz, trimmed to its speech
  espeak-ng -v "$1" -w "$work/raw.wav" "$2"
  sox_ "$work/raw.wav" -r "$rate" -b 16 -c 1 "$3" \
    silence 1 0.005 0.2% reverse silence 1 0.005 0.2% reverse
}
at() {  # at FILE SECONDS OUT: FILE delayed to start at SECONDS
  sox_ "$1" "$3" pad "$2"
}

say en-gb+f3 "Good evening, this is the Riverside restaurant. How can I help you today?" "$work/f1.wav"
say en-gb+f3 "We have tables on the terrace and inside, near the fireplace, for this evening." "$work/f2.wav"
say en-gb+f3 "Certainly. What time would you like to come, and how many of you will there be?" "$work/f3.wav"
say en-gb+f3 "Eight o'clock is fine. Would you like us to prepare anything special for you?" "$work/f4.wav"
say en-gb+f3 "Wonderful. We look forward to seeing you tonight. Goodbye." "$work/f5.wav"
say en-us "Hello, I would like to book a table for two people tonight." "$work/n1.wav"
say en-us "Inside please, it is getting cold in the evenings now." "$work/n2.wav"
say en-us "There will be two of us, around eight o'clock if possible." "$work/n3.wav"
say en-us "No thank you, that is all. See you then." "$work/n4.wav"

# Far end: f1 f2, a pause, f3 f4, a pause, f5. Near end: n1 over f2, n2 in
# the first pause, n3 over f4, n4 in the second pause.
t=0.5
far=()
near=()
length() { soxi -D "$1"; }
add() { python3 -c "print(round($1 + $2, 3))"; }
at "$work/f1.wav" "$t" "$work/p_f1.wav"; far+=("$work/p_f1.wav"); t=$(add "$t" "$(length "$work/f1.wav")"); t=$(add "$t" 0.4)
at "$work/f2.wav" "$t" "$work/p_f2.wav"; far+=("$work/p_f2.wav")
at "$work/n1.wav" "$(add "$t" 0.8)" "$work/p_n1.wav"; near+=("$work/p_n1.wav")
t=$(add "$t" "$(length "$work/f2.wav")"); t=$(add "$t" 0.6)
at "$work/n2.wav" "$t" "$work/p_n2.wav"; near+=("$work/p_n2.wav")
t=$(add "$t" "$(length "$work/n2.wav")"); t=$(add "$t" 0.6)
at "$work/f3.wav" "$t" "$work/p_f3.wav"; far+=("$work/p_f3.wav"); t=$(add "$t" "$(length "$work/f3.wav")"); t=$(add "$t" 0.4)
at "$work/f4.wav" "$t" "$work/p_f4.wav"; far+=("$work/p_f4.wav")
at "$work/n3.wav" "$(add "$t" 0.6)" "$work/p_n3.wav"; near+=("$work/p_n3.wav")
t=$(add "$t" "$(length "$work/f4.wav")"); t=$(add "$t" 0.6)
at "$work/n4.wav" "$t" "$work/p_n4.wav"; near+=("$work/p_n4.wav")
t=$(add "$t" "$(length "$work/n4.wav")"); t=$(add "$t" 0.6)
at "$work/f5.wav" "$t" "$work/p_f5.wav"; far+=("$work/p_f5.wav")
total=$(add "$t" "$(length "$work/f5.wav")"); total=$(add "$total" 0.5)
samples=$(python3 -c "print(int($total * $rate))")

silence() { sox_ -r "$rate" -c 1 -n -b 16 "$1" trim 0 "${samples}s"; }
silence "$work/zero.wav"
mix() {  # mix OUT FILE...: the sum of the files (no scaling), as long as the call
  local out=$1
  shift
  local args=(-v 1 "$work/zero.wav")
  local f
  for f in "$@"; do args+=(-v 1 "$f"); done
  sox_ -m "${args[@]}" "$out" trim 0 "${samples}s"
}
mix "$work/far_full.wav" "${far[@]}"
mix "$work/near_full.wav" "${near[@]}"
sox_ "$work/far_full.wav" "$work/echo.wav" highpass 200 lowpass 3800 \
  echo 0.9 0.9 15 0.3 vol 0.3 pad 0.05 trim 0 "${samples}s"
sox_ -r "$rate" -c 1 -n -b 16 "$work/noise.wav" synth "${samples}s" pinknoise vol 0.003
sox_ -m -v 1 "$work/near_full.wav" -v 1 "$work/echo.wav" -v 1 "$work/noise.wav" "$work/mic.wav"
raw() { sox_ "$1" -t raw -e signed -b 16 -L "$out/$2"; }
raw "$work/far_full.wav" reference.raw
raw "$work/mic.wav" microphone.raw
raw "$work/near_full.wav" near.raw
raw "$work/echo.wav" echo.raw
echo "wrote $out: a call of $total s"
