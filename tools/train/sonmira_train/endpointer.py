"""Training an endpointer network: speech probability per stacked window.

Data: conversations of synthesised utterances (training voices only) with
pauses, in coloured, modulated, switched on and off or babble noise at 0 to
25 dB SNR, through simple rooms and sometimes a telephone band, at peak
levels of -40 to 0 dBFS.
The truth of every frame is whether its window's centre lies inside an
utterance. Features are the rows `sonmira features --data` computes with the
model's own frontend: 24 log-mel channels every 10 ms, the FFT input
auto-scaled so that quiet audio keeps what precision the integer frontend
has, and no pre-emphasis (which would leave the low channels of quiet audio
at the log's floor).

Network: the frontend stacks 45 frames (40 before the current one, 4 after);
a fully connected layer whose int8 weight rows each sum to zero (so a change
of level, a constant added to every log-mel value, cancels), a second hidden
layer and one output through the integer sigmoid. Trained in float, then with
the library's integer arithmetic in the loop (quant.py).

The state machine's settings (endpoint margin, offset window) are chosen on
validation conversations of training voices by running the library's
endpointer; evaluation then runs it on held-out voices.
"""
import copy
import json
import os
import re
import time

import numpy as np
import torch

from . import audio, corpus, library, plots, quant
from .progress import Progress, step

LEFT = 40
RIGHT = 4
CHANNELS = 24
HIDDEN = 48
INPUT_STEP = 1.0 / 64  # output_scale 64: a feature unit is 1/64 of a natural log unit
START_FRAMES = 60      # the first frames of a stream, drawn more often in training
FRAME_STEP = 160       # samples, 10 ms at 16 kHz
WINDOW = 400           # samples, 25 ms

FRONTEND = {
    "frame_step_ms": 10,
    "frame_size_ms": 25,
    "window_preemp": 0.0,
    "stacker_left_context": LEFT,
    "stacker_right_context": RIGHT,
    "OBSOLETE_stacker_step": 1,
    "filterbank_config": {"channels": CHANNELS, "upper_band_limit": 7500.0,
                          "lower_band_limit": 125.0, "output_scale": 64},
    "spectral_subtraction_config": {"min_signal_remaining": 1.0},
    "auto_scale_fft_input": 1,
}

DEFAULT_MACHINE = {
    "endpoint_margin": 20, "onset_window": 15, "speech_on_window": 40, "offset_window": 15,
    "onset_detect_dur": 9, "onset_confirm_dur": 8, "on_maintain_dur": 10, "offset_confirm_dur": 12,
}


def machine_candidates():
    """State machine settings tried on validation audio: the endpoint margin
    and how long a pause must last to end speech (offset window and confirm)."""
    out = []
    for margin in (0, 5, 10, 20):
        for window, confirm in ((15, 12), (25, 22), (35, 32)):
            m = dict(DEFAULT_MACHINE)
            m.update(endpoint_margin=margin, offset_window=window, offset_confirm_dur=confirm)
            out.append(m)
    return out


class Scale:
    """How much data and training: the full run, or a tiny one for the test."""

    def __init__(self, smoke):
        if smoke:
            self.train_utts, self.val_utts, self.test_utts = 24, 8, 8
            self.train_convs, self.val_convs, self.test_convs, self.level_convs = 10, 3, 3, 2
            self.real_convs, self.snr_convs = 0, 0
            self.epochs_float, self.epochs_qat, self.frames_per_epoch = 2, 1, 4096
            self.machines = machine_candidates()[:1]
            self.thresholds = []
        else:
            self.train_utts, self.val_utts, self.test_utts = 1200, 200, 300
            self.train_convs, self.val_convs, self.test_convs, self.level_convs = 600, 40, 60, 20
            self.real_convs, self.snr_convs = 20, 20
            self.epochs_float, self.epochs_qat, self.frames_per_epoch = 14, 6, 300000
            self.machines = machine_candidates()
            self.thresholds = [0.05, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 0.95]


