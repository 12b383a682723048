#!/usr/bin/python3
"""Train, export and evaluate Sonmira models offline: ./run train endpointer|hotword.

Runs with Debian's interpreter and packages (python3-torch, python3-numpy,
python3-scipy, python3-soundfile, python3-matplotlib) and the speech
synthesisers ./run setup installs. The library's command-line tool computes
the features, compiles and verifies the data files and runs the evaluation.
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


def available_cores():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def parse(argv):
    top = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    p = argparse.ArgumentParser(prog="./run train", description=__doc__.split("\n\n")[0])
    p.add_argument("model", choices=["endpointer", "hotword"])
    p.add_argument("--phrase", default="hey sonmira", help="the hotword phrase (hotword only)")
    p.add_argument("--out", help="output folder (default build/train/MODEL)")
    p.add_argument("--seed", type=int, default=1, help="seed of every random choice (default 1)")
    p.add_argument("--model-name", help="name written into the data file's model id")
    p.add_argument("--jobs", type=int, default=min(2, available_cores()),
                   help="processes and training threads (default: 2 or fewer cores); "
                        "the same seed and jobs give the same model bytes")
    p.add_argument("--tool", default=os.path.join(top, "build", "sonmira"),
                   help="the sonmira command-line tool (default build/sonmira)")
    p.add_argument("--cache", help="cache of synthesised speech and noise (default OUT/cache)")
    p.add_argument("--smoke", action="store_true",
                   help="a tiny run of a few steps (for the test), not a useful model")
    args = p.parse_args(argv)
    if args.out is None:
        args.out = os.path.join(top, "build", "train", args.model)
    args.out = os.path.abspath(args.out)
    if args.cache is None:
        args.cache = os.path.join(args.out, "cache")
    if args.model_name is None:
        args.model_name = f"sonmira-{args.model}-seed{args.seed}"
    return args


def main(argv):
    args = parse(argv)
    # BLAS threads follow --jobs, so that the thread count (and with it the
    # order of floating-point sums) does not depend on the machine's cores.
    # Set before numpy and torch are first imported.
    os.environ.setdefault("OPENBLAS_NUM_THREADS", str(args.jobs))
    from sonmira_train import library, synth
    from sonmira_train.progress import step
    os.makedirs(args.out, exist_ok=True)
    tool = library.Tool(args.tool, args.jobs)
    engines = synth.available_engines()
    step(f"{args.model}: seed {args.seed}, {args.jobs} jobs, synthesisers {', '.join(engines)}, "
         f"output {args.out}")
    started = time.monotonic()
    if args.model == "endpointer":
        from sonmira_train import endpointer
        source, _ = endpointer.run(args, tool, engines)
    else:
        from sonmira_train import hotword
        source, _ = hotword.run(args, tool, engines)
    data = source[: -len(".json")] + ".data"
    made = f"{source} and {data}" if os.path.exists(data) else f"{source} (not compiled)"
    step(f"done in {time.monotonic() - started:.0f} s: {made}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
