"""Times `fit` of a JSON dataset beside its parts and the machine's synced commits.

    python -P benchmarks/bench_training.py [--pairs N] [--repeat N]

(after the README's install, from the repository root; from a development
build, run tools/devbuild and put PYTHONPATH=$PWD in front)

One process, one synthetic dataset of N prompt/answer pairs (10,000 by
default). Beside `fit` itself:

- reading: the JSON stream plus the record mapping, every record, nothing stored;
- prompt chain: synonym shift and space collapsing of every prompt;
- the kit's storage writes alone: the storage calls of every sample (two
  dictionary writes, two key lookups, one sample write) on tokens prepared
  beforehand, in a fresh work directory; the synced commits they make are
  counted from the databases;
- fit with its storage calls replaced by ones that do nothing: fit's own glue;
- the machine's synced-commit rate: small LMDB write transactions, one put
  each, committed with sync, on one kept-open environment in the same
  temporary directory; at that rate, the commits the storage writes make
  would take the time printed beside it.

Every measurement runs in turns with the others, after a warm-up round, the
same number of times (benchmarks/timing.py); times are medians with the
lowest and highest run. The aim is `fit` within 2x of (the kit's storage writes
alone + prompt chain).
"""

import argparse
import itertools
import json
import os
import random
import shutil
import sys
import tempfile

import lmdb

from vorlan._tensors import VorlanTensors

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import interleaved  # noqa: E402

P = "_VorlanTensors"
WORDS = (
    "sky sea river mountain colour blue green red light dark morning evening city village road bridge "
    "train station ticket price market bread water coffee book letter school teacher garden flower tree "
    "winter summer rain snow wind cloud north south east west small large quick slow open closed"
).split()
COMMITS = 200  # synced commits per run of the rate measurement


def dataset(pairs, folder):
    rng = random.Random(7)
    records = []
    for index in range(pairs):
        prompt = " ".join(rng.choices(WORDS, k=rng.randint(4, 9))) + f" number {index % 997}"
        answer = " ".join(rng.choices(WORDS, k=rng.randint(3, 12)))
        records.append({"input": prompt.capitalize() + "?", "output": answer.capitalize() + "."})
    path = os.path.join(folder, "pairs.json")
    with open(path, "w", encoding="utf-8") as file:
        json.dump(records, file)
    return path, records


def commits_made(root):
    """Synced commits that wrote to the databases below `root` (each data
    file's last transaction id)."""
    total = 0
    for directory, _, files in os.walk(root):
        for name in files:
            if name.endswith("-lock") or name.endswith(".json"):
                continue
            env = lmdb.open(os.path.join(directory, name), readonly=True, lock=False, subdir=False)
            total += env.info()["last_txnid"]
            env.close()
    return total


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pairs", type=int, default=10_000)
    parser.add_argument("--repeat", type=int, default=3)
    options = parser.parse_args()

    root = tempfile.mkdtemp(prefix="bench-training-")
    tempfile.tempdir = root  # work directories of the models below go here too
    numbers = itertools.count()
    try:
        path, records = dataset(options.pairs, root)
        n = len(records)
        print(f"Python {sys.version.split()[0]}; {n} pairs, {os.path.getsize(path) / 1e6:.2f} MB of JSON; "
              f"median [low .. high] of {options.repeat} runs in turns")

        model = VorlanTensors()
        method = lambda name: getattr(model, P + name)  # noqa: E731

        def read():
            count = 0
            for item in method("__stream_json_records")(dataset_path=path, progress=False):
                record = method("__get_input_output")(json_dictionary=item)
                count += bool(record["input"] and record["output"])
            return count

        shift, spaces = method("__k_v_shift"), method("___normalize_spaces")
        prompts = [spaces(text=shift(query=r["input"])).split() for r in records]
        answers = [r["output"].split(" ") for r in records]
        save_key_value, value_to_key, save_tensor = (
            method("__save_key_value"), method("__value_to_key"), method("__save_tensor"))

        def fresh_directory():
            directory = os.path.join(root, f"store-{next(numbers)}")
            os.mkdir(directory)
            return directory

        def store(directory):
            inputs, outputs = os.path.join(directory, "inputs"), os.path.join(directory, "outputs")
            for prompt, answer in zip(prompts, answers):
                save_key_value(tokens=prompt, save_path=inputs)
                save_key_value(tokens=answer, save_path=outputs)
                sample = [value_to_key(tokens=prompt, save_path=inputs), value_to_key(tokens=answer, save_path=outputs)]
                save_tensor(embeddings_vectors=sample, save_path=directory)
            return directory

        def fit(trained):
            result = trained.fit(path, progress=False)
            trained.close()
            return result

        def stubbed_model():
            """A model whose storage calls do nothing (instance attributes win over the class's methods)."""
            bare = VorlanTensors()
            setattr(bare, P + "__save_key_value", lambda tokens=(), save_path="": True)
            setattr(bare, P + "__value_to_key", lambda tokens=(), save_path="": [1] * len(tokens))
            setattr(bare, P + "__save_tensor", lambda embeddings_vectors=(), save_path="": True)
            return bare

        def commit_environment():
            return lmdb.open(os.path.join(root, f"commits-{next(numbers)}.mdb"), map_size=1 << 26, subdir=False)

        def synced_commits(env):
            for number in range(COMMITS):
                with env.begin(write=True) as txn:
                    txn.put(b"k%d" % number, b"1")
            env.close()

        timings = interleaved({
            "fit": (VorlanTensors, fit),
            "reading": read,
            "prompt chain": lambda: [spaces(text=shift(query=r["input"])).split() for r in records],
            "storage": (fresh_directory, store),
            "stubbed": (stubbed_model, fit),
            "commits": (commit_environment, synced_commits),
        }, repeat=options.repeat)
        assert timings["fit"].result is True and timings["stubbed"].result is True
        assert timings["reading"].result == n
        commits = commits_made(timings["storage"].result)
        model.close()

        fitting = timings["fit"].median
        commit_rate = timings["commits"].rates(COMMITS)

        def line(name, key):
            timing = timings[key]
            print(f"{name:<36} {timing.describe(' s', scale=1):<30} {timing.rate(n):10.0f} records/s "
                  f"{100 * timing.median / fitting:6.1f} % of fit")

        def remainder(name, seconds):  # a difference of medians: noise can make it negative
            print(f"{name:<36} {f'{seconds:.3f} s':<30} {'':>20} {100 * seconds / fitting:6.1f} % of fit")

        print()
        line("fit", "fit")
        line("  reading", "reading")
        line("  prompt chain", "prompt chain")
        line("  the kit's storage writes alone", "storage")
        remainder("  rest", fitting - sum(timings[key].median for key in ("reading", "prompt chain", "storage")))
        line("fit, storage calls doing nothing", "stubbed")
        remainder("  of it fit's own glue", timings["stubbed"].median - timings["reading"].median
                  - timings["prompt chain"].median)
        print(f"\nthe machine's synced commits: {commit_rate.describe(' commits/s', digits=0)} "
              f"({COMMITS} single-put LMDB write transactions a run, sync on)")
        print(f"the storage writes make {commits} synced commits ({commits / n:.2f} per pair): "
              f"{commits / commit_rate.median:.3f} s at that rate, "
              f"{100 * commits / commit_rate.median / timings['storage'].median:.0f} % of the storage writes' time")
        storage_and_chain = timings["storage"].median + timings["prompt chain"].median
        print(f"fit / (the kit's storage writes alone + prompt chain) = {fitting / storage_and_chain:.2f}  (aim: <= 2)")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
