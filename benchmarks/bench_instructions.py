"""One caller's instructions per answer of a tensors model, counted by
valgrind's callgrind, for one or more builds of the kit; the first build is
the one the others are compared with.

    python -P benchmarks/bench_instructions.py BUILD [BUILD ...]
                                               [--pairs 2000] [--answers 100] [--warmup 3]
                                               [--draws 5] [--repeats 2] [--jobs N] [--temp DIR]

for instance, an earlier commit built in a worktree of its own, then this
tree (from its root, built with tools/devbuild):

    python -P benchmarks/bench_instructions.py /path/to/earlier/worktree .

A build folder is a working tree built with tools/devbuild (it holds the
`vorlan` package with its extension modules), or any folder from which
`import vorlan` finds a kit: each worker runs with PYTHONPATH=BUILD. Needs
valgrind on the PATH; no build of the tree that holds this script.

One archive of generated English question and answer pairs is trained by the
first build, outside valgrind (put the oldest build first: newer builds then
read an archive of an older one); every build answers from a copy of its own,
in worker processes run under callgrind, up to --jobs of them at once (an
instruction count does not depend on how busy the machine is). The pairs and
the prompts are benchmarks/bench_answering.py's, seeded alike (the prompts of
bench_single_caller.py at its defaults). Four kinds of answer, with
`inference(stream=False)`, `--answers` of each, a prompt each:

- a stored question (force_result on, the default; one try answers it);
- a stored question with one word replaced, force_result on: answered by
  trimmed keys at a falling precision;
- a prompt of words the model never saw, force_result=False: one try;
- the same prompts with force_result on: every precision tried, then the
  random pick of a sample file (a forced answer). These are asked once for
  each of `--draws` seeds, and the figure is their mean: the drawn file is
  read and scored, so the figure depends a little on which files are drawn
  (the figure of each seed is printed under the table).

How only the answers are counted: callgrind's client requests cannot be
reached from Python, so the worker starts with collection off
(--collect-atstart=no) and runs each measured batch of answers inside a ctypes
callback. CPython's ctypes enters every Python callback through one C
function, _CallPythonObject: --toggle-collect on it collects exactly what runs
within the callback, and --dump-after on it writes one profile per batch.
Start-up, imports, loading the archive and the warm-up answers are never
counted, and each batch is counted once (counting runs of N and 2N answers
and taking the difference would ask three times as many answers and add the
two runs' differences in start-up). The cost of the callback itself (a few
thousand instructions, counted by an empty batch) is taken off each batch
before the division by the number of answers.

Before the batches of a kind, the worker answers `--warmup` prompts of that
kind that are not among the measured ones (a prompt asked again may find what
its first asking left); before each batch it seeds the random module alike in
every build and collects garbage, and every worker runs with
PYTHONHASHSEED=0. A build then counts nearly the same figure at every run
(within about 0.2 %: addresses, folder names and the clock still differ).
Each build runs --repeats times (2 by default); the table gives the mean of
its runs with their spread, (largest - smallest) / smallest, and the ratio to
the first build.

The answers must be the same in every build: the table's last column counts
the measured answers of each build that differ from the first build's, and a
warning is printed when any do (then the counts are of different work: two
builds that draw a random sample file differently answer differently when
forced, for one). A build whose runs answer differently is warned about too.

Callgrind runs about 50 times slower than the processor: with the defaults,
two builds (two runs each) take about two minutes. The archive, the copies,
the extraction folders (TMPDIR of the workers) and callgrind's profiles go to
one temporary folder, under /dev/shm when it exists (--temp chooses another
place), removed at the end.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench_answering import generated_pairs, prompt_kinds  # noqa: E402
from bench_single_caller import train  # noqa: E402

# (name, kind of prompt, force_result, answered by a random pick)
SERIES = [
    ("stored question", "stored question", True, False),
    ("one word changed, forced", "one word changed", True, False),
    ("matches nothing, one try", "matches nothing", False, False),
    ("matches nothing, forced", "matches nothing", True, True),
]
# CPython's ctypes enters every Python callback through this function; what
# runs inside it is collected, and each return from it dumps a profile.
MARKER = "_CallPythonObject"
# Empty batches counted before the measured ones: the first may pay for
# once-only work of the callback machinery, the last gives its own cost.
EMPTY_BATCHES = 2


# ------------------------------------------------------------------ worker
def worker(archive, prompts_path, answers, warmup, draws, result_path):
    """Runs under callgrind: loads `archive` with the kit found on sys.path,
    then answers the batches of SERIES, each inside one counted callback, and
    writes the answers to `result_path`."""
    import ctypes
    import gc
    import random

    import vorlan
    from vorlan._tensors import VorlanTensors

    answers, warmup = int(answers), int(warmup)
    with open(prompts_path) as handle:
        kinds = json.load(handle)
    model = VorlanTensors()
    assert model.loadModel(model_path=archive, progress=False), "loading failed"
    # A folder changed within the last two seconds is listed again at every
    # question; a model's folder on disk is older than that.
    time.sleep(2.5)

    pending = {}

    def run_pending():
        try:
            pending["body"]()
        except BaseException as error:  # ctypes would print and drop it
            pending["error"] = error

    callback = ctypes.CFUNCTYPE(None)(run_pending)

    def counted(body):
        pending.clear()
        pending["body"] = body
        callback()
        if "error" in pending:
            raise pending["error"]

    for _ in range(EMPTY_BATCHES):
        counted(lambda: None)

    results = {}
    for name, kind, force, picked in SERIES:
        prompts = kinds[kind]
        measured, spare = prompts[:answers], prompts[answers:]

        def ask(prompt, force=force):
            messages = [{"role": "user", "content": prompt}]
            return model.inference(messages=messages, stream=False, force_result=force)["answer"]

        random.seed(1)
        for prompt in spare[:warmup]:
            ask(prompt)
        results[name] = []
        # A batch for each seed: answers by a random pick read the drawn file.
        for seed in range(2, 2 + (int(draws) if picked else 1)):
            given = []

            def batch(measured=measured, given=given, ask=ask):
                for prompt in measured:
                    given.append(ask(prompt))

            random.seed(seed)
            gc.collect()
            counted(batch)
            results[name].append(given)
    model.close()
    with open(result_path, "w") as handle:
        json.dump({"answers": results, "vorlan": os.path.dirname(vorlan.__file__)}, handle)


# ------------------------------------------------------------------ driver
def totals(folder):
    """Instructions of each profile callgrind dumped in `folder`, in the order
    of the dumps (the final profile, written at exit, is left out)."""
    found = []
    for entry in os.listdir(folder):
        match = re.fullmatch(r"callgrind\.out\.(\d+)", entry)
        if not match:
            continue
        with open(os.path.join(folder, entry)) as handle:
            for line in handle:
                counted = re.match(r"(?:totals|summary):\s*(\d+)", line)
                if counted:
                    found.append((int(match.group(1)), int(counted.group(1))))
                    break
    return [count for _, count in sorted(found)]


def run_worker(build, archive, prompts_path, folder, options, environment):
    """Counts one build once: {series name: instructions per answer} and the
    answers."""
    os.mkdir(folder)
    extraction = os.path.join(folder, "tmp")
    os.mkdir(extraction)
    result_path = os.path.join(folder, "answers.json")
    command = [
        "valgrind",
        "--tool=callgrind",
        "--collect-atstart=no",
        f"--toggle-collect={MARKER}",
        f"--dump-after={MARKER}",
        f"--callgrind-out-file={os.path.join(folder, 'callgrind.out')}",
        sys.executable,
        "-P",
        os.path.abspath(__file__),
        "--worker",
        archive,
        prompts_path,
        str(options.answers),
        str(options.warmup),
        str(options.draws),
        result_path,
    ]
    environment = dict(environment, PYTHONPATH=os.path.abspath(build), TMPDIR=extraction)
    log = os.path.join(folder, "valgrind.log")
    with open(log, "w") as output:
        finished = subprocess.run(command, stdout=output, stderr=subprocess.STDOUT, env=environment)
    if finished.returncode != 0:
        with open(log) as handle:
            tail = handle.read()[-4000:]
        raise RuntimeError(f"the worker of {build} failed ({finished.returncode}):\n{tail}")
    counts = totals(folder)
    batches = [options.draws if picked else 1 for _, _, _, picked in SERIES]
    if len(counts) != EMPTY_BATCHES + sum(batches):
        raise RuntimeError(
            f"the worker of {build} dumped {len(counts)} profiles, not {EMPTY_BATCHES + sum(batches)}: "
            f"is {MARKER} among the symbols of this Python's ctypes?"
        )
    overhead = counts[EMPTY_BATCHES - 1]
    with open(result_path) as handle:
        result = json.load(handle)
    loaded_from = os.path.realpath(result["vorlan"])
    if os.path.commonpath([loaded_from, os.path.realpath(build)]) != os.path.realpath(build):
        raise RuntimeError(f"the worker of {build} imported vorlan from {loaded_from}")
    # {series name: [instructions per answer of each batch]}
    figures, position = {}, EMPTY_BATCHES
    for (name, _, _, _), count in zip(SERIES, batches):
        figures[name] = [(each - overhead) / options.answers for each in counts[position : position + count]]
        position += count
    return figures, result["answers"]


def warmed_prompts(pairs, answers, warmup):
    """{kind: measured prompts (bench_answering's, as bench_single_caller asks
    them) followed by `warmup` prompts of the same kind that are not among
    them (a prompt asked again may find what its first asking left)."""
    measured = prompt_kinds(pairs, answers)
    spare = prompt_kinds(pairs, min(len(pairs), answers + warmup), seed=4)
    kinds = {}
    for kind in {kind for _, kind, _, _ in SERIES}:
        prompts = [prompt for prompt, _ in measured[kind]]
        taken = set(prompts)
        others = [prompt for prompt, _ in spare[kind] if prompt not in taken]
        kinds[kind] = prompts + others[:warmup]
    return kinds


def measure(options):
    pairs = generated_pairs(options.pairs)
    kinds = warmed_prompts(pairs, options.answers, options.warmup)
    with tempfile.TemporaryDirectory(prefix="bench-instructions-", dir=options.temp) as folder:
        environment = dict(os.environ, TMPDIR=folder, PYTHONHASHSEED="0")
        prompts_path = os.path.join(folder, "prompts.json")
        with open(prompts_path, "w") as handle:
            json.dump(kinds, handle)
        archive = train(options.builds[0], pairs, folder, environment)
        os.mkdir(os.path.join(folder, "models"))
        os.mkdir(os.path.join(folder, "work"))
        jobs = []
        for index, build in enumerate(options.builds):
            for repeat in range(options.repeats):
                # Each copy alone in a folder of its own, with a base name of
                # its own (two loaded archives of one base name share an
                # extraction folder); profiles and extraction folders elsewhere.
                name = f"b{index}r{repeat}"
                own = os.path.join(folder, "models", name)
                os.mkdir(own)
                copy = os.path.join(own, name + ".vortensors")
                shutil.copyfile(archive, copy)
                jobs.append((index, build, copy, os.path.join(folder, "work", name)))
        started = time.perf_counter()
        with ThreadPoolExecutor(max_workers=options.jobs) as pool:
            futures = [
                (index, pool.submit(run_worker, build, copy, prompts_path, work, options, environment))
                for index, build, copy, work in jobs
            ]
            results = {index: [] for index in range(len(options.builds))}
            for index, future in futures:
                results[index].append(future.result())
        seconds = time.perf_counter() - started
    return results, seconds


def figure(count):
    return f"{count / 1e6:.3f}M" if count >= 1e6 else f"{count / 1e3:.1f}k"


def mean(values):
    return sum(values) / len(values)


def spread(values):
    """(largest - smallest) / smallest, in per cent."""
    return (max(values) - min(values)) / min(values) * 100


def report(results, seconds, options):
    print(
        f"{options.pairs} pairs; {options.answers} answers a kind after {options.warmup} warm-up answers "
        f"({options.draws} seeds for the random picks); {options.repeats} run(s) a build under callgrind "
        f"({seconds:.0f} s); instructions per answer, the mean of a build's runs (spread between runs)"
    )
    for index, build in enumerate(options.builds):
        print(f"  build {index}: {build}")
    header = ["kind of answer"]
    for index in range(len(options.builds)):
        header.append(f"build {index}")
        if index:
            header.append(f"{index}/0")
    if len(options.builds) > 1:
        header.append("answers differing from build 0")
    print(" | ".join(header))
    warnings, notes = [], []
    for name, _, _, picked in SERIES:
        row = [name]
        first = None
        differing = []
        for index in range(len(options.builds)):
            runs = results[index]
            # A run's figure: the mean of its batches (one a seed for picks).
            counts = [mean(figures[name]) for figures, _ in runs]
            cell = figure(mean(counts))
            if len(counts) > 1:
                cell += f" ({spread(counts):.3f}%)"
            row.append(cell)
            answers = [[answer for batch in given[name] for answer in batch] for _, given in runs]
            if index == 0:
                first = (mean(counts), answers[0])
            else:
                row.append(f"{mean(counts) / first[0]:.4f}")
                differ = sum(a != b for a, b in zip(answers[0], first[1]))
                differing.append(f"{differ} of {len(answers[0])}")
                if differ:
                    warnings.append(f"{name}: build {index} gives {differ} answers that differ from build 0's")
            for repeat, other in enumerate(answers[1:], 1):
                changed = sum(a != b for a, b in zip(other, answers[0]))
                if changed:
                    warnings.append(f"{name}: run {repeat} of build {index} gives {changed} answers unlike its run 0")
            if picked and options.draws > 1:
                seeds = [figure(each) for each in runs[0][0][name]]
                notes.append(
                    f"{name}, build {index}, run 0, a batch a seed: {', '.join(seeds)} "
                    f"(spread {spread(runs[0][0][name]):.2f}%)"
                )
        if len(options.builds) > 1:
            row.append(", ".join(differing))
        print(" | ".join(row))
    for note in notes:
        print(note)
    for warning in warnings:
        print(f"WARNING: {warning}: the counts are of different work")


def main():
    if len(sys.argv) == 8 and sys.argv[1] == "--worker":
        worker(*sys.argv[2:])
        return
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("builds", nargs="+", help="build folders; the first is the one the others are compared with")
    parser.add_argument("--pairs", type=int, default=2000, help="question and answer pairs of the archive")
    parser.add_argument("--answers", type=int, default=100, help="measured answers of each kind")
    parser.add_argument("--warmup", type=int, default=3, help="answers of each kind before the measured ones")
    parser.add_argument(
        "--draws", type=int, default=5, help="seeds, a batch each, for the answers by a random pick"
    )
    parser.add_argument("--repeats", type=int, default=2, help="runs of each build (the spread between them is shown)")
    parser.add_argument("--jobs", type=int, default=None, help="workers at once (default: the builds' runs, at most 3)")
    parser.add_argument("--temp", default="/dev/shm" if os.path.isdir("/dev/shm") else None)
    options = parser.parse_args()
    if min(options.answers, options.draws, options.repeats) < 1 or options.warmup < 0:
        parser.error("--answers, --draws and --repeats take 1 or more, --warmup 0 or more")
    if options.jobs is None:
        options.jobs = min(3, len(options.builds) * options.repeats)
    if shutil.which("valgrind") is None:
        sys.exit("valgrind is not on the PATH")
    results, seconds = measure(options)
    report(results, seconds, options)


if __name__ == "__main__":
    main()