def data_file(layers, machine, model_name, threshold=0.5):
    """The DnnEndpointerDataFile of a network (tool JSON)."""
    doc = {
        "struct": "DnnEndpointerDataFile",
        "value": {
            "config": {
                "threshold": threshold,
                "num_targets": 1,
                "target_class": 0,
                "frontend_config": copy.deepcopy(FRONTEND),
                "ep_machine_config": dict(machine),
            },
            "ep_nn_config": quant.network_config(layers),
        },
    }
    if model_name:
        doc = {"struct": doc["struct"], "model_name": model_name, "value": doc["value"]}
    return doc


def write_json(path, doc):
    """Indented JSON with every list of numbers on one line."""
    text = json.dumps(doc, indent=1)
    text = re.sub(r"\[\s*(-?[\d.e+-]+(?:,\s*-?[\d.e+-]+)*)\s*\]",
                  lambda m: "[" + ", ".join(v.strip() for v in m.group(1).split(",")) + "]", text)
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text + "\n")
    os.replace(tmp, path)


def compile_data_file(tool, doc, path):
    source = path[: -len(".data")] + ".json" if path.endswith(".data") else path + ".json"
    write_json(source, doc)
    tool.compile(source, path)
    return source


# Conversations ---------------------------------------------------------------

def conversation(rng, pool, bank, babble_pool, snr_db, level_db, noise_kind=None,
                 count=None, reverb=None, phone=None):
    """Utterances from `pool` laid out with pauses, in noise at snr_db, scaled to
    a peak of level_db dBFS. Returns (int16 samples, [(first, end) samples])."""
    n = int(rng.integers(2, 7)) if count is None else count
    pieces = []
    position = int(rng.uniform(0.3, 1.5) * audio.RATE)
    segments = []
    for _ in range(n):
        u = pool[rng.integers(0, len(pool))].astype(np.float64)
        u *= 10 ** (rng.uniform(-6, 0) / 20) / max(1.0, np.abs(u).max())
        pieces.append((position, u))
        segments.append((position, position + len(u)))
        position += len(u) + int(rng.uniform(0.5, 2.5) * audio.RATE)
    last_end = segments[-1][1] if segments else 3 * audio.RATE
    total = last_end + int(rng.uniform(0.3, 1.5) * audio.RATE)
    speech = np.zeros(total)
    for at, u in pieces:
        speech[at : at + len(u)] += u
    if reverb if reverb is not None else rng.random() < 0.5:
        speech = audio.reverberate(speech, audio.room_response(rng))
    active = np.zeros(total, dtype=bool)
    for first, end in segments:
        active[first:end] = True
    kind = noise_kind or rng.choice(["colour", "modulated", "babble", "bursts", "quiet"],
                                    p=[0.25, 0.2, 0.35, 0.1, 0.1])
    if kind == "babble":
        noise = audio.babble(rng, babble_pool, total, int(rng.integers(8, 17)))
    else:
        noise = audio.coloured_noise(rng, bank, total, modulated=(kind == "modulated"))
        if kind == "bursts":
            noise = audio.gate(rng, noise)
    if kind == "quiet":
        snr_db = 40.0
    if n == 0:
        mixed = noise
    else:
        mixed = audio.mix_at_snr(speech, noise, snr_db, active)
    if phone if phone is not None else rng.random() < 0.25:
        mixed = audio.telephone_band(mixed) if rng.random() < 0.5 else audio.narrow_band(mixed)
    return audio.to_peak_level(mixed, level_db), segments


def frame_truth(frames, segments):
    """1 for every frame whose window centre lies inside a segment."""
    centre = np.arange(frames) * FRAME_STEP + WINDOW // 2
    truth = np.zeros(frames, dtype=np.uint8)
    for first, end in segments:
        truth[(centre >= first) & (centre < end)] = 1
    return truth


