"""Storage benchmark: fills the token dictionaries and sample files of a
tensors model with synthetic prompt/answer pairs through the private storage
methods, as training stores one record, and sets the rate beside the floor
that the synced commits alone impose on this machine.

Per pair: __save_key_value of the prompt tokens (inputs) and of the answer
tokens (outputs), __value_to_key of both, __save_tensor of the key lists.
The synced commits are counted from the databases themselves (each data
file's last transaction id counts the commits that wrote to it). The floor is
the time of one synced single-put LMDB commit times the commits made; a
commit is timed on one kept-open environment, and with the environment
opened and closed around it, as the storage methods must (nothing is kept
open between calls). The fill and the two commit measurements run in turns,
after a warm-up round, the same number of times (benchmarks/timing.py), so
that they meet the same disk conditions; figures are medians with the lowest
and highest run.

    python -P benchmarks/bench_storage.py [--pairs 10000] [--repeat 3] [--dir DIR]

(after the README's install, from the repository root; from a development
build, run tools/devbuild and put PYTHONPATH=$PWD in front)
"""

import argparse
import itertools
import os
import random
import shutil
import sys
import tempfile
import time

import lmdb

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import interleaved, ratio, spread  # noqa: E402

P = "_VorlanTensors"


def synthetic_pairs(count, seed):
    rng = random.Random(seed)
    syllables = ["ka", "lo", "mi", "ne", "su", "ta", "ri", "po", "ve", "zu", "do", "fa"]
    vocabulary = sorted({"".join(rng.choice(syllables) for _ in range(rng.randint(2, 4))) for _ in range(6000)})
    pairs = []
    for _ in range(count):
        prompt = " ".join(rng.choice(vocabulary) for _ in range(rng.randint(3, 9)))
        answer = " ".join(rng.choice(vocabulary) for _ in range(rng.randint(4, 12)))
        pairs.append((prompt, answer))
    return pairs


COMMITS = 200  # synced commits per run of each commit measurement


def kept_commits(env):
    """COMMITS synced single-put commits on one kept-open environment."""
    for number in range(COMMITS):
        with env.begin(write=True) as txn:
            txn.put(b"k%d" % number, b"1")
    env.close()


def reopened_commits(path):
    """COMMITS synced single-put commits, the environment opened and closed around each."""
    for number in range(COMMITS):
        env = lmdb.open(path, map_size=1 << 30, subdir=False, lock=True)
        with env.begin(write=True) as txn:
            txn.put(b"k%d" % number, b"1")
        env.close()


def commits_made(root):
    total = 0
    for directory, _, files in os.walk(root):
        for name in files:
            if name.endswith("-lock"):
                continue
            env = lmdb.open(os.path.join(directory, name), readonly=True, lock=False, subdir=False)
            total += env.info()["last_txnid"]
            env.close()
    return total


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pairs", type=int, default=10000)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--dir", default=None, help="directory on the disk to measure (default: system temp)")
    options = parser.parse_args()

    from vorlan._tensors import VorlanTensors

    model = VorlanTensors(show_errors=True)
    save_key_value = getattr(model, P + "__save_key_value")
    value_to_key = getattr(model, P + "__value_to_key")
    save_tensor = getattr(model, P + "__save_tensor")

    root = tempfile.mkdtemp(prefix="bench-storage-", dir=options.dir)
    numbers = itertools.count()
    try:
        pairs = synthetic_pairs(options.pairs, options.seed)
        spent = {"__save_key_value": [], "__value_to_key": [], "__save_tensor": []}

        def fresh(name):
            return lambda: os.path.join(root, f"{name}-{next(numbers)}")

        def fresh_directory():
            directory = fresh("fill")()
            os.mkdir(directory)
            return directory

        def fill(directory):
            inputs, outputs = os.path.join(directory, "inputs"), os.path.join(directory, "outputs")
            clock = time.perf_counter
            sums = dict.fromkeys(spent, 0.0)
            for prompt, answer in pairs:
                prompt_tokens, answer_tokens = prompt.split(), answer.split(" ")
                t0 = clock()
                ok = save_key_value(prompt_tokens, inputs) and save_key_value(answer_tokens, outputs)
                t1 = clock()
                prompt_keys = value_to_key(prompt_tokens, inputs)
                answer_keys = value_to_key(answer_tokens, outputs)
                t2 = clock()
                ok = save_tensor(embeddings_vectors=[prompt_keys, answer_keys], save_path=directory) and ok
                t3 = clock()
                sums["__save_key_value"] += t1 - t0
                sums["__value_to_key"] += t2 - t1
                sums["__save_tensor"] += t3 - t2
                if not ok:
                    sys.exit("a storage call failed")
            for name, seconds in sums.items():
                spent[name].append(seconds)
            return directory

        def kept_environment():
            return lmdb.open(fresh("kept")() + ".mdb", map_size=1 << 30, subdir=False, lock=True)

        timings = interleaved({
            "fill": (fresh_directory, fill),
            "kept": (kept_environment, kept_commits),
            "reopened": (lambda: fresh("reopened")() + ".mdb", reopened_commits),
        }, repeat=options.repeat)
        directory = timings["fill"].result
        commits = commits_made(directory)
        samples = sum(1 for name in os.listdir(directory) if name.endswith(".tensor"))
        fill, kept, reopened = timings["fill"], timings["kept"], timings["reopened"]
        count = len(pairs)
        # The floor of each run: the commits the fill made, at that run's commit time.
        floor = spread(commits * seconds / COMMITS for seconds in kept.values)
        floor_reopened = spread(commits * seconds / COMMITS for seconds in reopened.values)

        print(f"pairs                      {count}  (median [low .. high] of {options.repeat} runs in turns)")
        print(f"pairs per second           {fill.rates(count).describe(digits=1)}")
        print(f"synced commits made        {commits}  ({commits / count:.2f} per pair, {samples} sample files)")
        print(f"LMDB synced commits/s      {kept.rates(COMMITS).describe(digits=1)}  "
              f"({COMMITS} single-put commits a run, environment kept open)")
        print(f"floor pairs per second     {spread(count / seconds for seconds in floor.values).describe(digits=1)}"
              f"  (the commits alone)")
        print(f"storage time / floor       {ratio(fill, floor).describe('x', digits=2)}")
        print(f"reopened commits/s         {reopened.rates(COMMITS).describe(digits=1)}  (open, put, commit, close)")
        print(f"storage time / reopened    {ratio(fill, floor_reopened).describe('x', digits=2)}")
        for name, seconds in spent.items():
            per_pair = spread(value / count * 1e6 for value in seconds[-options.repeat:])
            print(f"  {name:<22} {per_pair.describe(' us per pair', digits=1)}")
    finally:
        shutil.rmtree(root, ignore_errors=True)

if __name__ == "__main__":
    main()
