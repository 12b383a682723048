#!/usr/bin/env bash
# The main job of `./run demo` (after the build): a phone call through the
# library's Java API.
#
# espeak-ng speaks both sides of a short call to a restaurant: the near-end
# talker (the phone's user, heard by the microphone) and the far-end voice
# (played by the loudspeaker). The script lays the sentences out with pauses
# at 16 kHz, simulates the loudspeaker's echo (the far-end voice band-limited
# by the small loudspeaker, with one room reflection, 10 dB down and 48 ms
# late) and adds it and a little room noise to the near-end talker: that is
# the microphone signal, copied to 48 kHz with sox as a phone's microphone
# would deliver it. The near-end talker ends the call by saying the hotword,
# "Hey Sonmira", to the phone's assistant. The Java program
# com.quorel.sonmira.demo.SonmiraDemo (in build/sonmira-demo.jar) then
# decimates the microphone to 16 kHz, cancels the echo with the loudspeaker
# signal as reference, runs the endpointer, enrolls the near-end talker's
# voice from three other recordings of the phrase, runs the hotword
# recognizer with that speaker model on the echo-cancelled call and on the
# phrase in a second voice, and prints what happened against the true
# boundaries written here. Last, build/sonmira endpoint draws the
# endpointer's view of the echo-cancelled audio (and, for contrast, of the
# microphone without echo cancellation), and build/sonmira hotword the
# hotword recognizer's.
#
# Usage: tools/demo.sh BUILD_DIR. Outputs go to BUILD_DIR/demo/. Every step
# is deterministic (sox with -R, no dither).
set -euo pipefail

build=$(cd "${1:?usage: tools/demo.sh BUILD_DIR}" && pwd)
out="$build/demo"
work="$out/work"
rate=16000

for program in espeak-ng sox soxi java; do
  if ! command -v "$program" > /dev/null 2>&1; then
    echo "demo: $program is missing; run ./run setup first" >&2
    exit 1
  fi
done
for file in "$build/sonmira" "$build/sonmira.jar" "$build/sonmira-demo.jar" "$build/libsonmira.so" \
            "$out/endpointer.data" "$out/echo_canceller.data" "$out/hotword.data"; do
  if [ ! -f "$file" ]; then
    echo "demo: $file is missing; run ./run build first" >&2
    exit 1
  fi
done
rm -rf "$work"
mkdir -p "$work"

sox_() { sox -R -D -V1 "$@"; }

# The voices and their lines, in the order they speak. The last line opens
# with the hotword: the phrase, a short pause, then the rest of the line.
near_voice=en-us
far_voice=en-gb+f3
phrase="Hey Sonmira"
second_voice=en-us+f1  # a female voice, for the speaker check
phrase_pause_samples=2400  # 150 ms
lines=(
  "far|Good evening, this is the Riverside restaurant. How can I help you?"
  "near|Hello, I would like to book a table for two tonight."
  "far|Certainly. What time would you like to come?"
  "near|Around eight o'clock would be perfect."
  "far|Eight is fine. We look forward to seeing you."
  "near|Thank you. See you then."
  "hotword|Add dinner at eight to my calendar."
)
lead_samples=8000   # 0.5 s before the first line
gap_samples=11200   # 0.7 s after each line
tail_samples=8000   # 0.5 s at the end
echo_delay_ms=48

# silence SAMPLES FILE
silence() { sox_ -r "$rate" -c 1 -n -b 16 "$2" trim 0 "$1"s; }

# speak VOICE TEXT FILE [espeak-ng options]: TEXT at 16 kHz, trimmed to its
# speech.
speak() {
  local voice=$1 text=$2 file=$3
  shift 3
  espeak-ng -v "$voice" "$@" -w "$file.raw.wav" "$text"
  sox_ "$file.raw.wav" -r "$rate" -b 16 -c 1 "$file" \
    silence 1 0.005 0.2% reverse silence 1 0.005 0.2% reverse
  rm -f "$file.raw.wav"
}

