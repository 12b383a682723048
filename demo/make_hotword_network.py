#!/usr/bin/env python3
"""Writes demo/hotword.json: the trained "hey sonmira" main stage of
demo/hotword_hey_sonmira.json with a hand-made speaker stage added.

Usage: demo/make_hotword_network.py BUILD_DIR

The main stage, its frontend and its thresholds are the trained file's. The
speaker stage is hand-made, a stand-in until a speaker network is trained:
for every frame whose mean log-mel value is above GATE_FLOOR (speech; the
room noise and the echo left after cancellation lie below it), the frame's
spectral shape (its log-mel values less their mean) less the average shape
of the phrase, half of that difference as int8; 0 for quieter frames. A
first layer computes the positive and negative parts of the difference and
a gate (twice the frame's mean less the floor, saturating at 127), a second
passes each part only when the gate is fully open (a rectifier of part -
127 + gate), a third takes their difference. The dvector is the average over
the last POOLED_FRAMES frames before a detection (dvector type 0). The
average shape of the phrase comes from espeak-ng speaking it in eight
voices at three speeds, through build/sonmira features with the file's own
frontend. espeak-ng and sox are deterministic for a given version, so the
output is too.
"""
import json
import os
import subprocess
import sys
import tempfile

PHRASE = "Hey Sonmira"
VOICES = ["en-us", "en-us+m3", "en-gb", "en-gb+f3", "en-gb-x-rp", "en-029", "en-us+f2",
          "en-gb-scotland"]
SPEEDS = [150, 175, 200]
SPEECH_FLOOR = 450   # mean log-mel value of a frame counted as speech for the average shape
GATE_FLOOR = 500     # mean log-mel value above which the speaker network listens
POOLED_FRAMES = 100  # frames pooled into the dvector, ending at the detection
MODEL_NAME = "sonmira-demo-hotword-speaker-v1"


def frames(sonmira, frontend, work, name, voice, speed):
    """The log-mel frames of the phrase spoken by VOICE at SPEED, trimmed to its speech."""
    raw = os.path.join(work, name + ".raw.wav")
    wav = os.path.join(work, name + ".wav")
    csv = os.path.join(work, name + ".csv")
    subprocess.run(["espeak-ng", "-v", voice, "-s", str(speed), "-w", raw, PHRASE], check=True)
    subprocess.run(["sox", "-R", "-D", "-V1", raw, "-r", "16000", "-b", "16", "-c", "1", wav,
                    "silence", "1", "0.005", "0.2%", "reverse", "silence", "1", "0.005", "0.2%",
                    "reverse"], check=True)
    subprocess.run([sonmira, "features", wav, "--config", frontend, "-o", csv], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return [list(map(int, line.split(","))) for line in open(csv).read().split("\n")[1:] if line]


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


def speaker_network(renderings, channels):
    shapes = []
    for rows in renderings:
        for r in rows:
            mean = sum(r) / channels
            if mean > SPEECH_FLOOR:
                shapes.append([v - mean for v in r])
    g = [round(sum(s[c] for s in shapes) / len(shapes)) for c in range(channels)]
    n = channels
    rows, biases = [], []
    for sign in (1, -1):  # sign x (n x_c - sum x - n g_c) / 2n = sign x (shape_c - g_c) / 2
        for c in range(n):
            rows.append([(n - 1) * sign if j == c else -sign for j in range(n)])
            biases.append(-sign * n * g[c])
    rows.append([4] * n)  # the gate: 2 x (mean - GATE_FLOOR)
    biases.append(-4 * n * GATE_FLOOR)
    passed, passed_biases = [], []
    for sign in (1, -1):
        for c in range(n):
            row = [0] * (2 * n + 1)
            row[c], row[n + c], row[2 * n] = sign, -sign, 1
            passed.append(row)
            passed_biases.append(-127)
    difference = [[127 if j == c else -127 if j == n + c else 0 for j in range(2 * n)]
                  for c in range(n)]
    layers = [layer(rows, biases, 2 * n, 0, n), layer(passed, passed_biases, 1, 0, 2 * n + 1),
              layer(difference, [0] * n, 127, 1, 2 * n)]
    return {"num_layers": len(layers), "layers": layers, "weight_type": 1, "bias_type": 2,
            "flags": 0, "output_function": 2}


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
    demo = os.path.dirname(os.path.abspath(__file__))
    document = json.load(open(os.path.join(demo, "hotword_hey_sonmira.json")))
    document["model_name"] = MODEL_NAME
    value = document["value"]
    config = value["config"]
    channels = config["frontend_config"]["filterbank_config"]["channels"]
    sonmira = os.path.join(build, "sonmira")
    with tempfile.TemporaryDirectory() as work:
        frontend = os.path.join(work, "frontend.json")
        json.dump(config["frontend_config"], open(frontend, "w"))
        renderings = [frames(sonmira, frontend, work, "%s_%d" % (voice, speed), voice, speed)
                      for voice in VOICES for speed in SPEEDS]
    config["speaker_id_config"] = {
        "id": 20240611, "threshold": 0.6, "adaptation_threshold": 0.8,
        "authentication_threshold": 0.9, "dvector_type": 0,
        "offset_from_last_hotword_target_for_rewind": -1, "num_intervals": 1,
        "intervals": [{"label": 1, "left_boundary_inclusive": 0.6,
                       "right_boundary_exclusive": 1.01}]}
    config["speaker_id_frontend_to_nn_input"] = {
        "stacker": {"stacked_frame_left_context": 0, "stacked_frame_right_context": 0,
                    "rewind_steps": POOLED_FRAMES - 1, "process_steps": POOLED_FRAMES}}
    # The speaker reads frames up to POOLED_FRAMES behind the main stage's window.
    config["rewind_frames"] = POOLED_FRAMES + 10
    value["speaker_id_nn_config"] = speaker_network(renderings, channels)
    # The minor version stays last, as in the trained file.
    value["minor_version"] = value.pop("minor_version", 1)
    open(os.path.join(demo, "hotword.json"), "w").write(formatted(document) + "\n")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    run(sys.argv[1])
