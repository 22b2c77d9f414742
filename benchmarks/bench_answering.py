"""Answering speed of a tensors model trained on generated English question and
answer pairs, beside lexical retrieval (bm25s, numpy backend) on the same
prompts.

Four kinds of prompt are asked with `inference(stream=False)` and its defaults:
stored questions, stored questions with one word replaced, stored questions
with two words dropped, and prompts of words the model never saw. An answer
counts as correct only when it is the stored answer of the question the prompt
came from. The model is also timed from a folder that holds 5,000 unrelated
files beside its archive, and serving from threads: the same 8 x 60 stored
questions asked one after the other on one instance, from 8 threads sharing
one instance, and from 8 threads with an instance each (of the same archive),
in turns; each thread's answers must be the stored ones. Each figure is the median over rounds of the median
time per prompt; a round asks every prompt once, and the model and bm25s take
their rounds in turns (benchmarks/timing.py), `--rounds` times each after a
warm-up round each.

    python -P benchmarks/bench_answering.py [--pairs 10000 100000] [--queries 200] [--rounds 3]
                                            [--threads 8] [--per-thread 60]

(after the README's install, from the repository root; from a development
build, run tools/devbuild and put PYTHONPATH=$PWD in front)

Work directories go to /dev/shm when it exists; pass --temp to choose another
place.
"""

import argparse
import json
import os
import random
import shutil
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import interleaved  # noqa: E402
from timing import ratio as timing_ratio  # noqa: E402

NOUNS = """time year people way day man thing woman life child world school state family student group
country problem hand part place case week company system program question work government number night
point home water room mother area money story fact month lot right study book eye job word business issue
side kind head house service friend father power hour game line end member law car city community name
president team minute idea kid body information back parent face others level office door health person
art war history party result change morning reason research girl guy moment air teacher force education
foot boy age policy music market sense nation plan college interest death experience effect class control
care field development role effort rate heart drug show leader light voice wife police mind price report
decision son view relationship town road arm difference value building action model season society tax
director position player record paper space ground form event official matter center couple site project
activity star table need court oil situation cost industry figure street image phone data picture practice
piece land product doctor wall patient worker news test movie north love support technology step baby
computer type attention film tree source organization hair window evidence population truth song""".split()
ADJECTIVES = """other new good high old great big small large long little own young right public bad
different important early few local real best free sure military political able human hard major low
economic strong possible whole better clear recent true federal late full certain special open national
international easy social black white short red single similar dark close cold final green main serious
simple likely central current natural poor wrong heavy hot basic quiet warm bright soft""".split()
VERBS = """find give tell call keep leave begin show hear play move live believe bring write provide sit
stand lose pay meet include continue learn change lead understand watch follow stop create speak read
spend grow open walk win offer remember love consider appear buy wait serve die send expect build stay
fall cut reach kill remain suggest raise pass sell require report decide pull carry paint clean repair""".split()
UNKNOWN = """zephyr quartz nebula walrus tundra glacier cobalt saffron lantern orchid falcon comet velvet
marble thistle juniper obsidian platypus gondola mandolin tapestry narwhal sorbet quiver fjord amethyst
bramble chisel dulcimer ember fennel gazebo hemlock iguana jasmine kelp lilac mongoose nutmeg opal parsnip
quokka rhubarb sequoia tamarind umber vellum wisteria yarrow zinnia""".split()
TEMPLATES = [
    "what {a} {n} did the {n} {v} in the {n}",
    "how many {n} does the {a} {n} {v} each {n}",
    "where can the {n} {v} a {a} {n} near the {n}",
    "why would a {a} {n} {v} the {n} before the {n}",
    "who will {v} the {a} {n} for the {n} this {n}",
    "when did the {n} first {v} a {a} {n} with the {n}",
]


def generated_pairs(count, seed=7):
    rng = random.Random(seed)
    pairs, seen = [], set()
    while len(pairs) < count:
        template = rng.choice(TEMPLATES)
        question = template
        while "{" in question:
            question = question.replace("{n}", rng.choice(NOUNS), 1)
            question = question.replace("{a}", rng.choice(ADJECTIVES), 1)
            question = question.replace("{v}", rng.choice(VERBS), 1)
        if question in seen:
            continue
        seen.add(question)
        answer = f"the {rng.choice(ADJECTIVES)} {rng.choice(NOUNS)} will {rng.choice(VERBS)} {rng.choice(NOUNS)} {len(pairs)}"
        pairs.append((question, answer))
    return pairs


