#!/usr/bin/env python3
"""Writes the hand-made networks of demo/hotword.json, a stand-in for a trained
hotword model.

Usage: demo/make_hotword_network.py BUILD_DIR  (rewrites demo/hotword.json in place)

espeak-ng speaks "OK Sonmira" in eight voices at three speeds (the positives)
and twelve other sentences in three voices (the negatives); build/sonmira
features turns each into the frontend's log-mel frames (16 channels every
10 ms, the file's own frontend), and every frame is taken less its mean (its
spectral shape, independent of the level).

The main network has one target per quarter of the phrase: a matched filter
over 20 frames (the stacker's left context), the average shape of the 20
frames around that quarter in the positives less the average shape of the
negatives, scaled to int8 with each frame's weights summing to 0. Its bias is
70% of the filter's 99th percentile on the negatives, and the filters are
scaled so that their median on the positives stands the same height above
that percentile; a rectifier and an identity layer of weight 127 then give
Q15 scores (output function 5). The hotword is the four targets in order.

The speaker network gives, for every frame whose mean log-mel value is above
500, the frame's shape less the average shape of the phrase (16 values, half
of the log-mel difference, as int8), and 0 for quieter frames: a first layer
computes the positive and negative parts and a gate, a second passes each
part only when the gate is fully open (a rectifier of part - 127 + gate), a
third takes their difference.

Everything else in the file (frontend, coarse stage, thresholds of the
decision) is kept as it is. espeak-ng and sox are deterministic for a given
version, so the output is too.
"""
import glob
import json
import os
import subprocess
import sys
import tempfile

WINDOW = 20       # frames per matched filter
TARGETS = 4       # quarters of the phrase
SPEECH_FLOOR = 450  # mean log-mel value of a frame counted as speech
BIAS_FRACTION = 0.7
GATE_FLOOR = 500  # mean log-mel value above which the speaker network listens

PHRASE = "OK Sonmira"
PHRASE_VOICES = ["en-us", "en-us+m3", "en-gb", "en-gb+f3", "en-gb-x-rp", "en-029",
                 "en-us+f2", "en-gb-scotland"]
SPEEDS = [150, 175, 200]
OTHER_VOICES = ["en-us", "en-gb+f3", "en-us+m3"]
OTHER_SENTENCES = [
    "The birch canoe slid on the smooth planks.",
    "Glue the sheet to the dark blue background.",
    "It is easy to tell the depth of a well.",
    "These days a chicken leg is a rare dish.",
    "Rice is often served in round bowls.",
    "The juice of lemons makes fine punch.",
    "The box was thrown beside the parked truck.",
    "The hogs were fed chopped corn and garbage.",
    "Four hours of steady work faced us.",
    "A large size in stockings is hard to sell.",
    "Somebody asked me about the meeting on Monday.",
    "I think so, but maybe we should wait.",
]


