"""Every figure the README quotes, computed from data that pip packages ship.

    pip install -c constraints.txt ".[figures]"   # adds scikit-learn (digits) and statsmodels (CO2, sunspots)
    python -P benchmarks/readme_figures.py

(from the repository root; from a development build, run tools/devbuild and
put PYTHONPATH=$PWD in front)

The figures, in the order printed:

1. Digits (scikit-learn): accuracy of the tensor network's two training roads
   and of a ridge classifier on the same split, over five random splits.
2. Answering (1,500 generated pairs, as benchmarks/bench_answering.py makes
   them): share of right answers for stored prompts, one word replaced, one
   word dropped, and two unknown words added at the ends, over three draws of
   200 prompts.
3. Series (statsmodels): mean absolute error 12 steps ahead, as a multiple of
   the error of repeating the last value, over five forecast starts near the
   end of each series: the default (long-term) mode on the plain list, rows of
   the last 12 values without memory, and a ridge regression on 12 lags.
4. The size of the synonym table (the module table's `constants`).
5. Threads (1,000 generated pairs and one stored question with a 101-word
   answer): 8 threads x 60 stored questions on one shared instance and on an
   instance each, as a multiple of the time of asking them one after the
   other; and the streamed 101-word answer (the defaults: stream=True,
   force_result=True) while 1, 2 or 4 other threads keep asking stored
   questions, of the same instance or of instances of their own, as a
   multiple of its time alone. Every configuration runs once a round, in
   turns, over seven rounds for the questions and three for the stream; each
   answer is checked.

Each measured line gives the lowest and highest value over the splits, draws
or starts (one value when they agree).
"""

import json
import os
import random
import sys
import tempfile
import threading
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_answering import NOUNS, UNKNOWN, generated_pairs, on_threads_of  # noqa: E402
from timing import interleaved, ratio  # noqa: E402

SEEDS = range(5)


def spread(values, digits=3):
    low, high = min(values), max(values)
    return f"{low:.{digits}f}" if round(low, digits) == round(high, digits) else f"{low:.{digits}f}-{high:.{digits}f}"


# ------------------------------------------------------------------ digits
def digits_figures():
    from sklearn.datasets import load_digits
    from sklearn.linear_model import RidgeClassifier
    from sklearn.model_selection import train_test_split

    from vorlan._vorlan_torch import VorlanTorch

    data = load_digits()
    scores = {"division (the default)": [], "pseudo-inverse": [], "ridge classifier (scikit-learn)": []}
    for seed in SEEDS:
        X_train, X_test, y_train, y_test = train_test_split(data.data, data.target, test_size=0.25,
                                                            random_state=seed)
        targets = np.eye(10)[y_train]
        for method, name in (("division", "division (the default)"), ("pseudo-inverse", "pseudo-inverse")):
            net = VorlanTorch()
            net.train(X_train.tolist(), targets.tolist(), method=method)
            predicted = np.asarray(net.predict(X_test.tolist())).argmax(axis=1)
            scores[name].append(float((predicted == y_test).mean()))
        ridge = RidgeClassifier().fit(X_train, y_train)
        scores["ridge classifier (scikit-learn)"].append(float(ridge.score(X_test, y_test)))
    print(f"Digits: accuracy on a quarter held out, {len(SEEDS)} random splits (lowest-highest)")
    for name, values in scores.items():
        print(f"  {name:<32} {spread(values)}")


