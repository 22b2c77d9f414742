"""One caller's cost per answer: this build against another build of the kit
(an earlier commit built in a worktree of its own, say).

Each build answers in a process of its own (a worker that imports the kit from
that build's folder through PYTHONPATH), from its own copy of one archive of
generated English question and answer pairs (benchmarks/bench_answering.py
makes them). The workers take turns, round after round (A B, B A, A B, ...: the
order swaps every round, so that neither always runs first); a round asks the
next `--chunk` prompts of one kind with `inference(stream=False)` and times
each answer, and both builds ask the same prompts in a round, with the random
module seeded alike. A build's figure for a round is the median time of its
answers; printed are the median over rounds of each build's figure and of the
round's ratio (this build / the other), with the ratio's quartiles. Short
rounds in turns keep the two builds' figures of a round close in time on a
busy machine, and both workers run on one processor (--cpu), so that neither
gains from a quieter one.

Kinds of prompt: stored questions, stored questions with one word replaced and
prompts of words the model never saw, each with force_result (the default:
a prompt that one try does not answer is tried at falling precisions, one word
changed is answered by trimmed keys, a prompt that matches nothing by the
random pick of a sample file at precision 0, a forced answer) and without it
(one try). The last column gives the most answers of one round in which the
two builds differ: random picks differ between builds whose pick draws
differently.

    python -P benchmarks/bench_single_caller.py --other /path/to/other/build [--build .]
                                                [--pairs 2000] [--queries 100] [--chunk 5] [--rounds 101]
                                                [--clock cpu|wall] [--cpu N]

A build folder is a working tree built with tools/devbuild (it holds the
`vorlan` package with its extension modules), or any folder from which
`import vorlan` finds a kit. Work directories go to /dev/shm when it exists;
pass --temp to choose another place.
"""

import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bench_answering import generated_pairs, prompt_kinds  # noqa: E402

# The worker's CPU time leaves out the time other processes of a busy machine
# take from it; for one thread answering from files in memory, it is the
# answer's time on an idle machine. "wall" times with perf_counter.
CLOCKS = {"cpu": time.process_time, "wall": time.perf_counter}

KINDS = ("stored question", "one word changed", "matches nothing")
# (kind, force_result): with force_result (the default), a prompt that one try
# does not answer is tried again at falling precisions: one word changed is
# answered by trimmed keys, a prompt that matches nothing by a random draw of
# a sample file at precision 0 (a forced answer). Without it, one try each.
SERIES = [(kind, True) for kind in KINDS] + [(kind, False) for kind in KINDS]


def kinds_of_prompt(pairs, queries):
    kinds = prompt_kinds(pairs, queries)
    return {kind: [prompt for prompt, _ in kinds[kind]] for kind in KINDS}


def series_name(kind, force):
    return f"{kind}, force_result={force}"


# ------------------------------------------------------------------ worker
def worker(archive, prompts_path, clock_name, cpu):
    """Loads `archive` with the kit on sys.path and answers rounds asked on
    standard input, one JSON line each: {"kind": ...}. Replies with the
    median time per answer and a digest of the answers."""
    from vorlan._tensors import VorlanTensors

    with open(prompts_path) as handle:
        kinds = json.load(handle)
    clock = CLOCKS[clock_name]
    if int(cpu) >= 0:
        os.sched_setaffinity(0, {int(cpu)})
    model = VorlanTensors()
    assert model.loadModel(model_path=archive, progress=False), "loading failed"
    # A folder changed within the last two seconds is listed again at every
    # question; a model's folder on disk is older than that.
    time.sleep(2.5)
    print(json.dumps({"ready": True}), flush=True)
    for line in sys.stdin:
        asked = json.loads(line)
        if asked.get("quit"):
            break
        prompts = kinds[asked["kind"]]
        start, count = asked["start"], asked["count"]
        random.seed(start)
        timings, answers = [], []
        force = asked["force_result"]
        for index in range(start, start + count):
            prompt = prompts[index % len(prompts)]
            started = clock()
            result = model.inference(
                messages=[{"role": "user", "content": prompt}], stream=False, force_result=force
            )
            timings.append(clock() - started)
            answers.append(result["answer"])
        print(json.dumps({"median": statistics.median(timings), "answers": answers}), flush=True)
    model.close()


