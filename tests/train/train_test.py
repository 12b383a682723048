#!/usr/bin/python3
"""Tests of the training path (tools/train/): the integer rounding of the
exported layers; a tiny seeded endpointer run whose exported file the library
loads, runs and uses to tell speech from noise; a tiny hotword run whose file
the library loads and scores higher on held-out phrases than on other speech.

Usage: train_test.py --tool build/sonmira (CTest train.python)."""
import argparse
import glob
import json
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np
import torch

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(TOP, "tools", "train"))

from sonmira_train import audio, quant  # noqa: E402

TOOL = None


class ZeroSumRoundTest(unittest.TestCase):
    def test_rows_sum_to_zero_moving_the_entries_nearest_a_half(self):
        # (row, acceptable results): worked out by hand from the nearest
        # integers and which entries lie closest to their other neighbour.
        cases = [
            ([0.6, 0.6, -1.2], [[0, 1, -1], [1, 0, -1]]),       # round gives sum 1
            ([-0.6, -0.6, 1.2], [[0, -1, 1], [-1, 0, 1]]),      # round gives sum -1
            ([2.0, -1.0, -1.0], [[2, -1, -1]]),                 # already exact
            ([0.45, 0.45, 0.45, -1.35], [[1, 0, 0, -1], [0, 1, 0, -1], [0, 0, 1, -1]]),
        ]
        for row, accepted in cases:
            with self.subTest(row=row):
                got = quant.zero_sum_round(torch.tensor([row], dtype=torch.float64))[0]
                self.assertIn([int(v) for v in got], accepted)

    def test_random_rows_stay_within_one_step(self):
        g = torch.Generator().manual_seed(7)
        q = torch.randn(64, 97, generator=g, dtype=torch.float64) * 40
        q = q - q.mean(dim=1, keepdim=True)
        r = quant.zero_sum_round(q)
        self.assertTrue(torch.all(r.sum(dim=1) == 0))
        self.assertLessEqual(float((r - q).abs().max()), 1.0)
        self.assertTrue(torch.all(r == torch.round(r)))


class IntegerPlanTest(unittest.TestCase):
    def test_quantized_forward_is_the_exported_integer_arithmetic(self):
        torch.manual_seed(3)
        model = quant.QuantMlp([48, 16, 8, 1], 1.0 / 64)
        model.train()
        x = torch.randint(0, 900, (256, 48)).float()
        model(x)                      # calibrates the activation ranges
        model.quantized = True
        model.eval()
        with torch.no_grad():
            logits = model(x).squeeze(1).numpy()
        acc, divisor = model.integer_forward(x.numpy().astype(np.int64))
        np.testing.assert_allclose(logits, acc[:, 0] / divisor, atol=1.5 / divisor)
        layers = model.export_layers()
        first = np.frombuffer(__import__("base64").b64decode(layers[0]["weights"]["base64"]),
                              dtype=np.int8).reshape(16, 48)
        self.assertTrue(np.all(first.astype(np.int64).sum(axis=1) == 0))
        # A constant added to every feature leaves every first-layer sum alone.
        acc_shifted, _ = model.integer_forward(x.numpy().astype(np.int64) + 147)
        np.testing.assert_array_equal(acc, acc_shifted)
        self.assertEqual([l["weights_stride"] for l in layers], [48, 16, 8])
        self.assertEqual([l["activation_type"] for l in layers], [0, 0, 1])


