"""Times `fit` of a JSON dataset against the storage it cannot avoid.

Run from the repository root after a development build:

    PYTHONPATH=$PWD python3 benchmarks/bench_training.py [--pairs N]

One process, one synthetic dataset of N prompt/answer pairs (10,000 by
default), three measurements besides `fit` itself:

- reading: the JSON stream plus the record mapping, every record, nothing stored;
- prompt chain: synonym shift and space collapsing of every prompt;
- storage floor: the storage calls of every sample (two dictionary writes, two
  key lookups, one sample write) on tokens prepared beforehand, in a fresh
  work directory.

The aim is `fit` within 2x of (storage floor + prompt chain).
"""

import argparse
import json
import os
import random
import shutil
import sys
import tempfile
import time

from vorlan._tensors import VorlanTensors

P = "_VorlanTensors"
WORDS = (
    "sky sea river mountain colour blue green red light dark morning evening city village road bridge "
    "train station ticket price market bread water coffee book letter school teacher garden flower tree "
    "winter summer rain snow wind cloud north south east west small large quick slow open closed"
).split()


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


def timed(function):
    start = time.perf_counter()
    result = function()
    return time.perf_counter() - start, result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pairs", type=int, default=10_000)
    options = parser.parse_args()

    root = tempfile.mkdtemp(prefix="bench-training-")
    tempfile.tempdir = root  # work directories of the models below go here too
    try:
        path, records = dataset(options.pairs, root)
        n = len(records)
        print(f"Python {sys.version.split()[0]}; {n} pairs, {os.path.getsize(path) / 1e6:.2f} MB of JSON")

        model = VorlanTensors()
        method = lambda name: getattr(model, P + name)

        def read():
            count = 0
            for item in method("__stream_json_records")(dataset_path=path, progress=False):
                record = method("__get_input_output")(json_dictionary=item)
                count += bool(record["input"] and record["output"])
            return count

        reading, count = min(timed(read) for _ in range(2))
        assert count == n

        shift, spaces = method("__k_v_shift"), method("___normalize_spaces")
        chain, prompts = min((timed(lambda: [spaces(text=shift(query=r["input"])).split() for r in records])
                              for _ in range(2)), key=lambda pair: pair[0])
        answers = [r["output"].split(" ") for r in records]

        floor_directory = os.path.join(root, "floor")
        inputs, outputs = os.path.join(floor_directory, "inputs"), os.path.join(floor_directory, "outputs")
        save_key_value, value_to_key, save_tensor = (
            method("__save_key_value"), method("__value_to_key"), method("__save_tensor"))

        def store():
            for prompt, answer in zip(prompts, answers):
                save_key_value(tokens=prompt, save_path=inputs)
                save_key_value(tokens=answer, save_path=outputs)
                sample = [value_to_key(tokens=prompt, save_path=inputs), value_to_key(tokens=answer, save_path=outputs)]
                save_tensor(embeddings_vectors=sample, save_path=floor_directory)

        floor, _ = timed(store)

        trained = VorlanTensors()
        fitting, result = timed(lambda: trained.fit(path, progress=False))
        assert result is True
        trained.close()

        # fit once more with storage calls that do nothing: what fit costs by itself
        stubs = {
            "__save_key_value": lambda self, tokens=(), save_path="": True,
            "__value_to_key": lambda self, tokens=(), save_path="": [1] * len(tokens),
            "__save_tensor": lambda self, embeddings_vectors=(), save_path="": True,
        }
        kept = {name: getattr(VorlanTensors, P + name) for name in stubs}
        for name, stub in stubs.items():
            setattr(VorlanTensors, P + name, stub)
        try:
            bare = VorlanTensors()
            without_storage, result = timed(lambda: bare.fit(path, progress=False))
            bare.close()
        finally:
            for name, method_kept in kept.items():
                setattr(VorlanTensors, P + name, method_kept)
        model.close()

        def line(name, seconds):
            print(f"{name:<22} {seconds:8.3f} s {n / seconds:10.0f} records/s {100 * seconds / fitting:6.1f} % of fit")

        def remainder(name, seconds):  # a difference of separate runs: noise can make it negative
            print(f"{name:<22} {seconds:8.3f} s {'':>21} {100 * seconds / fitting:6.1f} % of fit")

        print()
        line("fit", fitting)
        line("  reading", reading)
        line("  prompt chain", chain)
        line("  storage floor", floor)
        remainder("  rest", fitting - reading - chain - floor)
        line("fit, storage stubbed", without_storage)
        remainder("  of it fit's own glue", without_storage - reading - chain)
        print(f"\nfit / (storage floor + prompt chain) = {fitting / (floor + chain):.2f}  (aim: <= 2)")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