# --------------------------------------------------------------- answering
def answering_figures(pair_count=1500, queries=200, draws=3):
    from vorlan._tensors import VorlanTensors

    pairs = generated_pairs(pair_count)
    with tempfile.TemporaryDirectory() as folder:
        dataset = os.path.join(folder, "pairs.json")
        with open(dataset, "w") as handle:
            json.dump([{"input": question, "output": answer} for question, answer in pairs], handle)
        trainer = VorlanTensors()
        assert trainer.fit(dataset_path=dataset, progress=False), "training failed"
        archive = os.path.join(folder, "model", "pairs.vortensors")
        assert trainer.saveModel(model_path=archive, progress=False)
        trainer.close()
        model = VorlanTensors()
        assert model.loadModel(model_path=archive, progress=False)

        def right(prompts, force_result):
            found = 0
            for prompt, expected in prompts:
                messages = [{"role": "user", "content": prompt}]
                answer = model.inference(messages=messages, stream=False, force_result=force_result)["answer"]
                found += answer == expected
            return 100.0 * found / len(prompts)

        shares = {"stored prompt": [], "one word replaced": [], "one word dropped": [],
                  "two unknown words at the ends, forced": [], "the same, not forced": []}
        for draw in range(draws):
            rng = random.Random(100 + draw)
            chosen = rng.sample(pairs, queries)
            replaced, dropped, padded = [], [], []
            for question, answer in chosen:
                words = question.split()
                index = rng.randrange(len(words))
                words[index] = rng.choice([word for word in NOUNS if word != words[index]])
                replaced.append((" ".join(words), answer))
                words = question.split()
                del words[rng.randrange(len(words))]
                dropped.append((" ".join(words), answer))
                padded.append((f"{rng.choice(UNKNOWN)} {question} {rng.choice(UNKNOWN)}", answer))
            shares["stored prompt"].append(right(chosen, False))
            shares["one word replaced"].append(right(replaced, False))
            shares["one word dropped"].append(right(dropped, False))
            shares["two unknown words at the ends, forced"].append(right(padded, True))
            shares["the same, not forced"].append(right(padded, False))
        model.close()
    print(f"\nAnswering: {pair_count} generated pairs, {draws} draws of {queries} prompts, "
          "right answers in % (lowest-highest)")
    for name, values in shares.items():
        print(f"  {name:<40} {spread(values, 1)}")


# ------------------------------------------------------------------ series
HORIZON = 12
LAGS = 12
STARTS = 5


def co2_monthly():
    from statsmodels.datasets import co2

    frame = co2.load_pandas().data
    return frame["co2"].resample("MS").mean().interpolate().to_numpy()


def sunspots_yearly():
    from statsmodels.datasets import sunspots

    return sunspots.load_pandas().data["SUNACTIVITY"].to_numpy()


def forecasts(history):
    """{name: 12 values} forecast from the end of `history`."""
    from sklearn.linear_model import Ridge

    from vorlan._seriesnet import VorlanTimeSeries

    made = {}
    plain = VorlanTimeSeries()
    plain.train(input_layer=[float(value) for value in history])
    made["default mode, plain list"] = np.ravel(plain.predict(predictions=HORIZON))[:HORIZON]

    rows = [[float(v) for v in history[t - LAGS + 1: t + 1]] for t in range(LAGS - 1, len(history))]
    network = VorlanTimeSeries()
    network.memory_type = "without_memory"
    network.train(input_layer=rows)
    made["rows of 12, without_memory"] = np.array([row[-1] for row in network.predict(predictions=HORIZON)])

    lagged = np.array([history[t - LAGS: t] for t in range(LAGS, len(history))])
    ridge = Ridge(alpha=1.0).fit(lagged, history[LAGS:])
    window, ahead = list(history[-LAGS:]), []
    for _ in range(HORIZON):
        value = float(ridge.predict(np.array([window[-LAGS:]]))[0])
        ahead.append(value)
        window.append(value)
    made["ridge on 12 lags (scikit-learn)"] = np.array(ahead)
    return made


def series_figures():
    print(f"\nSeries: mean absolute error {HORIZON} steps ahead / the error of repeating the last value, "
          f"{STARTS} forecast starts (lowest-highest)")
    for name, series in (("sunspots (yearly)", sunspots_yearly()), ("CO2 (monthly means)", co2_monthly())):
        ratios = {}
        for step in range(STARTS):
            end = len(series) - HORIZON - step * HORIZON
            history, future = series[:end], series[end:end + HORIZON]
            baseline = np.abs(future - history[-1]).mean()
            for method, values in forecasts(history).items():
                ratios.setdefault(method, []).append(float(np.abs(future - values).mean() / baseline))
        print(f"  {name}")
        for method, values in ratios.items():
            print(f"    {method:<34} {spread(values, 2)}")


def table_figures():
    from vorlan._constants import constants

    print(f"\nSynonym table: {type(constants).__name__} of {len(constants)} groups")