def prompt_kinds(pairs, queries, seed=3):
    """{kind: [(prompt, expected answer or None)]}"""
    rng = random.Random(seed)
    chosen = rng.sample(pairs, queries)
    stored = [(question, answer) for question, answer in chosen]
    changed = []
    for question, answer in chosen:
        words = question.split()
        index = rng.randrange(len(words))
        words[index] = rng.choice([word for word in NOUNS if word != words[index]])
        changed.append((" ".join(words), answer))
    dropped = []
    for question, answer in chosen:
        words = question.split()
        for _ in range(2):
            del words[rng.randrange(len(words))]
        dropped.append((" ".join(words), answer))
    nothing = [(" ".join(rng.choice(UNKNOWN) for _ in range(rng.randint(4, 8))), None) for _ in range(queries)]
    return {
        "stored question": stored,
        "one word changed": changed,
        "two words dropped": dropped,
        "matches nothing": nothing,
    }


def in_turns(contenders, prompts, rounds):
    """Median over `rounds` of each contender's median time per prompt, in
    seconds. A run asks every prompt once; the shared helper runs the
    contenders in turns, after one warm-up round, `rounds` times each."""
    medians = {name: [] for name in contenders}

    def every_prompt(name, call):
        def run():
            timings = []
            for prompt in prompts:
                started = time.perf_counter()
                call(prompt)
                timings.append(time.perf_counter() - started)
            medians[name].append(statistics.median(timings))

        return run

    interleaved({name: every_prompt(name, call) for name, call in contenders.items()}, repeat=rounds, warmup=1)
    # Each contender runs once a round: its first run is the warm-up.
    return {name: statistics.median(values[1:]) for name, values in medians.items()}


def train(pairs, folder):
    from vorlan._tensors import VorlanTensors

    path = os.path.join(folder, "pairs.json")
    with open(path, "w") as handle:
        json.dump([{"input": p, "output": a} for p, a in pairs], handle)
    trainer = VorlanTensors()
    started = time.perf_counter()
    assert trainer.fit(dataset_path=path, progress=False), "training failed"
    fit_seconds = time.perf_counter() - started
    own = os.path.join(folder, "own")
    os.mkdir(own)
    archive = os.path.join(own, "bench.vortensors")
    assert trainer.saveModel(model_path=archive, progress=False)
    trainer.close()
    return archive, fit_seconds


def loaded(archive):
    from vorlan._tensors import VorlanTensors

    model = VorlanTensors()
    assert model.loadModel(model_path=archive, progress=False)
    return model


def asker(model):
    def ask(prompt):
        return model.inference(messages=[{"role": "user", "content": prompt}], stream=False)["answer"]

    return ask


def lexical(pairs):
    import bm25s

    retriever = bm25s.BM25(backend="numpy")
    retriever.index(bm25s.tokenize([question for question, _ in pairs], show_progress=False), show_progress=False)

    def retrieve(prompt):
        documents, _ = retriever.retrieve(
            bm25s.tokenize([prompt], show_progress=False), k=1, show_progress=False, n_threads=1
        )
        return pairs[int(documents[0][0])][1]

    return retrieve


def correct(call, prompts):
    return sum(expected is not None and call(prompt) == expected for prompt, expected in prompts)


def copied_alone(archive, folder, name, unrelated=0):
    """A copy of `archive` named `name` in a new folder of its own under
    `folder`, beside `unrelated` files that are no archives. Each copy has its
    own base name: two loaded archives of one base name share an extraction
    folder."""
    own = os.path.join(folder, os.path.splitext(name)[0])
    os.mkdir(own)
    for index in range(unrelated):
        with open(os.path.join(own, f"unrelated-{index:05d}.txt"), "w") as handle:
            handle.write("unrelated\n")
    copy = os.path.join(own, name)
    shutil.copyfile(archive, copy)
    return copy


