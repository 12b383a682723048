"""Training a hotword main stage: one score per part of the phrase.

Targets: output 0 is filler (anything else), output k (1 .. n) the k-th part
of the phrase, in spoken order: its words, the last one cut into two halves.
The data file's hotword is made of targets 1 .. n, so the library's decision
rule (smoothing, the max-product path over the sliding window, the
threshold) fires when the parts come in order, at the end of the phrase.

Data: the phrase spoken by training voices at random speeds and pitches,
each word's span estimated from the same voice speaking that word alone
(scaled to the phrase's length); negatives are running speech, confusable
words and partial phrases; all mixed with noise at 0 to 25 dB SNR and levels
of -40 to 0 dBFS. Features come from `sonmira features --data` with an
endpointer data file of the same frontend (the features command reads a
frontend from an endpointer file).

Export: a MicroHotwordDataFile JSON (minor version 1, a model name sealing
the checksum) compiled by `sonmira datafile compile`; evaluation runs
`sonmira hotword`. Both need the tool to know the hotword engine; where it
does not yet, the run trains and writes the JSON source and says what it
could not do.
"""
import copy
import json
import os
import time

import numpy as np
import torch

from . import audio, corpus, endpointer, library, plots, quant, synth, text
from .progress import Progress, step

LEFT = 30
RIGHT = 4
CHANNELS = 24
HIDDEN = 48
INPUT_STEP = 1.0 / 64
FRAME_STEP = 160
WINDOW = 400

FRONTEND = dict(endpointer.FRONTEND, stacker_left_context=LEFT, stacker_right_context=RIGHT)

CONFUSABLES = [
    "hey", "hey there", "say", "okay", "hey you", "sonny", "sunny", "sonar", "Samira", "Sonia",
    "Ramira", "mirror", "hey sunny", "hey sonny", "hey Siri", "hey Sonia", "hey Mira", "hey Samira",
    "son of mine", "some Mira", "Sonoma", "Sonya", "Ramirez", "hey man", "hey mom", "a sombrero",
    "hey Sam", "Sam Irish", "Sun Mirror", "son Mira",
]


class Scale:
    def __init__(self, smoke):
        if smoke:
            self.positives, self.test_positives, self.negatives, self.test_negatives = 40, 10, 40, 10
            self.epochs_float, self.epochs_qat, self.frames_per_epoch = 2, 1, 4096
        else:
            self.positives, self.test_positives, self.negatives, self.test_negatives = 2500, 400, 2500, 1500
            self.epochs_float, self.epochs_qat, self.frames_per_epoch = 14, 6, 300000


def part_spans(voice, words, phrase_samples, cache):
    """Estimated (first, end) sample of each part inside the trimmed phrase.
    Parts are the words, the last one cut into halves: the phrase then ends
    with a target of its own, which partial phrases ("hey sonny" for "hey
    sonmira") do not reach. Word spans are the words' own durations by the
    same voice, scaled to the phrase."""
    lengths = [len(audio.trim(synth.synthesize(voice, w, cache))) for w in words]
    total = max(1, sum(lengths))
    spans, at = [], 0.0
    for n in lengths:
        size = n * phrase_samples / total
        spans.append((int(at), int(at + size)))
        at += size
    first, end = spans.pop()
    middle = (first + end) // 2
    return spans + [(first, middle), (middle, end)]


def part_count(words):
    return len(words) + 1


def clip_with_phrase(rng, phrase, spans, bank, babble_pool, snr_db, level_db):
    """A clip of noise with the phrase inside: (int16 samples, spans shifted)."""
    lead = int(rng.uniform(0.3, 1.0) * audio.RATE)
    tail = int(rng.uniform(0.3, 0.8) * audio.RATE)
    x = np.concatenate([np.zeros(lead), phrase.astype(np.float64), np.zeros(tail)])
    if rng.random() < 0.4:
        x = audio.reverberate(x, audio.room_response(rng))
    active = np.zeros(len(x), dtype=bool)
    active[lead : lead + len(phrase)] = True
    kind = rng.choice(["colour", "modulated", "babble"], p=[0.5, 0.25, 0.25])
    if kind == "babble":
        noise = audio.babble(rng, babble_pool, len(x), int(rng.integers(3, 8)))
    else:
        noise = audio.coloured_noise(rng, bank, len(x), modulated=(kind == "modulated"))
    mixed = audio.mix_at_snr(x, noise, snr_db, active)
    return audio.to_peak_level(mixed, level_db), [(a + lead, b + lead) for a, b in spans]


