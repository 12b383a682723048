"""Pools of synthesised utterances, made in parallel and cached."""
import os

import numpy as np

from . import audio, synth, text
from .progress import Progress


def utterance_pool(rng, count, held_out, engines, cache_dir, tool, label, sentences=None):
    """`count` trimmed utterances (int16 arrays) of random sentences (or of the
    given ones, cycled) by random voices of one side of the voice split.
    Returns (utterances, voices, texts)."""
    voices = [synth.random_voice(rng, held_out, engines) for _ in range(count)]
    if sentences is None:
        texts = text.sentences(rng, count)
    else:
        texts = [sentences[i % len(sentences)] for i in range(count)]
    progress = Progress(label, count)
    samples = tool.map(lambda job: audio.trim(synth.synthesize(job[0], job[1], cache_dir)),
                       list(zip(voices, texts)), progress)
    progress.finish(f"({sum(len(s) for s in samples) / audio.RATE / 60:.1f} min of speech)")
    keep = [i for i, s in enumerate(samples) if len(s) > audio.RATE // 10]
    return [samples[i] for i in keep], [voices[i] for i in keep], [texts[i] for i in keep]


def write_wavs(folder, name, items):
    """Writes items (int16 arrays) as folder/name_<i>.wav; returns the paths."""
    os.makedirs(folder, exist_ok=True)
    paths = []
    for i, samples in enumerate(items):
        path = os.path.join(folder, f"{name}_{i:04d}.wav")
        audio.write_wav(path, samples)
        paths.append(path)
    return paths


def spawn(rng):
    """An independent generator derived from rng (streams stay separate when
    one part of the pipeline draws more numbers than before)."""
    return np.random.default_rng(rng.integers(0, 2 ** 63))