def on_threads_of(ask_all, models, shares):
    """A run that asks each share of questions from a thread of its own,
    `ask_all(model, share)` with the model beside it, and waits for them all."""

    def run():
        workers = [threading.Thread(target=ask_all, args=(model, share)) for model, share in zip(models, shares)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()

    return run


def served_from_threads(archive, pairs, folder, options):
    """Timings of the same stored questions asked one after the other on one
    instance, from threads sharing one instance and from threads with an
    instance each; every answer is checked against the stored one."""
    rng = random.Random(5)
    chosen = rng.sample(pairs, options.threads * options.per_thread)
    shares = [chosen[i :: options.threads] for i in range(options.threads)]
    path = copied_alone(archive, folder, "threads.vortensors")
    alone = loaded(path)
    shared = loaded(path)
    own = [loaded(path) for _ in range(options.threads)]
    wrong = []

    def ask_all(model, questions):
        for question, answer in questions:
            given = model.inference(messages=[{"role": "user", "content": question}], stream=False)["answer"]
            if given != answer:
                wrong.append((question, given))

    def on_threads(models):
        return on_threads_of(ask_all, models, shares)

    try:
        timings = interleaved(
            {
                "one after the other": lambda: ask_all(alone, chosen),
                "threads, one instance": on_threads([shared] * options.threads),
                "threads, an instance each": on_threads(own),
            },
            repeat=options.rounds,
            warmup=1,
        )
    finally:
        for model in [alone, shared] + own:
            model.close()
    return timings, len(wrong)


def measure(size, options):
    pairs = generated_pairs(size)
    kinds = prompt_kinds(pairs, options.queries)
    figures = {}
    with tempfile.TemporaryDirectory() as folder:
        archive, fit_seconds = train(pairs, folder)
        print(f"{size} pairs trained in {fit_seconds:.1f} s")
        model = loaded(archive)
        ask = asker(model)
        try:
            retrieve = lexical(pairs)
        except ImportError:
            retrieve = None
        try:
            for kind, prompts in kinds.items():
                texts = [prompt for prompt, _ in prompts]
                contenders = {"ours": ask}
                if retrieve:
                    contenders["bm25s"] = retrieve
                figures[kind] = in_turns(contenders, texts, options.rounds)
                figures[kind]["correct ours"] = correct(ask, prompts)
                if retrieve:
                    figures[kind]["correct bm25s"] = correct(retrieve, prompts)
        finally:
            model.close()
        # Both copies sit in folders outside the training folder, so that neither
        # finds the other (nor the first archive) when it looks for other archives.
        with tempfile.TemporaryDirectory() as apart:
            crowded = loaded(copied_alone(archive, apart, "crowded.vortensors", unrelated=5000))
            own = loaded(copied_alone(archive, apart, "alone.vortensors"))
            # A folder changed within the last two seconds is listed again at every
            # question; a model's folder on disk is older than that.
            time.sleep(2.5)
            try:
                for kind in ("one word changed", "matches nothing"):
                    texts = [prompt for prompt, _ in kinds[kind]]
                    timed = in_turns({"own": asker(own), "crowded": asker(crowded)}, texts, options.rounds)
                    figures[f"{kind}, beside 5,000 files"] = timed
            finally:
                crowded.close()
                own.close()
            figures["threads"] = served_from_threads(archive, pairs, apart, options)
    return figures


def report(results, queries):
    sizes = list(results)
    header = ["prompt kind"]
    for size in sizes:
        header += [f"ours {size // 1000}k", f"bm25s {size // 1000}k", f"correct {size // 1000}k (ours/bm25s)"]
    print(" | ".join(header))
    for kind in ("stored question", "one word changed", "two words dropped", "matches nothing"):
        row = [kind]
        for size in sizes:
            figure = results[size][kind]
            bm25 = f"{figure['bm25s'] * 1e3:.3f} ms" if "bm25s" in figure else "-"
            right = f"{figure['correct ours']}/{figure.get('correct bm25s', '-')} of {queries}"
            if kind == "matches nothing":
                right = "-"
            row += [f"{figure['ours'] * 1e3:.3f} ms", bm25, right]
        print(" | ".join(row))
    for size in sizes:
        figures = results[size]
        stored = figures["stored question"]["ours"]
        changed = figures["one word changed"]["ours"] / stored
        nothing = figures["matches nothing"]["ours"] / stored
        print(f"{size} pairs:")
        print(f"  one word changed / stored: {changed:.1f}x (aim <= 6x: {'met' if changed <= 6 else 'not met'})")
        print(f"  matches nothing / stored: {nothing:.1f}x (aim <= 12x: {'met' if nothing <= 12 else 'not met'})")
        for kind in ("one word changed", "matches nothing"):
            timed = figures[f"{kind}, beside 5,000 files"]
            ratio = timed["crowded"] / timed["own"]
            print(
                f"  {kind}, beside 5,000 files: {timed['crowded'] * 1e3:.3f} ms vs {timed['own'] * 1e3:.3f} ms "
                f"alone = {ratio:.2f}x (aim <= 1.5x: {'met' if ratio <= 1.5 else 'not met'})"
            )
        timings, wrong = figures["threads"]
        serial = timings["one after the other"]
        print(f"  {serial.describe()} for the questions one after the other; wrong answers on threads: {wrong}")
        for name in ("threads, one instance", "threads, an instance each"):
            times = timing_ratio(timings[name], serial)
            print(
                f"  {name}: {timings[name].describe()} = {times.describe('x', digits=2)} of one after the other "
                f"(aim <= 1.5x: {'met' if times.median <= 1.5 else 'not met'})"
            )


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pairs", type=int, nargs="+", default=[10000])
    parser.add_argument("--queries", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--per-thread", type=int, default=60)
    parser.add_argument("--temp", default="/dev/shm" if os.path.isdir("/dev/shm") else None)
    options = parser.parse_args()
    if options.temp:
        tempfile.tempdir = options.temp
    results = {size: measure(size, options) for size in options.pairs}
    report(results, options.queries)


if __name__ == "__main__":
    main()
