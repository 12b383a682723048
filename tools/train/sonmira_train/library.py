"""The library as the training path uses it: through build/sonmira.

Features come from `sonmira features --data` (the frontend of the data file
being trained, exactly as the engine computes it), data files from `sonmira
datafile compile` (which verifies them as the library loads them), and
evaluation from `sonmira endpoint` and `sonmira hotword`: the training code
never computes a feature or a decision itself.
"""
import json
import os
import subprocess
import tempfile
from concurrent.futures import ThreadPoolExecutor

import numpy as np


class ToolError(RuntimeError):
    pass


class Tool:
    def __init__(self, path, jobs):
        if not os.access(path, os.X_OK):
            raise SystemExit(f"train: {path} is missing; build it with ./run build")
        self.path = path
        self.jobs = max(1, jobs)

    def run(self, *args):
        result = subprocess.run([self.path, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if result.returncode != 0:
            raise ToolError(f"sonmira {' '.join(args)}: "
                            f"{(result.stderr or result.stdout).decode(errors='replace').strip()}")
        return result.stdout.decode()

    def compile(self, source_json, output):
        self.run("datafile", "compile", source_json, "-o", output)

    def features(self, wav, data):
        """(frames, channels) int16 feature rows of a WAV file."""
        with tempfile.TemporaryDirectory() as work:
            out = os.path.join(work, "f.npy")
            self.run("features", wav, "--data", data, "-o", out)
            return np.load(out)

    def map(self, function, items, progress=None):
        """function(item) for every item, in order, on `jobs` threads (each call
        runs the tool in its own process)."""
        results = [None] * len(items)
        with ThreadPoolExecutor(self.jobs) as pool:
            futures = {pool.submit(function, item): i for i, item in enumerate(items)}
            for done, future in enumerate(futures):
                results[futures[future]] = future.result()
                if progress:
                    progress.update(done + 1)
        return results

    def endpoint(self, wav, data):
        """The endpointer's events over a WAV file: a list of (event, time_ms,
        reported_after_ms) with event 1 for an onset and 0 for an offset."""
        text = self.run("endpoint", wav, "--data", data, "--json")
        events = []
        for line in text.splitlines():
            if line.startswith("{"):
                e = json.loads(line)
                events.append((1 if e["event"] == "onset" else 0, int(e["time_ms"]),
                               int(e["reported_after_ms"])))
        return events

    def has_command(self, name):
        result = subprocess.run([self.path, name, "--help"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        return result.returncode == 0

    def hotword(self, wav, data):
        """Detections of the hotword recognizer over a WAV file, from `sonmira
        hotword --json` (one JSON object per line and detection; the recognizer
        reports every step whose score is above the threshold)."""
        text = self.run("hotword", wav, "--data", data, "--json")
        return [json.loads(line) for line in text.splitlines() if line.startswith("{")]


def hotword_events(detections, gap_s=0.5):
    """Detections grouped into events: steps that fire within gap_s of the
    previous firing step belong to the same spoken phrase."""
    events = []
    for d in detections:
        if events and d["end_s"] - events[-1]["end_s"] <= gap_s:
            events[-1] = dict(d, score=max(d["score"], events[-1]["score"]))
        else:
            events.append(d)
    return events


def segments_from_events(events, end_ms):
    """[(onset_ms, offset_ms)] speech segments; an unfinished one ends at end_ms."""
    segments = []
    start = None
    for event, time_ms, _ in events:
        if event == 1 and start is None:
            start = time_ms
        elif event == 0 and start is not None:
            segments.append((start, time_ms))
            start = None
    if start is not None:
        segments.append((start, end_ms))
    return segments