def run_training(out, cache, seed, model="endpointer"):
    subprocess.run(["/usr/bin/python3", os.path.join(TOP, "tools", "train", "train.py"),
                    model, "--smoke", "--seed", str(seed), "--out", out, "--cache", cache,
                    "--tool", TOOL, "--jobs", "2"],
                   check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def endpoint(wav, data):
    text = subprocess.run([TOOL, "endpoint", wav, "--data", data, "--json"], check=True,
                          stdout=subprocess.PIPE).stdout.decode()
    return [json.loads(line) for line in text.splitlines() if line.startswith("{")]


class SmokeTrainingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        cls.cache = os.path.join(cls.work.name, "cache")
        cls.first = os.path.join(cls.work.name, "first")
        cls.second = os.path.join(cls.work.name, "second")
        run_training(cls.first, cls.cache, 5)
        run_training(cls.second, cls.cache, 5)

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def test_exported_file_is_complete_and_verified_by_the_library(self):
        data = os.path.join(self.first, "endpointer.data")
        dumped = json.loads(subprocess.run([TOOL, "datafile", "dump", data], check=True,
                                           stdout=subprocess.PIPE).stdout)
        self.assertEqual(dumped["struct"], "DnnEndpointerDataFile")
        self.assertEqual(dumped["model_name"], "sonmira-endpointer-seed5")
        self.assertEqual(dumped["value"]["ep_nn_config"]["num_layers"], 3)

    def test_same_seed_gives_the_same_model_bytes(self):
        with open(os.path.join(self.first, "endpointer.data"), "rb") as a, \
                open(os.path.join(self.second, "endpointer.data"), "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_speech_scores_above_noise(self):
        # A sentence between two seconds of noise: the endpointer labels more
        # of the sentence than of the noise around it.
        data = os.path.join(self.first, "endpointer.data")
        with tempfile.TemporaryDirectory() as work:
            raw = os.path.join(work, "raw.wav")
            subprocess.run(["espeak-ng", "-v", "en-us", "-w", raw,
                            "The weather was lovely for most of the week."], check=True)
            speech16 = os.path.join(work, "speech16.wav")
            subprocess.run(["sox", "-R", "-D", "-V1", raw, "-r", "16000", "-b", "16", "-c", "1",
                            speech16], check=True)
            speech = audio.trim(audio.read_wav(speech16)).astype(np.float64)
            rng = np.random.default_rng(11)
            pad = 2 * audio.RATE
            clean = np.concatenate([np.zeros(pad), speech, np.zeros(pad)])
            active = np.zeros(len(clean), dtype=bool)
            active[pad : pad + len(speech)] = True
            noise = rng.standard_normal(len(clean))
            mixed = audio.to_peak_level(audio.mix_at_snr(clean, noise, 15.0, active), -12)
            wav = os.path.join(work, "mixed.wav")
            audio.write_wav(wav, mixed)
            events = endpoint(wav, data)
        labels = np.zeros(len(clean) * 1000 // audio.RATE, dtype=bool)
        start = None
        for e in events:
            if e["event"] == "onset":
                start = e["time_ms"]
            elif start is not None:
                labels[start : e["time_ms"]] = True
                start = None
        if start is not None:
            labels[start:] = True
        first_ms, end_ms = pad * 1000 // audio.RATE, (pad + len(speech)) * 1000 // audio.RATE
        inside = labels[first_ms:end_ms].mean()
        outside = np.concatenate([labels[:first_ms], labels[end_ms:]]).mean()
        self.assertGreater(inside, outside + 0.5, f"events {events}")


class HotwordSmokeTest(unittest.TestCase):
    def test_phrase_scores_above_other_speech(self):
        with tempfile.TemporaryDirectory() as work:
            out = os.path.join(work, "hotword")
            run_training(out, os.path.join(work, "cache"), 5, "hotword")
            dumped = json.loads(subprocess.run([TOOL, "datafile", "dump",
                                                os.path.join(out, "hotword.data")], check=True,
                                               stdout=subprocess.PIPE).stdout)
            self.assertEqual(dumped["struct"], "MicroHotwordDataFile")
            self.assertEqual(dumped["model_name"], "sonmira-hotword-seed5")
            # With a threshold of 0 every step reports its score: the best score
            # of each held-out clip the run checked (phrases first, then as many
            # clips of other speech).
            with open(os.path.join(out, "hotword.json")) as f:
                doc = json.load(f)
            doc.pop("model_name")
            doc["value"]["config"]["hotword_config"]["hotwords"][0]["threshold"] = 0.0
            every_step = os.path.join(work, "every_step.json")
            with open(every_step, "w") as f:
                json.dump(doc, f)
            clips = sorted(glob.glob(os.path.join(out, "work", "wav", "check_*.wav")))
            best = []
            for clip in clips:
                text = subprocess.run([TOOL, "hotword", clip, "--data", every_step, "--json"],
                                      check=True, stdout=subprocess.PIPE).stdout.decode()
                scores = [json.loads(l)["score"] for l in text.splitlines() if l.startswith("{")]
                best.append(max(scores, default=0.0))
        half = len(best) // 2
        self.assertGreater(half, 0)
        self.assertGreater(np.mean(best[:half]), np.mean(best[half:]), f"best scores {best}")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    args, rest = parser.parse_known_args()
    TOOL = os.path.abspath(args.tool)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