def frames(sonmira, frontend, work, name, voice, text, speed=175):
    """The log-mel frames of TEXT spoken by VOICE, trimmed to its speech."""
    raw = os.path.join(work, name + ".raw.wav")
    wav = os.path.join(work, name + ".wav")
    csv = os.path.join(work, name + ".csv")
    subprocess.run(["espeak-ng", "-v", voice, "-s", str(speed), "-w", raw, text], check=True)
    subprocess.run(["sox", "-R", "-D", "-V1", raw, "-r", "16000", "-b", "16", "-c", "1", wav,
                    "silence", "1", "0.005", "0.2%", "reverse", "silence", "1", "0.005", "0.2%",
                    "reverse"], check=True)
    subprocess.run([sonmira, "features", wav, "--config", frontend, "-o", csv], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return csv


def load(path):
    return [list(map(int, line.split(","))) for line in open(path).read().split("\n")[1:]
            if line]


def shape(frame):
    mean = sum(frame) / 16.0
    return [v - mean for v in frame]


def window(rows, end):
    """Frames end - WINDOW + 1 ... end, the first and last repeated beyond the ends."""
    out = []
    for f in range(end - WINDOW + 1, end + 1):
        out += rows[min(max(f, 0), len(rows) - 1)]
    return out


def quarter_ends(rows):
    """The last frame of the window centred on each quarter of the phrase's speech."""
    speech = [i for i, r in enumerate(rows) if sum(r) / 16.0 > SPEECH_FLOOR]
    a, n = speech[0], speech[-1] + 1 - speech[0]
    return [int(round(a + (k + 0.5) * n / TARGETS + WINDOW / 2 - 1)) for k in range(TARGETS)]


def matched_filters(positives, negatives):
    negative_mean = [0.0] * (WINDOW * 16)
    count = 0
    for rows in negatives:
        for x in range(0, len(rows), 3):
            w = window(rows, x)
            if sum(w) / (16 * WINDOW) < SPEECH_FLOOR:
                continue
            for f in range(WINDOW):
                s = shape(w[16 * f:16 * f + 16])
                for c in range(16):
                    negative_mean[16 * f + c] += s[c]
            count += 1
    filters = []
    for k in range(TARGETS):
        acc = [0.0] * (WINDOW * 16)
        for rows in positives:
            w = window(rows, quarter_ends(rows)[k])
            for f in range(WINDOW):
                s = shape(w[16 * f:16 * f + 16])
                for c in range(16):
                    acc[16 * f + c] += s[c]
        t = [a / len(positives) - b / count for a, b in zip(acc, negative_mean)]
        top = max(abs(v) for v in t)
        q = [int(round(127 * v / top)) for v in t]
        for f in range(WINDOW):  # each frame's weights sum to 0: the level does not count
            s = sum(q[16 * f:16 * f + 16])
            c = 0
            while s != 0:
                i = 16 * f + (c % 16)
                step = -1 if s > 0 else 1
                if -127 <= q[i] + step <= 127:
                    q[i] += step
                    s += step
                c += 1
        filters.append(q)
    stats = []
    for k, q in enumerate(filters):
        dot = lambda w: sum(a * b for a, b in zip(q, w))
        hits = sorted(max(dot(window(rows, x)) for x in range(e - 3, e + 4))
                      for rows in positives for e in [quarter_ends(rows)[k]])
        misses = sorted(dot(window(rows, x)) for rows in negatives for x in range(len(rows)))
        stats.append((hits[len(hits) // 2], misses[int(len(misses) * 0.99)]))
    return filters, stats


def layer(rows, biases, scale, activation, inputs):
    stride = (inputs + 7) // 8 * 8
    weights = []
    for row in rows:
        assert len(row) == inputs and all(-128 <= v <= 127 for v in row)
        weights += row + [0] * (stride - inputs)
    return {"weights_size": len(weights), "bytes_per_weight": 1, "weights": weights,
            "biases_size": len(biases), "bytes_per_bias": 4, "biases": biases,
            "output_scale": scale, "input_dimension": inputs, "output_dimension": len(rows),
            "weights_stride": stride, "activation_type": activation}


def network(layers, output_function):
    return {"num_layers": len(layers), "layers": layers, "weight_type": 1, "bias_type": 2,
            "flags": 0, "output_function": output_function}


def main_network(filters, stats):
    common = min(median - p99 for median, p99 in stats)
    rows, biases = [], []
    for q, (median, p99) in zip(filters, stats):
        f = common / (median - p99)
        rows.append([int(round(v * f)) for v in q])
        biases.append(-int(round(p99 * f * BIAS_FRACTION)))
    identity = [[127 if j == k else 0 for j in range(TARGETS)] for k in range(TARGETS)]
    return network([layer(rows, biases, max(1, int(common / 127)), 0, 16 * WINDOW),
                    layer(identity, [0] * TARGETS, 2, 1, TARGETS)], 5)


def speaker_network(positives):
    speech = [shape(r) for rows in positives for r in rows if sum(r) / 16 > SPEECH_FLOOR]
    g = [round(sum(s[c] for s in speech) / len(speech)) for c in range(16)]
    rows, biases = [], []
    for sign in (1, -1):
        for c in range(16):
            rows.append([15 * sign if j == c else -sign for j in range(16)])
            biases.append(-sign * 16 * g[c])
    rows.append([4] * 16)  # the gate: 2 x (mean - floor), saturating at 127
    biases.append(-64 * GATE_FLOOR)
    passed, passed_biases = [], []
    for sign in (1, -1):
        for c in range(16):
            row = [0] * 33
            row[c], row[16 + c], row[32] = sign, -sign, 1
            passed.append(row)
            passed_biases.append(-127)
    difference = [[127 if j == c else -127 if j == 16 + c else 0 for j in range(32)]
                  for c in range(16)]
    return network([layer(rows, biases, 32, 0, 16), layer(passed, passed_biases, 1, 0, 33),
                    layer(difference, [0] * 16, 127, 1, 32)], 2)


def formatted(v, indent=0):
    """JSON with number arrays wrapped at 100 columns."""
    sp = "  " * indent
    if isinstance(v, dict):
        items = [sp + "  " + json.dumps(k) + ": " + formatted(x, indent + 1).lstrip()
                 for k, x in v.items()]
        return sp + "{\n" + ",\n".join(items) + "\n" + sp + "}"
    if isinstance(v, list):
        if all(isinstance(x, (int, float)) for x in v):
            one = json.dumps(v)
            if len(one) + len(sp) < 90:
                return sp + one
            lines, current = [], ""
            for x in v:
                t = json.dumps(x)
                if len(current) + len(t) + 2 + len(sp) + 4 > 98:
                    lines.append(current.rstrip())
                    current = ""
                current += t + ", "
            lines.append(current.rstrip().rstrip(","))
            return sp + "[\n" + "\n".join(sp + "  " + line for line in lines) + "\n" + sp + "]"
        if all(isinstance(x, dict) and len(json.dumps(x)) < 80 for x in v):
            return sp + "[\n" + ",\n".join(sp + "  " + json.dumps(x) for x in v) + "\n" + sp + "]"
        return sp + "[\n" + ",\n".join(formatted(x, indent + 1) for x in v) + "\n" + sp + "]"
    return sp + json.dumps(v)


def run(build):
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hotword.json")
    document = json.load(open(source))
    value = document["value"]
    sonmira = os.path.join(build, "sonmira")
    with tempfile.TemporaryDirectory() as work:
        frontend = os.path.join(work, "frontend.json")
        json.dump(value["config"]["frontend_config"], open(frontend, "w"))
        for voice in PHRASE_VOICES:
            for speed in SPEEDS:
                frames(sonmira, frontend, work, "ok_%s_%d" % (voice, speed), voice, PHRASE, speed)
        i = 0
        for voice in OTHER_VOICES:
            for sentence in OTHER_SENTENCES:
                frames(sonmira, frontend, work, "other_%s_%d" % (voice, i), voice, sentence)
                i += 1
        positives = [load(f) for f in sorted(glob.glob(os.path.join(work, "ok_*.csv")))]
        negatives = [load(f) for f in sorted(glob.glob(os.path.join(work, "other_*.csv")))]
    filters, stats = matched_filters(positives, negatives)
    value["hotword_nn_config"] = main_network(filters, stats)
    value["config"]["hotword_frontend_to_nn_input"] = {
        "stacker": {"stacked_frame_left_context": WINDOW - 1, "stacked_frame_right_context": 0}}
    hotwords = value["config"]["hotword_config"]
    hotwords["num_targets"] = TARGETS
    hotwords["hotwords"][0]["num_targets"] = TARGETS
    hotwords["hotwords"][0]["target_ids"] = list(range(TARGETS))
    value["speaker_id_nn_config"] = speaker_network(positives)
    open(source, "w").write(formatted(document) + "\n")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    run(sys.argv[1])
