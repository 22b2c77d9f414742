"""Storage benchmark: fills the token dictionaries and sample files of a
tensors model with synthetic prompt/answer pairs through the private storage
methods, as training stores one record, and sets the rate beside the floor
that the synced commits alone impose on this machine.

Per pair: __save_key_value of the prompt tokens (inputs) and of the answer
tokens (outputs), __value_to_key of both, __save_tensor of the key lists.
The synced commits are counted from the databases themselves (each data
file's last transaction id counts the commits that wrote to it). The floor is
the time of one synced single-put LMDB commit, measured in bursts between
the pairs of the same run, times the commits made.

    PYTHONPATH=$PWD python benchmarks/bench_storage.py [--pairs 10000] [--dir DIR]
"""

import argparse
import os
import random
import shutil
import sys
import tempfile
import time

import lmdb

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


class Floor:
    """Synced single-put LMDB commits measured in bursts between the pairs, so
    that they meet the same disk conditions: on one kept-open environment (the
    floor), and with the environment opened and closed around each commit, as
    the storage methods must (nothing is kept open between calls)."""

    def __init__(self, directory):
        self.path = os.path.join(directory, "floor.mdb")
        self.env = lmdb.open(self.path, map_size=1 << 30, subdir=False, lock=True)
        self.kept = self.reopened = 0.0
        self.commits = 0
        self.burst(20)  # warm-up, not counted
        self.kept = self.reopened = 0.0
        self.commits = 0

    def burst(self, commits):
        start = time.perf_counter()
        for _ in range(commits):
            with self.env.begin(write=True) as txn:
                txn.put(b"k%d" % self.commits, b"1")
            self.commits += 1
        middle = time.perf_counter()
        for number in range(commits):
            env = lmdb.open(self.path + "-reopened", map_size=1 << 30, subdir=False, lock=True)
            with env.begin(write=True) as txn:
                txn.put(b"k%d" % (self.commits - commits + number), b"1")
            env.close()
        self.kept += middle - start
        self.reopened += time.perf_counter() - middle

    def close(self):
        self.env.close()
        for name in (self.path, self.path + "-lock", self.path + "-reopened", self.path + "-reopened-lock"):
            os.remove(name)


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
    parser.add_argument("--dir", default=None, help="directory on the disk to measure (default: system temp)")
    options = parser.parse_args()

    from vorlan._tensors import VorlanTensors

    model = VorlanTensors(show_errors=True)
    save_key_value = getattr(model, P + "__save_key_value")
    value_to_key = getattr(model, P + "__value_to_key")
    save_tensor = getattr(model, P + "__save_tensor")

    root = tempfile.mkdtemp(prefix="bench-storage-", dir=options.dir)
    try:
        pairs = synthetic_pairs(options.pairs, options.seed)
        inputs, outputs = os.path.join(root, "inputs"), os.path.join(root, "outputs")
        floor_meter = Floor(options.dir or tempfile.gettempdir())

        spent = {"__save_key_value": 0.0, "__value_to_key": 0.0, "__save_tensor": 0.0}
        clock = time.perf_counter
        start = clock()
        for number, (prompt, answer) in enumerate(pairs):
            if number % 200 == 0:
                paused = clock()
                floor_meter.burst(20)
                start += clock() - paused
            prompt_tokens, answer_tokens = prompt.split(), answer.split(" ")
            t0 = clock()
            ok = save_key_value(prompt_tokens, inputs) and save_key_value(answer_tokens, outputs)
            t1 = clock()
            prompt_keys = value_to_key(prompt_tokens, inputs)
            answer_keys = value_to_key(answer_tokens, outputs)
            t2 = clock()
            ok = save_tensor(embeddings_vectors=[prompt_keys, answer_keys], save_path=root) and ok
            t3 = clock()
            spent["__save_key_value"] += t1 - t0
            spent["__value_to_key"] += t2 - t1
            spent["__save_tensor"] += t3 - t2
            if not ok:
                sys.exit("a storage call failed")
        elapsed = clock() - start

        floor_meter.burst(20)
        per_commit = floor_meter.kept / floor_meter.commits
        per_reopened_commit = floor_meter.reopened / floor_meter.commits
        floor_meter.close()
        commits = commits_made(root)
        floor = commits * per_commit
        samples = sum(1 for name in os.listdir(root) if name.endswith(".tensor"))

        print(f"pairs                      {len(pairs)}")
        print(f"pairs per second           {len(pairs) / elapsed:10.1f}")
        print(f"synced commits made        {commits}  ({commits / len(pairs):.2f} per pair, {samples} sample files)")
        print(f"LMDB synced commits/s      {1 / per_commit:10.1f}  ({floor_meter.commits} single-put commits between the pairs)")
        print(f"floor pairs per second     {len(pairs) / floor:10.1f}  (the commits alone)")
        print(f"storage time / floor       {elapsed / floor:10.2f}x")
        print(f"reopened commits/s         {1 / per_reopened_commit:10.1f}  (open, put, commit, close)")
        print(f"storage time / reopened    {elapsed / (commits * per_reopened_commit):10.2f}x")
        for name, seconds in spent.items():
            print(f"  {name:<22} {seconds / len(pairs) * 1e6:8.1f} us per pair")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