def frame_targets(frames, spans):
    """Target of every frame: k + 1 while its centre is in word k, else 0."""
    centre = np.arange(frames) * FRAME_STEP + WINDOW // 2
    out = np.zeros(frames, dtype=np.int64)
    for k, (a, b) in enumerate(spans):
        out[(centre >= a) & (centre < b)] = k + 1
    return out


def data_file(layers, words, phrase, model_name, threshold=0.5):
    n = part_count(words)
    targets = [{"smoothing_window_size": 3, "threshold": 0.0} for _ in range(n + 1)]
    network = quant.network_config(layers)
    network["output_function"] = 1          # integer softmax over filler and parts
    doc = {
        "struct": "MicroHotwordDataFile",
        "value": {
            "config": {
                "frontend_config": copy.deepcopy(FRONTEND),
                "hotword_config": {
                    "num_hotwords": 1,
                    "num_targets": n + 1,
                    "hotwords": [{
                        "threshold": threshold,
                        "num_targets": n,
                        "target_ids": list(range(1, n + 1)),
                        "phrase": {"text": phrase},
                    }],
                    "targets": targets,
                    "sliding_window_size": 150,
                },
            },
            "hotword_nn_config": network,
            "minor_version": 1,
        },
    }
    if model_name:
        doc = {"struct": doc["struct"], "model_name": model_name, "value": doc["value"]}
    return doc


