"""Speech from the speech synthesisers Debian packages: espeak-ng, flite, festival.

A voice is (engine, name, speed, pitch). Voices are split once into a training
set and a held-out set by their identity (engine and name, and for espeak-ng
the accent and the variant separately), so that no held-out speaker or accent
is ever heard in training. Every output is 16 kHz mono int16, resampled by sox
in its repeatable mode, so the same voice and text always give the same
samples.
"""
import hashlib
import os
import shutil
import subprocess
import tempfile
from dataclasses import dataclass

import numpy as np

from . import audio

RATE = 16000

ESPEAK_ACCENTS = ["en-us", "en-gb", "en-gb-scotland", "en-gb-x-rp", "en-gb-x-gbclan",
                  "en-029", "en-gb-x-gbcwmd"]
ESPEAK_VARIANTS = ["", "m1", "m2", "m3", "m4", "m5", "m6", "m7", "f1", "f2", "f3", "f4", "f5",
                   "klatt", "klatt2", "klatt3", "croak", "steph", "michael", "linda", "edward",
                   "annie", "andy", "norbert", "aunty"]
FLITE_VOICES = ["kal16", "awb", "slt", "rms"]
FESTIVAL_VOICES = ["kal_diphone", "cmu_us_slt_arctic_hts", "ked_diphone"]

# Never used for training: two espeak-ng accents, three espeak-ng variants,
# one flite voice and one festival voice.
HELD_OUT_ESPEAK_ACCENTS = {"en-029", "en-gb-x-gbcwmd"}
HELD_OUT_ESPEAK_VARIANTS = {"f4", "m7", "annie"}
HELD_OUT_FLITE = {"rms"}
HELD_OUT_FESTIVAL = {"ked_diphone"}


@dataclass(frozen=True)
class Voice:
    engine: str   # "espeak-ng", "flite" or "festival"
    name: str     # espeak-ng "accent+variant", a flite or festival voice name
    speed: float  # 1.0 is the voice's own rate; 1.2 is 20 % faster
    pitch: int    # espeak-ng pitch 0..99, flite mean F0 in Hz; 0 keeps the voice's own

    def key(self):
        return f"{self.engine}:{self.name}:{self.speed:.3f}:{self.pitch}"

    def held_out(self):
        if self.engine == "espeak-ng":
            accent, _, variant = self.name.partition("+")
            return accent in HELD_OUT_ESPEAK_ACCENTS or variant in HELD_OUT_ESPEAK_VARIANTS
        if self.engine == "flite":
            return self.name in HELD_OUT_FLITE
        return self.name in HELD_OUT_FESTIVAL


def available_engines():
    """The synthesiser programs found on PATH (espeak-ng is required)."""
    found = []
    for engine, program in (("espeak-ng", "espeak-ng"), ("flite", "flite"),
                            ("festival", "text2wave")):
        if shutil.which(program):
            found.append(engine)
    if "espeak-ng" not in found:
        raise SystemExit("train: espeak-ng is missing; run ./run setup first")
    return found


def random_voice(rng, held_out, engines):
    """A voice drawn with `rng` from the held-out set or from the training set."""
    while True:
        engine = engines[rng.integers(0, len(engines))]
        speed = float(np.round(rng.uniform(0.8, 1.25), 2))
        if engine == "espeak-ng":
            accent = ESPEAK_ACCENTS[rng.integers(0, len(ESPEAK_ACCENTS))]
            variant = ESPEAK_VARIANTS[rng.integers(0, len(ESPEAK_VARIANTS))]
            name = accent + ("+" + variant if variant else "")
            voice = Voice(engine, name, speed, int(rng.integers(25, 80)))
        elif engine == "flite":
            name = FLITE_VOICES[rng.integers(0, len(FLITE_VOICES))]
            voice = Voice(engine, name, speed, 0)
        else:
            name = FESTIVAL_VOICES[rng.integers(0, len(FESTIVAL_VOICES))]
            voice = Voice(engine, name, speed, 0)
        if voice.held_out() == held_out:
            return voice


def _run(command, **kwargs):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)
    if result.returncode != 0:
        raise RuntimeError(f"{command[0]} failed: {result.stderr.decode(errors='replace')[:400]}")
    return result


def synthesize(voice, text, cache_dir):
    """16 kHz int16 samples of `text` spoken by `voice` (cached under cache_dir)."""
    digest = hashlib.sha1((voice.key() + "|" + text).encode()).hexdigest()[:20]
    cached = os.path.join(cache_dir, digest[:2], digest + ".wav")
    if os.path.exists(cached):
        return audio.read_wav(cached)
    os.makedirs(os.path.dirname(cached), exist_ok=True)
    with tempfile.TemporaryDirectory(dir=cache_dir) as work:
        raw = os.path.join(work, "raw.wav")
        if voice.engine == "espeak-ng":
            words_per_minute = int(round(175 * voice.speed))
            _run(["espeak-ng", "-v", voice.name, "-s", str(words_per_minute), "-p",
                  str(voice.pitch), "-w", raw, text])
        elif voice.engine == "flite":
            _run(["flite", "-voice", voice.name, "--setf",
                  f"duration_stretch={1.0 / voice.speed:.3f}", "-t", text, "-o", raw])
        else:
            script = os.path.join(work, "text.txt")
            with open(script, "w") as f:
                f.write(text)
            _run(["text2wave", "-eval", f"(voice_{voice.name})", "-eval",
                  f"(Parameter.set 'Duration_Stretch {1.0 / voice.speed:.3f})", script, "-o", raw])
        out = os.path.join(work, "out.wav")
        _run(["sox", "-R", "-D", "-V1", raw, "-r", str(RATE), "-b", "16", "-c", "1", out])
        os.replace(out, cached)
    return audio.read_wav(cached)


def real_speech_files():
    """Recorded prompts of asterisk-core-sounds-en-wav (a human speaker), sorted."""
    root = "/usr/share/asterisk/sounds"
    found = []
    for folder, _, files in os.walk(root):
        for name in files:
            if name.endswith(".wav"):
                found.append(os.path.join(folder, name))
    return sorted(found)


def read_resampled(path, cache_dir):
    """A WAV file of any rate as 16 kHz int16 samples (sox, repeatable mode)."""
    digest = hashlib.sha1(path.encode()).hexdigest()[:20]
    cached = os.path.join(cache_dir, "real", digest + ".wav")
    if not os.path.exists(cached):
        os.makedirs(os.path.dirname(cached), exist_ok=True)
        tmp = cached + ".tmp.wav"
        _run(["sox", "-R", "-D", "-V1", path, "-r", str(RATE), "-b", "16", "-c", "1", tmp])
        os.replace(tmp, cached)
    return audio.read_wav(cached)