class Worker:
    def __init__(self, name, build, archive, prompts_path, clock, cpu):
        self.name = name
        # Extraction folders go to the work directory, removed with it.
        temporary = os.path.dirname(prompts_path)
        environment = dict(os.environ, PYTHONPATH=os.path.abspath(build), TMPDIR=temporary)
        self.process = subprocess.Popen(
            [sys.executable, "-P", os.path.abspath(__file__), "--worker", archive, prompts_path, clock, str(cpu)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            env=environment,
        )
        self.reply()

    def reply(self):
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError(f"the worker of {self.name} ended early")
        return json.loads(line)

    def ask(self, kind, force, start, count):
        asked = {"kind": kind, "force_result": force, "start": start, "count": count}
        self.process.stdin.write(json.dumps(asked) + "\n")
        self.process.stdin.flush()
        return self.reply()

    def stop(self):
        try:
            self.process.stdin.write(json.dumps({"quit": True}) + "\n")
            self.process.stdin.close()
        except BrokenPipeError:
            pass
        self.process.wait(timeout=60)


def train(build, pairs, folder, environment=None):
    """An archive of the pairs, trained and saved by the kit of `build`, in a
    process with `environment` (this one's, with its temporary folder, by
    default)."""
    dataset = os.path.join(folder, "pairs.json")
    with open(dataset, "w") as handle:
        json.dump([{"input": p, "output": a} for p, a in pairs], handle)
    archive = os.path.join(folder, "trained", "bench.vortensors")
    os.mkdir(os.path.dirname(archive))
    script = (
        "import sys\n"
        "from vorlan._tensors import VorlanTensors\n"
        "trainer = VorlanTensors()\n"
        "assert trainer.fit(dataset_path=sys.argv[1], progress=False)\n"
        "assert trainer.saveModel(model_path=sys.argv[2], progress=False)\n"
        "trainer.close()\n"
    )
    if environment is None:
        environment = dict(os.environ, TMPDIR=tempfile.gettempdir())
    environment = dict(environment, PYTHONPATH=os.path.abspath(build))
    subprocess.run([sys.executable, "-P", "-c", script, dataset, archive], check=True, env=environment)
    return archive


def copy_apart(archive, folder, name):
    """A copy of the archive alone in a folder of its own, with a base name of
    its own (two loaded archives of one base name share an extraction folder)."""
    own = os.path.join(folder, name)
    os.mkdir(own)
    copy = os.path.join(own, name + ".vortensors")
    shutil.copyfile(archive, copy)
    return copy


def compare(options):
    pairs = generated_pairs(options.pairs)
    kinds = kinds_of_prompt(pairs, options.queries)
    builds = {"this build": options.build, "other build": options.other}
    results = {series: {name: [] for name in builds} for series in SERIES}
    differing = {series: 0 for series in SERIES}
    with tempfile.TemporaryDirectory() as folder:
        prompts_path = os.path.join(folder, "prompts.json")
        with open(prompts_path, "w") as handle:
            json.dump(kinds, handle)
        archive = train(options.build, pairs, folder)
        workers = {
            name: Worker(name, build, copy_apart(archive, folder, f"m{index}"), prompts_path, options.clock, options.cpu)
            for index, (name, build) in enumerate(builds.items())
        }
        try:
            names = list(workers)
            for series in SERIES:
                for number in range(options.rounds + 1):  # the first round warms up
                    order = names if number % 2 == 0 else names[::-1]
                    answers = {}
                    for name in order:
                        reply = workers[name].ask(*series, number * options.chunk, options.chunk)
                        answers[name] = reply["answers"]
                        if number > 0:
                            results[series][name].append(reply["median"])
                    if number > 0:
                        first, second = answers.values()
                        differing[series] = max(differing[series], sum(a != b for a, b in zip(first, second)))
        finally:
            for each in workers.values():
                each.stop()
    return results, differing


def report(results, differing, options):
    print(
        f"{options.pairs} pairs, {options.queries} prompts a kind, {options.rounds} rounds of {options.chunk} "
        f"prompts in turns on processor {options.cpu}, {options.clock} time; median time per answer (median over rounds), and this/other build round by round"
    )
    print("prompt kind | this build | other build | ratio median [quartiles] | answers that differ")
    for series in SERIES:
        mine, other = results[series]["this build"], results[series]["other build"]
        ratios = [a / b for a, b in zip(mine, other)]
        low, _, high = statistics.quantiles(ratios, n=4)
        print(
            f"{series_name(*series)} | {statistics.median(mine) * 1e3:.3f} ms | {statistics.median(other) * 1e3:.3f} ms | "
            f"{statistics.median(ratios):.3f}x [{low:.3f} .. {high:.3f}] | {differing[series]}"
        )


def main():
    if len(sys.argv) == 6 and sys.argv[1] == "--worker":
        worker(*sys.argv[2:])
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.dirname(HERE), help="this build's folder (default: this tree)")
    parser.add_argument("--other", required=True, help="the folder of the build to compare with")
    parser.add_argument("--pairs", type=int, default=2000)
    parser.add_argument("--queries", type=int, default=100)
    parser.add_argument("--chunk", type=int, default=5, help="prompts a round")
    parser.add_argument("--rounds", type=int, default=101)
    parser.add_argument("--clock", choices=sorted(CLOCKS), default="cpu")
    parser.add_argument(
        "--cpu", type=int, default=None, help="the one processor both workers run on (-1: any; default: the last)"
    )
    parser.add_argument("--temp", default="/dev/shm" if os.path.isdir("/dev/shm") else None)
    options = parser.parse_args()
    if options.cpu is None:
        options.cpu = max(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else -1
    if options.temp:
        tempfile.tempdir = options.temp
    results, differing = compare(options)
    report(results, differing, options)


if __name__ == "__main__":
    main()