# Each line at 16 kHz, trimmed to its speech so that its placement is its
# true boundary.
near_parts=()
far_parts=()
: > "$work/truth.txt"
silence "$lead_samples" "$work/lead.wav"
silence "$gap_samples" "$work/gap.wav"
silence "$tail_samples" "$work/tail.wav"
near_parts+=("$work/lead.wav")
far_parts+=("$work/lead.wav")
position=$lead_samples
index=0
for line in "${lines[@]}"; do
  side=${line%%|*}
  text=${line#*|}
  voice=$near_voice
  [ "$side" = far ] && voice=$far_voice
  if [ "$side" = hotword ]; then
    speak "$voice" "$phrase" "$work/phrase.wav"
    speak "$voice" "$text" "$work/command.wav"
    silence "$phrase_pause_samples" "$work/pause.wav"
    sox_ "$work/phrase.wav" "$work/pause.wav" "$work/command.wav" "$work/line$index.wav"
    echo "phrase $position $((position + $(soxi -s "$work/phrase.wav")))" >> "$work/truth.txt"
    side=near
  else
    speak "$voice" "$text" "$work/line$index.wav"
  fi
  samples=$(soxi -s "$work/line$index.wav")
  silence "$samples" "$work/quiet$index.wav"
  if [ "$side" = near ]; then
    near_parts+=("$work/line$index.wav")
    far_parts+=("$work/quiet$index.wav")
  else
    far_parts+=("$work/line$index.wav")
    near_parts+=("$work/quiet$index.wav")
  fi
  echo "$side $position $((position + samples))" >> "$work/truth.txt"
  position=$((position + samples + gap_samples))
  near_parts+=("$work/gap.wav")
  far_parts+=("$work/gap.wav")
  index=$((index + 1))
done
near_parts+=("$work/tail.wav")
far_parts+=("$work/tail.wav")
sox_ "${near_parts[@]}" "$work/near16.wav"
sox_ "${far_parts[@]}" "$out/loudspeaker16.wav"
total=$(soxi -s "$out/loudspeaker16.wav")

# The echo: the loudspeaker's band, a reflection 15 ms later, 10 dB down,
# 48 ms after the loudspeaker signal. Then the microphone: near-end talker,
# echo and a little pink room noise, at 16 kHz and as a 48 kHz copy.
sox_ "$out/loudspeaker16.wav" "$work/echo16.wav" highpass 200 lowpass 3800 \
  echo 0.9 0.9 15 0.3 vol 0.3 pad "$((echo_delay_ms * rate / 1000))s" trim 0 "${total}s"
sox_ -r "$rate" -c 1 -n -b 16 "$work/noise16.wav" synth "${total}s" pinknoise vol 0.003
sox_ -m -v 1 "$work/near16.wav" -v 1 "$work/echo16.wav" -v 1 "$work/noise16.wav" \
  "$work/microphone16.wav"
sox_ "$work/microphone16.wav" -r 48000 "$out/microphone48.wav"

# The near-end talker's enrollment: the phrase three more times, a little
# slower or faster and lower or higher than in the call, each with 0.3 s of
# silence around it as a phone records it; and the phrase in a second voice.
enroll=()
for variant in "-s 160 -p 45" "-s 185 -p 55" "-s 200 -p 50"; do
  n=$((${#enroll[@]} + 1))
  # shellcheck disable=SC2086
  speak "$near_voice" "$phrase" "$work/enroll_raw$n.wav" $variant
  sox_ "$work/enroll_raw$n.wav" "$out/enroll$n.wav" pad 0.3 0.3
  enroll+=("$out/enroll$n.wav")
done
speak "$second_voice" "$phrase" "$work/second_raw.wav"
sox_ "$work/second_raw.wav" "$out/second_voice.wav" pad 0.3 0.3

java -Djava.library.path="$build" -cp "$build/sonmira.jar:$build/sonmira-demo.jar" \
  com.quorel.sonmira.demo.SonmiraDemo \
  --microphone "$out/microphone48.wav" --reference "$out/loudspeaker16.wav" --echo-canceller "$out/echo_canceller.data" \
  --endpointer "$out/endpointer.data" --truth "$work/truth.txt" \
  --echo-delay-ms "$echo_delay_ms" --out "$out" \
  --hotword "$out/hotword.data" --enroll "$(IFS=,; echo "${enroll[*]}")" \
  --second-voice "$out/second_voice.wav" --voices "$near_voice,$second_voice"

# The near-end sentences in seconds, the true speech the plots show beside
# what the endpointer found.
awk -v rate="$rate" '$1 == "near" { printf "%.4f %.4f\n", $2 / rate, $3 / rate }' \
  "$work/truth.txt" > "$work/near_sentences.txt"
"$build/sonmira" endpoint "$out/cancelled16.wav" --data "$out/endpointer.data" \
  --plot "$out/endpoint.png" --truth "$work/near_sentences.txt" > "$work/endpoint.txt"
"$build/sonmira" endpoint "$out/decimated16.wav" --data "$out/endpointer.data" \
  --plot "$out/endpoint_without_aec.png" --truth "$work/near_sentences.txt" \
  > "$work/endpoint_without_aec.txt"
"$build/sonmira" hotword "$out/cancelled16.wav" --data "$out/hotword.data" \
  --speaker "$out/speaker.model" --plot "$out/hotword.png" > "$work/hotword.txt"
# The endpointer's data file is the one ./run train made (demo/endpointer.json,
# its command and evaluation in demo/endpointer.train.txt).
model=$(sed -n 's/^ *"model_name": "\([^"]*\)".*/\1/p' "$(dirname "${BASH_SOURCE[0]}")/../demo/endpointer.json")
echo "models       endpointer $model: trained by ./run train endpointer (demo/endpointer.train.txt)"
rel=${out#"$PWD"/}
echo "files        $rel/: microphone48.wav (input), decimated16.wav, cancelled16.wav,"
echo "             loudspeaker16.wav (reference), endpoint.png, endpoint_without_aec.png,"
echo "             hotword.png, enroll1.wav ... enroll3.wav, second_voice.wav, speaker.model"