def train_network(rows, labels, valid, starts, lasts, classes, scale, seed, log):
    torch.manual_seed(seed)
    generator = torch.Generator().manual_seed(seed)
    model = quant.QuantMlp([(LEFT + RIGHT + 1) * CHANNELS, HIDDEN, HIDDEN, classes], INPUT_STEP)
    offsets = torch.arange(-LEFT, RIGHT + 1)

    def windows(index):
        at = index.unsqueeze(1) + offsets.unsqueeze(0)
        at = torch.minimum(torch.maximum(at, starts[index].unsqueeze(1)), lasts[index].unsqueeze(1))
        return rows[at].reshape(len(index), -1)

    counts = torch.bincount(labels[valid], minlength=classes).float()
    weights = (counts.sum() / counts.clamp_min(1)) ** 0.5
    loss_fn = torch.nn.CrossEntropyLoss(weight=weights / weights.mean())
    epochs = scale.epochs_float + scale.epochs_qat
    batch = 512
    steps = max(1, scale.frames_per_epoch // batch)
    optimizer = torch.optim.Adam(model.parameters(), lr=3e-3, weight_decay=1e-5)
    schedule = torch.optim.lr_scheduler.OneCycleLR(optimizer, max_lr=3e-3, total_steps=epochs * steps)
    progress = Progress("training", epochs * steps)
    done = 0
    for epoch in range(epochs):
        if epoch == scale.epochs_float:
            model.quantized = True
            model.calibrating = False
        order = valid[torch.randint(len(valid), (steps * batch,), generator=generator)]
        total = 0.0
        for b in range(steps):
            index = order[b * batch : (b + 1) * batch]
            loss = loss_fn(model(windows(index)), labels[index])
            optimizer.zero_grad()
            loss.backward()
            optimizer.step()
            schedule.step()
            total += float(loss)
            done += 1
            if done % 50 == 0:
                progress.update(done, f"epoch {epoch + 1}/{epochs}")
        log(f"epoch {epoch + 1:2d}/{epochs} {'int8' if model.quantized else 'float'} "
            f"loss {total / steps:.4f}")
    progress.finish()
    return model


def run(args, tool, engines):
    started = time.monotonic()
    scale = Scale(args.smoke)
    out, work = args.out, os.path.join(args.out, "work")
    cache = os.path.join(args.cache, "speech")
    os.makedirs(work, exist_ok=True)
    report = []

    def log(line):
        print(line, flush=True)
        report.append(line)
        with open(os.path.join(out, "report.txt"), "w") as f:
            f.write("\n".join(report) + "\n")

    phrase = " ".join(args.phrase.split())
    words = phrase.split()
    rng = np.random.default_rng(args.seed)
    streams = {k: corpus.spawn(rng) for k in ("pos", "tpos", "neg", "tneg", "mix", "tmix", "torch")}
    bank = audio.noise_bank(os.path.join(args.cache, "noise"))

    step("synthesising the phrase and negatives")
    pos, pos_voices, _ = corpus.utterance_pool(streams["pos"], scale.positives, False, engines, cache,
                                               tool, "phrase, training voices", [phrase])
    tpos, tpos_voices, _ = corpus.utterance_pool(streams["tpos"], scale.test_positives, True, engines,
                                                 cache, tool, "phrase, held-out voices", [phrase])
    r = streams["neg"]
    # A third of the negatives are confusable words and partial phrases.
    sentences = text.sentences(r, scale.negatives)
    neg_texts = [CONFUSABLES[i % len(CONFUSABLES)] if i % 3 == 0 else sentences[i]
                 for i in range(scale.negatives)]
    neg, _, _ = corpus.utterance_pool(r, scale.negatives, False, engines, cache, tool,
                                      "negatives, training voices", neg_texts)
    r = streams["tneg"]
    # Held-out negatives: running speech, one in ten a confusable word or phrase.
    sentences = text.sentences(r, scale.test_negatives)
    tneg_texts = [CONFUSABLES[(i // 10) % len(CONFUSABLES)] if i % 10 == 0 else sentences[i]
                  for i in range(scale.test_negatives)]
    tneg, _, _ = corpus.utterance_pool(r, scale.test_negatives, True, engines, cache, tool,
                                       "negatives, held-out voices", tneg_texts)
    spans = tool.map(lambda j: part_spans(j[0], words, len(j[1]), cache), list(zip(pos_voices, pos)))

    step("mixing clips")
    r = streams["mix"]
    clips, targets = [], []
    for p, s in zip(pos, spans):
        x, sp = clip_with_phrase(r, p, s, bank, neg, r.uniform(0, 25), r.uniform(-40, 0))
        clips.append(x)
        targets.append(frame_targets(endpointer.frames_of(x), sp))
    for u in neg:
        x, _ = clip_with_phrase(r, u, [], bank, neg, r.uniform(0, 25), r.uniform(-40, 0))
        clips.append(x)
        targets.append(np.zeros(endpointer.frames_of(x), dtype=np.int64))
    wavs = corpus.write_wavs(os.path.join(work, "wav"), "train", clips)

    step("features through the library (sonmira features --data)")
    untrained = quant.QuantMlp([(LEFT + RIGHT + 1) * CHANNELS, HIDDEN, HIDDEN, 1], INPUT_STEP)
    frontend_doc = endpointer.data_file(untrained.export_layers(), endpointer.DEFAULT_MACHINE, None)
    frontend_doc["value"]["config"]["frontend_config"] = copy.deepcopy(FRONTEND)
    frontend_data = os.path.join(work, "frontend.data")
    endpointer.compile_data_file(tool, frontend_doc, frontend_data)
    progress = Progress("features", len(wavs))
    feats = tool.map(lambda w: tool.features(w, frontend_data), wavs, progress)
    progress.finish()

    rows = torch.from_numpy(np.concatenate(feats).astype(np.float32))
    labels = torch.from_numpy(np.concatenate(targets))
    starts, lasts, valid, at = [], [], [], 0
    for f in feats:
        n = len(f)
        starts.append(np.full(n, at))
        lasts.append(np.full(n, at + n - 1))
        valid.append(np.arange(at, at + max(0, n - RIGHT)))
        at += n
    step("training (float, then with int8 arithmetic in the loop)")
    torch.set_num_threads(max(1, args.jobs))
    model = train_network(rows, labels, torch.from_numpy(np.concatenate(valid)),
                          torch.from_numpy(np.concatenate(starts)), torch.from_numpy(np.concatenate(lasts)),
                          part_count(words) + 1, scale, int(streams["torch"].integers(0, 2 ** 31)), log)

    diagnose(model, tool, frontend_data, tpos, tpos_voices, tneg, words, cache, bank, streams["tmix"],
             work, log)

    step("exporting")
    doc = data_file(model.export_layers(), words, phrase, args.model_name)
    source = os.path.join(out, "hotword.json")
    endpointer.write_json(source, doc)
    data = os.path.join(out, "hotword.data")
    try:
        tool.compile(source, data)
    except library.ToolError as e:
        log(f"not compiled: {e}")
        log("the tool does not know MicroHotwordDataFile yet; compile hotword.json once it does")
        return source, {}
    if not tool.has_command("hotword"):
        log("not evaluated: the tool has no 'hotword' command yet")
        return source, {}
    results = evaluate(tool, data, doc, words, phrase, tpos, tneg, bank, streams["tmix"], args,
                       work, out, log)
    log(f"total time {time.monotonic() - started:.0f} s")
    with open(os.path.join(out, "results.json"), "w") as f:
        json.dump(results, f, indent=1)
    return source, results


def diagnose(model, tool, frontend_data, tpos, tpos_voices, tneg, words, cache, bank, rng, work, log):
    """A training diagnostic (not the evaluation): the exported integer network's
    frame decisions on held-out clips, through the library's features. For each
    part of the phrase, the share of its frames it wins; for negatives, the share
    of frames some part wins."""
    step("held-out frame check of the exported integers")
    spans = tool.map(lambda j: part_spans(j[0], words, len(j[1]), cache), list(zip(tpos_voices, tpos)))
    clips, labels = [], []
    for p, sp in zip(tpos, spans):
        x, sp = clip_with_phrase(rng, p, sp, bank, tneg, 10.0, rng.uniform(-40, 0))
        clips.append(x)
        labels.append(frame_targets(endpointer.frames_of(x), sp))
    for u in tneg[: len(tpos)]:
        x, _ = clip_with_phrase(rng, u, [], bank, tneg, 10.0, rng.uniform(-40, 0))
        clips.append(x)
        labels.append(np.zeros(endpointer.frames_of(x), dtype=np.int64))
    wavs = corpus.write_wavs(os.path.join(work, "wav"), "check", clips)
    feats = tool.map(lambda w: tool.features(w, frontend_data), wavs)
    offsets = np.arange(-LEFT, RIGHT + 1)
    wins, totals, false_parts, negative_frames = np.zeros(part_count(words) + 1), \
        np.zeros(part_count(words) + 1), 0, 0
    for i, (f, lab) in enumerate(zip(feats, labels)):
        n = len(f) - RIGHT
        if n <= 0:
            continue
        at = np.clip(np.arange(n)[:, None] + offsets[None, :], 0, len(f) - 1)
        acc, _ = model.integer_forward(f[at].reshape(n, -1).astype(np.int64))
        best = acc.argmax(axis=1)
        lab = lab[:n]
        if i < len(tpos):
            for k in range(1, part_count(words) + 1):
                wins[k] += int(((best == k) & (lab == k)).sum())
                totals[k] += int((lab == k).sum())
        else:
            false_parts += int((best != 0).sum())
            negative_frames += n
    shares = ", ".join(f"part {k} {wins[k] / max(1, totals[k]):.2f}"
                       for k in range(1, part_count(words) + 1))
    log(f"held-out frame check: frames won by their part: {shares}; negative frames won by a "
        f"part: {false_parts / max(1, negative_frames):.4f}")


def negative_stream(rng, utterances, bank, seconds, snr_db):
    """Running speech: utterances laid end to end with short pauses, in noise."""
    parts, total = [], 0
    while total < seconds * audio.RATE:
        u = utterances[rng.integers(0, len(utterances))].astype(np.float64)
        u /= max(1.0, np.abs(u).max())
        gap = np.zeros(int(rng.uniform(0.1, 0.8) * audio.RATE))
        parts += [u, gap]
        total += len(u) + len(gap)
    x = np.concatenate(parts)
    noise = audio.coloured_noise(rng, bank, len(x), modulated=True)
    return audio.to_peak_level(audio.mix_at_snr(x, noise, snr_db, np.abs(x) > 0), rng.uniform(-40, 0))


def evaluate(tool, data, doc, words, phrase, tpos, tneg, bank, rng, args, work, out, log):
    """False rejects on held-out positives and false alarms per hour on held-out
    running speech and on recorded human speech, all through `sonmira hotword`,
    over the hotword threshold (one compiled data file per threshold)."""
    step("evaluating through the library (sonmira hotword)")
    folder = os.path.join(work, "wav")
    positives = [clip_with_phrase(rng, p, [], bank, tneg, 10.0, rng.uniform(-40, 0))[0] for p in tpos]
    pos_wavs = corpus.write_wavs(folder, "test_pos", positives)
    minutes = 2 if args.smoke else 60
    negatives = [negative_stream(rng, tneg, bank, 60, 10.0) for _ in range(minutes)]
    neg_wavs = corpus.write_wavs(folder, "test_neg", negatives)
    real = [audio.trim(synth.read_resampled(p, args.cache)) for p in synth.real_speech_files()]
    real = [x for x in real if len(x) > audio.RATE // 5]
    real_wavs = corpus.write_wavs(folder, "test_real", [np.concatenate(
        [np.concatenate([x, np.zeros(audio.RATE // 2, dtype=np.int16)]) for x in real[i::8]])
        for i in range(8)]) if real else []
    neg_hours = sum(len(x) for x in negatives) / audio.RATE / 3600
    real_hours = sum(len(x) for x in real) / audio.RATE / 3600 if real else 0
    thresholds = [0.5] if args.smoke else [0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 0.95]
    rows = []
    for th in thresholds:
        variant = copy.deepcopy(doc)
        variant["value"]["config"]["hotword_config"]["hotwords"][0]["threshold"] = th
        variant.pop("model_name", None)
        path = os.path.join(work, f"threshold_{th:.2f}.data")
        endpointer.compile_data_file(tool, variant, path)
        progress = Progress(f"threshold {th:g}", len(pos_wavs) + len(neg_wavs) + len(real_wavs))
        found = tool.map(lambda w: len(library.hotword_events(tool.hotword(w, path))),
                         pos_wavs + neg_wavs + real_wavs, progress)
        progress.finish()
        p, n, r = (found[: len(pos_wavs)], found[len(pos_wavs) : len(pos_wavs) + len(neg_wavs)],
                   found[len(pos_wavs) + len(neg_wavs) :])
        frr = sum(1 for k in p if k == 0) / max(1, len(p))
        rows.append((th, frr, sum(n) / max(1e-9, neg_hours), sum(r) / max(1e-9, real_hours)))
    log("")
    log(f"hotword '{phrase}': {len(pos_wavs)} held-out positives, {neg_hours:.2f} h of held-out "
        f"running speech, {real_hours:.2f} h of recorded speech, 10 dB SNR")
    log(f"{'threshold':>9} {'false rejects':>13} {'FA/h synthetic':>15} {'FA/h recorded':>14}")
    for th, frr, fa, fr in rows:
        log(f"{th:9.2f} {100 * frr:12.1f}% {fa:15.2f} {fr:14.2f}")
    plots.hotword_det(os.path.join(out, "hotword_det.png"),
                      {"held-out voices": [(fa, frr) for _, frr, fa, _ in rows],
                       "recorded speech (FA only)": [(fr, frr) for _, frr, _, fr in rows]}, 0.5)
    return {"rows": rows, "negative_hours": neg_hours, "real_hours": real_hours}