# ----------------------------------------------------------------- threads
STORY_PROMPT = "please tell me the whole long story of the quiet lighthouse keeper"
STORY = " ".join(NOUNS[index % len(NOUNS)] for index in range(101))


def threads_figures(pair_count=1000, threads=8, per_thread=60, rounds=(7, 3), others=(1, 2, 4)):
    from vorlan._tensors import VorlanTensors

    pairs = generated_pairs(pair_count)
    rng = random.Random(11)
    chosen = rng.sample(pairs, threads * per_thread)
    shares = [chosen[index::threads] for index in range(threads)]
    wrong = []

    def ask(model, question):
        return model.inference(messages=[{"role": "user", "content": question}], stream=False)["answer"]

    def ask_all(model, questions):
        for question, answer in questions:
            if ask(model, question) != answer:
                wrong.append(question)

    def on_threads(models):
        return on_threads_of(ask_all, models, shares)

    def streamed(model, asked):
        """The streamed answer's seconds while a thread keeps asking each model of `asked`."""
        stop, ready = threading.Event(), threading.Barrier(len(asked) + 1)

        def keep_asking(other, questions):
            ready.wait()
            for number in range(10 ** 9):
                question, answer = questions[number % len(questions)]
                if ask(other, question) != answer:
                    wrong.append(question)
                if stop.is_set():
                    break

        workers = [threading.Thread(target=keep_asking, args=(other, share)) for other, share in zip(asked, shares)]
        for worker in workers:
            worker.start()
        ready.wait()
        started = time.perf_counter()
        items = list(model.inference(messages=[{"role": "user", "content": STORY_PROMPT}]))
        elapsed = time.perf_counter() - started
        stop.set()
        for worker in workers:
            worker.join()
        if not items or items[-1]["answer"] != STORY:
            wrong.append(STORY_PROMPT)
        return elapsed

    with tempfile.TemporaryDirectory() as folder:
        dataset = os.path.join(folder, "pairs.json")
        with open(dataset, "w") as handle:
            json.dump([{"input": q, "output": a} for q, a in pairs + [(STORY_PROMPT, STORY)]], handle)
        trainer = VorlanTensors()
        assert trainer.fit(dataset_path=dataset, progress=False), "training failed"
        archive = os.path.join(folder, "model", "threads.vortensors")
        assert trainer.saveModel(model_path=archive, progress=False)
        trainer.close()
        models = []
        for _ in range(threads + 2):
            model = VorlanTensors()
            assert model.loadModel(model_path=archive, progress=False)
            models.append(model)
        alone, shared, own = models[0], models[1], models[2:]
        try:
            serving = interleaved({"one after the other": lambda: ask_all(alone, chosen),
                                   "threads, one instance": on_threads([shared] * threads),
                                   "threads, an instance each": on_threads(own)}, repeat=rounds[0])
            candidates = {"alone": lambda: streamed(alone, [])}
            for count in others:
                candidates[f"{count} on the same instance"] = lambda count=count: streamed(alone, [alone] * count)
                candidates[f"{count} on instances of their own"] = lambda count=count: streamed(alone, own[:count])
            streams = interleaved(candidates, repeat=rounds[1])
        finally:
            for model in models:
                model.close()
    serial = serving["one after the other"]
    print(f"\nThreads: {pair_count} generated pairs, rounds in turns (median [lowest .. highest]); "
          f"wrong answers: {len(wrong)}")
    print(f"  {threads} threads x {per_thread} stored questions, {rounds[0]} rounds, as a multiple of one after the "
          f"other ({serial.describe()}):")
    for name in ("threads, one instance", "threads, an instance each"):
        print(f"    {name:<40} {ratio(serving[name], serial).describe('x', digits=2)}")
    print(f"  the streamed {len(STORY.split())}-word answer while other threads ask, {rounds[1]} rounds, as a "
          f"multiple of its time alone ({streams['alone'].describe()}):")
    for name in candidates:
        if name != "alone":
            print(f"    {name:<40} {ratio(streams[name], streams['alone']).describe('x', digits=2)}")


if __name__ == "__main__":
    digits_figures()
    answering_figures()
    series_figures()
    table_figures()
    threads_figures()
