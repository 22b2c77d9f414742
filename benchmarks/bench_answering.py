"""Answering speed of a tensors model trained on synthetic prompt/answer pairs.

Trains VorlanTensors with fit on N pairs (default 10,000), then times
`inference` per query (whole answers) for trained prompts and for prompts that
were never trained, and counts the sample searches and sample-file reads each
answer takes. Beside it, when the bm25s package is installed, the same prompts
are indexed for lexical retrieval and single queries are timed.

    python benchmarks/bench_answering.py [--pairs 10000] [--queries 200]

Work directories go to /dev/shm when it exists (training writes many small
database commits); pass --temp to choose another place.
"""

import argparse
import json
import os
import random
import statistics
import tempfile
import time


def synthetic_pairs(count, seed=7):
    rng = random.Random(seed)
    vocabulary = [f"term{index}" for index in range(count // 2 + 50)]
    pairs, seen = [], set()
    while len(pairs) < count:
        prompt = " ".join(rng.choice(vocabulary) for _ in range(rng.randint(4, 9)))
        if prompt in seen:
            continue
        seen.add(prompt)
        answer = " ".join(rng.choice(vocabulary) for _ in range(rng.randint(5, 12)))
        pairs.append((prompt, answer))
    return pairs, vocabulary


def untrained_prompts(vocabulary, count, seed=11):
    rng = random.Random(seed)
    unknown = [f"novel{index}" for index in range(200)]
    # half the words known, half never seen: partial matches at lower precisions
    return [
        " ".join(rng.choice(vocabulary if i % 2 else unknown) for i in range(rng.randint(4, 9)))
        for _ in range(count)
    ]


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def train(pairs, folder):
    from vorlan._tensors import VorlanTensors

    path = os.path.join(folder, "pairs.json")
    with open(path, "w") as handle:
        json.dump([{"input": p, "output": a} for p, a in pairs], handle)
    trainer = VorlanTensors()
    started = time.perf_counter()
    assert trainer.fit(dataset_path=path, progress=False), "training failed"
    fit_seconds = time.perf_counter() - started
    if hasattr(trainer, "saveModel") and hasattr(trainer, "loadModel"):
        archive = os.path.join(folder, "bench.vortensors")
        assert trainer.saveModel(model_path=archive, progress=False)
        trainer.close()
        model = VorlanTensors()
        assert model.loadModel(model_path=archive, progress=False)
    else:  # answering straight from the work directory that training filled
        model = trainer
        model._VorlanTensors__loaded_model = True
        model._VorlanTensors__extraction_directory = model._VorlanTensors__files_path
    return model, fit_seconds


def time_queries(model, prompts):
    timings, answered = [], 0
    for prompt in prompts:
        started = time.perf_counter()
        result = model.inference(messages=[{"role": "user", "content": prompt}], stream=False)
        timings.append(time.perf_counter() - started)
        answered += bool(result["answer"])
    return timings, answered


def count_work(model, prompts):
    """Searches and sample-file opens per answer, counted on a separate pass."""
    import lmdb

    searches, files = [0], [0]
    search = model._VorlanTensors__get_similarity
    original_open = lmdb.open

    def counting_search(**kwargs):
        searches[0] += 1
        return search(**kwargs)

    def counting_open(path, *args, **kwargs):
        if str(path).endswith((".tensor", ".tensorfile")):
            files[0] += 1
        return original_open(path, *args, **kwargs)

    model._VorlanTensors__get_similarity = counting_search
    lmdb.open = counting_open
    try:
        for prompt in prompts:
            model.inference(messages=[{"role": "user", "content": prompt}], stream=False)
    finally:
        lmdb.open = original_open
        del model._VorlanTensors__get_similarity
    return searches[0] / len(prompts), files[0] / len(prompts)


def lexical_baseline(pairs, prompts):
    try:
        import bm25s
    except ImportError:
        return None
    corpus = [prompt for prompt, _ in pairs]
    retriever = bm25s.BM25()
    retriever.index(bm25s.tokenize(corpus, show_progress=False), show_progress=False)
    timings = []
    for prompt in prompts:
        started = time.perf_counter()
        documents, _ = retriever.retrieve(bm25s.tokenize([prompt], show_progress=False), k=1, show_progress=False)
        timings.append(time.perf_counter() - started)
    return timings


def report(name, timings):
    median, p99 = statistics.median(timings), percentile(timings, 0.99)
    print(f"{name:<34} median {median * 1e3:8.3f} ms   p99 {p99 * 1e3:8.3f} ms   {1 / median:9.1f} queries/s")
    return median


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pairs", type=int, default=10000)
    parser.add_argument("--queries", type=int, default=200)
    parser.add_argument("--temp", default="/dev/shm" if os.path.isdir("/dev/shm") else None)
    options = parser.parse_args()
    if options.temp:
        tempfile.tempdir = options.temp

    pairs, vocabulary = synthetic_pairs(options.pairs)
    rng = random.Random(3)
    trained_prompts = [prompt for prompt, _ in rng.sample(pairs, min(options.queries, len(pairs)))]
    unknown_prompts = untrained_prompts(vocabulary, options.queries)

    with tempfile.TemporaryDirectory() as folder:
        model, fit_seconds = train(pairs, folder)
        try:
            print(f"trained on {len(pairs)} pairs in {fit_seconds:.1f} s")
            timings, answered = time_queries(model, trained_prompts)
            trained_median = report("inference, trained prompts", timings)
            print(f"  answered {answered}/{len(trained_prompts)}")
            # Where the time goes: the same queries with the synonym shift's
            # results looked up instead of computed.
            shift = model._VorlanTensors__k_v_shift
            shifted = {prompt: shift(query=prompt) for prompt in trained_prompts}
            model._VorlanTensors__k_v_shift = lambda query: shifted[query]
            timings, _ = time_queries(model, trained_prompts)
            report("  the same, shift precomputed", timings)
            del model._VorlanTensors__k_v_shift
            timings, answered = time_queries(model, unknown_prompts)
            report("inference, untrained prompts", timings)
            print(f"  answered {answered}/{len(unknown_prompts)}")
            for label, prompts in (("trained", trained_prompts), ("untrained", unknown_prompts)):
                searches, files = count_work(model, prompts)
                print(f"  per {label} answer: {searches:.1f} searches, {files:.2f} sample-file reads")
        finally:
            model.close()

    lexical = lexical_baseline(pairs, trained_prompts)
    if lexical is None:
        print("bm25s is not installed: no lexical column (pip install bm25s)")
        return
    lexical_median = report("bm25s, one query (top 1)", lexical)
    print(f"ratio bm25s median / trained-prompt median: {lexical_median / trained_median:.2f}")


if __name__ == "__main__":
    main()