def frames_of(samples):
    return max(0, (len(samples) - WINDOW) // FRAME_STEP + 1)


# Training ---------------------------------------------------------------------

class FrameSet:
    """Feature rows of many files, with the stacked window of every scored frame."""

    def __init__(self, features, truths):
        self.rows = torch.from_numpy(np.concatenate(features).astype(np.float32))
        self.labels = torch.from_numpy(np.concatenate(truths).astype(np.float32))
        starts, lasts, valid = [], [], []
        at = 0
        for f in features:
            n = len(f)
            starts.append(np.full(n, at))
            lasts.append(np.full(n, at + n - 1))
            # The endpointer scores a frame once its right context exists. The
            # first frames of a stream (whose left context repeats frame 0) are
            # rare in the data but met by every stream: they are drawn 8 times
            # as often.
            scored = np.arange(at, at + max(0, n - RIGHT))
            valid.append(np.concatenate([scored] + [scored[:START_FRAMES]] * 7))
            at += n
        self.start = torch.from_numpy(np.concatenate(starts))
        self.last = torch.from_numpy(np.concatenate(lasts))
        self.valid = torch.from_numpy(np.concatenate(valid))
        self.offsets = torch.arange(-LEFT, RIGHT + 1)

    def windows(self, index):
        at = index.unsqueeze(1) + self.offsets.unsqueeze(0)
        at = torch.maximum(at, self.start[index].unsqueeze(1))
        at = torch.minimum(at, self.last[index].unsqueeze(1))
        return self.rows[at].reshape(len(index), -1)


def train_network(train, val, scale, seed, log):
    torch.manual_seed(seed)
    generator = torch.Generator().manual_seed(seed)
    model = quant.QuantMlp([(LEFT + RIGHT + 1) * CHANNELS, HIDDEN, HIDDEN, 1], INPUT_STEP)
    epochs = scale.epochs_float + scale.epochs_qat
    batch = 512
    steps_per_epoch = max(1, scale.frames_per_epoch // batch)
    optimizer = torch.optim.Adam(model.parameters(), lr=3e-3, weight_decay=1e-5)
    schedule = torch.optim.lr_scheduler.OneCycleLR(optimizer, max_lr=3e-3,
                                                   total_steps=epochs * steps_per_epoch)
    loss_fn = torch.nn.BCEWithLogitsLoss()
    progress = Progress("training", epochs * steps_per_epoch)
    done = 0
    for epoch in range(epochs):
        if epoch == scale.epochs_float:
            model.quantized = True
            model.calibrating = False
        model.train()
        order = train.valid[torch.randint(len(train.valid), (steps_per_epoch * batch,),
                                          generator=generator)]
        total = 0.0
        for b in range(steps_per_epoch):
            index = order[b * batch : (b + 1) * batch]
            logits = model(train.windows(index)).squeeze(1)
            loss = loss_fn(logits, train.labels[index])
            optimizer.zero_grad()
            loss.backward()
            optimizer.step()
            schedule.step()
            total += float(loss)
            done += 1
            if done % 50 == 0:
                progress.update(done, f"epoch {epoch + 1}/{epochs} loss {total / (b + 1):.3f}")
        accuracy = evaluate_frames(model, val)
        log(f"epoch {epoch + 1:2d}/{epochs} {'int8' if model.quantized else 'float'} "
            f"loss {total / steps_per_epoch:.4f}  validation frame accuracy {accuracy:.4f}")
    progress.finish()
    return model


def evaluate_frames(model, frames):
    model.eval()
    correct = 0
    with torch.no_grad():
        for chunk in torch.split(frames.valid, 8192):
            logits = model(frames.windows(chunk)).squeeze(1)
            correct += int(((logits >= 0).float() == frames.labels[chunk]).sum())
    model.train()
    return correct / max(1, len(frames.valid))


# Evaluation through the library ---------------------------------------------

def endpoint_all(tool, data, wavs, label=None):
    progress = Progress(label, len(wavs)) if label else None
    events = tool.map(lambda wav: tool.endpoint(wav, data), wavs, progress)
    if progress:
        progress.finish()
    return events


def detected_frames(events, frames):
    """The endpointer's speech label of frames 0 .. frames-1 (10 ms each)."""
    labels = np.zeros(frames, dtype=np.uint8)
    t = np.arange(frames) * 10
    for onset, offset in library.segments_from_events(events, frames * 10):
        labels[(t >= onset) & (t < offset)] = 1
    return labels


def frame_scores(items):
    """Micro-averaged precision, recall, F1 and false-positive rate over
    (truth, detected) frame label pairs."""
    tp = fp = fn = tn = 0
    for truth, det in items:
        tp += int(((truth == 1) & (det == 1)).sum())
        fp += int(((truth == 0) & (det == 1)).sum())
        fn += int(((truth == 1) & (det == 0)).sum())
        tn += int(((truth == 0) & (det == 0)).sum())
    precision = tp / max(1, tp + fp)
    recall = tp / max(1, tp + fn)
    f1 = 2 * precision * recall / max(1e-9, precision + recall)
    return {"precision": precision, "recall": recall, "f1": f1, "fpr": fp / max(1, fp + tn)}


def boundary_errors(events, segments_samples, frames):
    """Per true utterance matched with the detected segment overlapping it most:
    onset and offset errors (detected minus true, ms) and how long after the
    true onset and offset the events were reported (ms)."""
    detected = library.segments_from_events(events, frames * 10)
    reported_on = {t: r for e, t, r in events if e == 1}
    reported_off = {t: r for e, t, r in events if e == 0}
    out = {"onset": [], "offset": [], "onset_latency": [], "offset_latency": [], "missed": 0}
    for first, end in segments_samples:
        on, off = first * 1000 // audio.RATE, end * 1000 // audio.RATE
        best, overlap = None, 0
        for d in detected:
            o = min(off, d[1]) - max(on, d[0])
            if o > overlap:
                best, overlap = d, o
        if best is None:
            out["missed"] += 1
            continue
        out["onset"].append(best[0] - on)
        out["offset"].append(best[1] - off)
        if best[0] in reported_on:
            out["onset_latency"].append(reported_on[best[0]] - on)
        if best[1] in reported_off:
            out["offset_latency"].append(reported_off[best[1]] - off)
    false_segments = 0
    for d in detected:
        if not any(min(e * 1000 // audio.RATE, d[1]) - max(f * 1000 // audio.RATE, d[0]) > 0
                   for f, e in segments_samples):
            false_segments += 1
    out["false_segments"] = false_segments
    out["segments"] = len(detected)
    return out


def score_set(tool, data, wavs, truths, label=None):
    events = endpoint_all(tool, data, wavs, label)
    pairs = [(truth, detected_frames(ev, len(truth))) for ev, truth in zip(events, truths)]
    return frame_scores(pairs), events


def median(values):
    return float(np.median(values)) if len(values) else float("nan")


def percentile(values, p):
    return float(np.percentile(values, p)) if len(values) else float("nan")


# The whole run -----------------------------------------------------------------

def run(args, tool, engines):
    started = time.monotonic()
    scale = Scale(args.smoke)
    out = args.out
    work = os.path.join(out, "work")
    cache = os.path.join(args.cache, "speech")
    os.makedirs(work, exist_ok=True)
    report_lines = []

    def log(line):
        print(line, flush=True)
        report_lines.append(line)

    rng = np.random.default_rng(args.seed)
    streams = {name: corpus.spawn(rng) for name in
               ("train_utts", "val_utts", "test_utts", "train", "val", "test", "levels", "snr",
                "real", "torch", "bursts")}
    step("synthesising speech")
    train_pool, _, _ = corpus.utterance_pool(streams["train_utts"], scale.train_utts, False, engines,
                                             cache, tool, "training voices")
    val_pool, _, _ = corpus.utterance_pool(streams["val_utts"], scale.val_utts, False, engines,
                                           cache, tool, "validation")
    test_pool, _, _ = corpus.utterance_pool(streams["test_utts"], scale.test_utts, True, engines,
                                            cache, tool, "held-out voices")
    bank = audio.noise_bank(os.path.join(args.cache, "noise"))

    step("mixing conversations")
    sets = {}
    r = streams["train"]
    # Peak levels: half of them anywhere from -40 to 0 dBFS, half of them
    # quiet (-42 to -28 dBFS), where the frontend's integer precision is
    # lowest and a level-independent network has the most to learn.
    sets["train"] = [conversation(r, train_pool, bank, train_pool, r.uniform(0, 25),
                                  r.uniform(-40, 0) if i % 2 else r.uniform(-42, -28),
                                  count=0 if i % 20 == 19 else None)
                     for i in range(scale.train_convs)]
    r = streams["val"]
    sets["val"] = [conversation(r, val_pool, bank, val_pool, 10.0, r.uniform(-40, 0))
                   for _ in range(scale.val_convs)]
    r = streams["test"]
    kinds = ["colour", "modulated", "babble"]
    sets["test"] = [conversation(r, test_pool, bank, test_pool, 10.0, r.uniform(-40, 0),
                                 noise_kind=kinds[i % 3]) for i in range(scale.test_convs)]
    r = streams["levels"]
    base = []
    for i in range(scale.level_convs):
        state = r.integers(0, 2 ** 63)
        base.append(state)
    for level in (-40, -20, 0):
        sets[f"level{level}"] = [conversation(np.random.default_rng(s), test_pool, bank, test_pool, 10.0,
                                              level, noise_kind=kinds[i % 3])
                                 for i, s in enumerate(base)]
    r = streams["snr"]
    snr_points = (0, 5, 10, 20) if scale.snr_convs else ()
    for snr in snr_points:
        sets[f"snr{snr}"] = [conversation(r, test_pool, bank, test_pool, float(snr), r.uniform(-40, 0),
                                          noise_kind=kinds[i % 3]) for i in range(scale.snr_convs)]
    r = streams["bursts"]
    sets["bursts"] = [conversation(r, test_pool, bank, test_pool, 10.0, r.uniform(-40, 0), count=0,
                                   noise_kind="bursts") for _ in range(scale.snr_convs)]
    if scale.real_convs:
        from . import synth
        r = streams["real"]
        real = [audio.trim(synth.read_resampled(p, args.cache)) for p in synth.real_speech_files()]
        real = [x for x in real if len(x) > audio.RATE // 5]
        sets["real"] = [conversation(r, real, bank, test_pool, 10.0, r.uniform(-40, 0),
                                     noise_kind=kinds[i % 3], reverb=False, phone=False)
                        for i in range(scale.real_convs)]
    wavs = {name: corpus.write_wavs(os.path.join(work, "wav"), name, [s for s, _ in items])
            for name, items in sets.items()}
    truths = {name: [frame_truth(frames_of(s), seg) for s, seg in items] for name, items in sets.items()}
    speech_min = sum(len(s) for s, _ in sets["train"]) / audio.RATE / 60
    log(f"training audio: {len(sets['train'])} conversations, {speech_min:.1f} min")

    step("features through the library (sonmira features --data)")
    untrained = quant.QuantMlp([(LEFT + RIGHT + 1) * CHANNELS, HIDDEN, HIDDEN, 1], INPUT_STEP)
    frontend_data = os.path.join(work, "frontend.data")
    compile_data_file(tool, data_file(untrained.export_layers(), DEFAULT_MACHINE, None), frontend_data)
    progress = Progress("features", len(wavs["train"]) + len(wavs["val"]))
    feats = tool.map(lambda w: tool.features(w, frontend_data), wavs["train"] + wavs["val"], progress)
    progress.finish()
    for f, (samples, _) in zip(feats, sets["train"] + sets["val"]):
        if len(f) != frames_of(samples) or f.shape[1] != CHANNELS:
            raise RuntimeError(f"features: {f.shape} rows for {len(samples)} samples")
    n_train = len(wavs["train"])
    train = FrameSet(feats[:n_train], truths["train"])
    val = FrameSet(feats[n_train:], truths["val"])

    step("training (float, then with int8 arithmetic in the loop)")
    torch.set_num_threads(max(1, args.jobs))
    model = train_network(train, val, scale, int(streams["torch"].integers(0, 2 ** 31)), log)
    layers = model.export_layers()

    step("choosing the state machine settings on validation audio (library)")
    best = None
    for k, machine in enumerate(scale.machines):
        path = os.path.join(work, f"machine_{k}.data")
        compile_data_file(tool, data_file(layers, machine, None), path)
        scores, _ = score_set(tool, path, wavs["val"], truths["val"])
        if best is None or scores["f1"] > best[0]["f1"] + 1e-9:
            best = (scores, machine)
    machine = best[1]
    log(f"state machine: endpoint margin {machine['endpoint_margin']} frames, offset window "
        f"{machine['offset_window']}, offset confirm {machine['offset_confirm_dur']} "
        f"(validation frame F1 {best[0]['f1']:.4f})")

    step("exporting")
    model_doc = data_file(layers, machine, args.model_name)
    model_path = os.path.join(out, "endpointer.data")
    model_json = compile_data_file(tool, model_doc, model_path)

    step("evaluating through the library (sonmira endpoint)")
    results = evaluate(tool, model_path, wavs, truths, sets, scale, work, out, log, layers, machine)
    results["training_seconds"] = time.monotonic() - started
    log(f"total time {results['training_seconds']:.0f} s")
    with open(os.path.join(out, "report.txt"), "w") as f:
        f.write("\n".join(report_lines) + "\n")
    with open(os.path.join(out, "results.json"), "w") as f:
        json.dump(results, f, indent=1)
    return model_json, results


def evaluate(tool, model_path, wavs, truths, sets, scale, work, out, log, layers, machine):
    results = {}
    test_scores, test_events = score_set(tool, model_path, wavs["test"], truths["test"], "held-out")
    results["test"] = test_scores
    errors = {"onset": [], "offset": [], "onset_latency": [], "offset_latency": [], "missed": 0,
              "false_segments": 0, "segments": 0, "utterances": 0}
    for ev, (samples, segs) in zip(test_events, sets["test"]):
        e = boundary_errors(ev, segs, frames_of(samples))
        for key in ("onset", "offset", "onset_latency", "offset_latency"):
            errors[key] += e[key]
        for key in ("missed", "false_segments", "segments"):
            errors[key] += e[key]
        errors["utterances"] += len(segs)
    results["boundaries"] = {k: (v if isinstance(v, int) else
                                 {"median": median(v), "p90": percentile(v, 90)})
                             for k, v in errors.items()}
    table = [(f"held-out voices, 10 dB SNR ({len(wavs['test'])})", test_scores)]
    for k, kind in enumerate(("coloured noise", "modulated noise", "babble")):
        pairs = [(t, detected_frames(ev, len(t))) for i, (ev, t) in
                 enumerate(zip(test_events, truths["test"])) if i % 3 == k]
        results[f"test_{kind}"] = frame_scores(pairs)
        table.append((f"  of which in {kind}", results[f"test_{kind}"]))
    for snr in sorted(int(k[3:]) for k in sets if k.startswith("snr")):
        name = f"snr{snr}"
        scores, _ = score_set(tool, model_path, wavs[name], truths[name])
        results[name] = scores
        table.append((f"held-out voices, {snr} dB SNR ({len(wavs[name])})", scores))
    if "real" in sets:
        scores, _ = score_set(tool, model_path, wavs["real"], truths["real"])
        results["real"] = scores
        table.append((f"recorded speech (asterisk prompts), 10 dB ({len(wavs['real'])})", scores))

    # Level independence: the same conversations at -40, -20 and 0 dBFS,
    # compared with the -20 dBFS run: same number of segments, and every
    # boundary within 50 ms; per noise kind.
    level_events = {lv: endpoint_all(tool, model_path, wavs[f"level{lv}"]) for lv in (-40, -20, 0)}
    kinds = ("coloured noise", "modulated noise", "babble")
    levels = {}
    for lv in (-40, 0):
        for k, kind in enumerate(kinds + ("all",)):
            same = boundaries = within = total = 0
            worst = 0
            for i in range(len(wavs["level-20"])):
                if kind != "all" and i % 3 != k:
                    continue
                total += 1
                frames = len(truths["level-20"][i])
                a = library.segments_from_events(level_events[-20][i], frames * 10)
                b = library.segments_from_events(level_events[lv][i], frames * 10)
                if len(a) != len(b):
                    continue
                same += 1
                for x, y in zip(a, b):
                    for d in (abs(x[0] - y[0]), abs(x[1] - y[1])):
                        boundaries += 1
                        within += d <= 50
                        worst = max(worst, d)
            levels[f"{lv}/{kind}"] = {"conversations": total, "same_count": same,
                                     "boundaries": boundaries, "within_50ms": within,
                                     "worst_ms": worst}
    results["levels"] = levels
    for lv in (-40, -20, 0):
        pairs = [(t, detected_frames(ev, len(t))) for ev, t in zip(level_events[lv],
                                                                   truths[f"level{lv}"])]
        results[f"level{lv}"] = frame_scores(pairs)
        table.append((f"held-out voices, 10 dB SNR, peak {lv} dBFS ({len(wavs[f'level{lv}'])})",
                      results[f"level{lv}"]))

    log("")
    log(f"{'evaluation set (conversations)':<50} {'precision':>9} {'recall':>7} {'F1':>7}")
    for name, s in table:
        log(f"{name:<50} {s['precision']:9.4f} {s['recall']:7.4f} {s['f1']:7.4f}")
    b = results["boundaries"]
    log(f"utterances {b['utterances']}, detected segments {b['segments']}, missed {b['missed']}, "
        f"segments without speech {b['false_segments']}")
    log(f"onset  error median {b['onset']['median']:+.0f} ms (p90 {b['onset']['p90']:+.0f}), "
        f"reported {b['onset_latency']['median']:.0f} ms after the true onset "
        f"(p90 {b['onset_latency']['p90']:.0f})")
    log(f"offset error median {b['offset']['median']:+.0f} ms (p90 {b['offset']['p90']:+.0f}), "
        f"reported {b['offset_latency']['median']:.0f} ms after the true offset "
        f"(p90 {b['offset_latency']['p90']:.0f})")
    if sets["bursts"]:
        scores, events = score_set(tool, model_path, wavs["bursts"], truths["bursts"])
        segments = sum(len(library.segments_from_events(ev, len(t) * 10))
                       for ev, t in zip(events, truths["bursts"]))
        results["bursts"] = dict(scores, segments=segments)
        log(f"noise alone, switched on and off ({len(wavs['bursts'])} files of "
            f"{sum(len(t) for t in truths['bursts']) / 6000:.1f} min): {segments} speech segments, "
            f"{100 * scores['fpr']:.2f} % of frames labelled speech")
    log("same audio at another level, against -20 dBFS: conversations with the same segments, "
        "boundaries within 50 ms, largest difference")
    for key, v in results["levels"].items():
        lv, kind = key.split("/")
        log(f"  {lv:>3} dBFS, {kind:<16} {v['same_count']:2d} of {v['conversations']:2d} conversations, "
            f"{v['within_50ms']:3d} of {v['boundaries']:3d} boundaries, largest {v['worst_ms']} ms")

    # ROC of the frame labels over the decision threshold, through the library.
    if scale.thresholds:
        points = []
        for th in scale.thresholds:
            path = os.path.join(work, f"threshold_{th:.2f}.data")
            compile_data_file(tool, data_file(layers, machine, None, threshold=th), path)
            s, _ = score_set(tool, path, wavs["test"], truths["test"])
            points.append((th, s["fpr"], s["recall"], s["f1"]))
        results["roc"] = points
        plots.endpointer_roc(os.path.join(out, "endpointer_roc.png"), points, 0.5)
        snrs = sorted(int(k[3:]) for k in sets if k.startswith("snr"))
        if snrs:
            plots.endpointer_snr(os.path.join(out, "endpointer_f1_snr.png"), snrs,
                                 [results[f"snr{s}"]["f1"] for s in snrs])
    if wavs["test"]:
        truth = os.path.join(work, "test_0000_truth.txt")
        with open(truth, "w") as f:
            for first, end in sets["test"][0][1]:
                f.write(f"{first / audio.RATE:.3f} {end / audio.RATE:.3f}\n")
        tool.run("endpoint", wavs["test"][0], "--data", model_path, "--plot",
                 os.path.join(out, "endpointer_scores.png"), "--truth", truth)
    return results
