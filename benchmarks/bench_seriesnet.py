"""Forecasting the Mackey-Glass series (tau = 17) with VorlanTimeSeries, beside
an echo state network from reservoirpy on the same data in the same run.

    PYTHONPATH=$PWD python benchmarks/bench_seriesnet.py [--quick]

2,000 steps train, the next 400 are forecast. One-step: every forecast sees
the true values before it. Multi-step: 400 steps in a row from the end of the
training series, each output fed back. Fit time is the best of three. All
libraries run on one thread (the machine is shared). The echo state network
column is skipped when reservoirpy is not installed.
"""
import os

for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import argparse
import time

import numpy as np
import torch

from vorlan._seriesnet import VorlanTimeSeries

torch.set_num_threads(1)

TRAIN, TEST = 2000, 400


def mackey_glass(length, tau=17, a=0.2, b=0.1, power=10, dt=0.1, start=1.2, discard=500):
    """Samples at unit time of dx/dt = a x(t - tau) / (1 + x(t - tau)^power) - b x(t),
    integrated by Runge-Kutta steps of dt with the delayed value held over a step."""
    per_unit, delay = int(round(1 / dt)), int(round(tau / dt))
    total = (length + discard) * per_unit
    x = np.empty(total + delay + 1)
    x[: delay + 1] = start
    for i in range(delay, delay + total):
        current, delayed = x[i], x[i - delay]
        drive = a * delayed / (1 + delayed**power)
        k1 = drive - b * current
        k2 = drive - b * (current + dt / 2 * k1)
        k3 = drive - b * (current + dt / 2 * k2)
        k4 = drive - b * (current + dt * k3)
        x[i + 1] = current + dt / 6 * (k1 + 2 * k2 + 2 * k3 + k4)
    return x[delay + 1 :: per_unit][discard : discard + length]


def rmse(predicted, truth):
    return float(np.sqrt(np.mean((np.asarray(predicted, dtype=float) - truth) ** 2)))


def delay_rows(series, size, lag):
    """Row t holds series[t - (size - 1) * lag], ..., series[t - lag], series[t]."""
    first = (size - 1) * lag
    return first, [[float(series[t - (size - 1 - j) * lag]) for j in range(size)] for t in range(first, len(series))]


def best_of(runs, action):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        result = action()
        times.append(time.perf_counter() - start)
    return min(times), result


def last_values(rows):
    return [row[-1] if isinstance(row, list) else row for row in rows]


def run_predictor(series, name, size, lag, mode, layers=(), activation="linear", one_step_stride=1):
    first, rows = delay_rows(series, size, lag)
    known = TRAIN - first  # rows that end inside the training part

    def fitted(upto):
        predictor = VorlanTimeSeries()
        predictor.memory_type = mode
        for neurons in layers:
            predictor.addHiddenLayer(neurons)
        result = predictor.train(rows[:upto], activation_function=activation)
        assert result, "training failed"
        return predictor

    fit_time, predictor = best_of(3, lambda: fitted(known))
    start = time.perf_counter()
    multi = last_values(predictor.predict(predictions=TEST))
    multi_time = time.perf_counter() - start

    # One-step: the predictor is trained on every row known before the step.
    # On the memory road that only stores the series; on the network road it
    # solves the weights again.
    start = time.perf_counter()
    one, truth = [], []
    for t in range(TRAIN, TRAIN + TEST, one_step_stride):
        step = fitted(t - first) if mode != "long_term" else predictor
        if mode == "long_term":
            step.train(rows[: t - first])
        one.append(last_values(step.predict(predictions=1))[0])
        truth.append(series[t])
    one_time = time.perf_counter() - start
    return {
        "name": name,
        "fit": fit_time,
        "one": rmse(one, np.array(truth)),
        "one_time": one_time / len(one),
        "multi": rmse(multi, series[TRAIN : TRAIN + TEST]),
        "multi100": rmse(multi[:100], series[TRAIN : TRAIN + 100]),
        "multi_time": multi_time,
    }


def run_esn(series, units=500):
    try:
        from reservoirpy.nodes import Reservoir, Ridge
    except ImportError:
        return None
    train = series[:TRAIN]
    inputs, targets = train[:-1, None], train[1:, None]

    def fitted():
        model = Reservoir(units, sr=1.25, lr=0.3, input_scaling=1.0, seed=42) >> Ridge(ridge=1e-7)
        model.fit(inputs, targets, warmup=100)
        return model

    fit_time, model = best_of(3, fitted)
    model.reset()
    model.run(inputs)
    start = time.perf_counter()
    one = model.run(series[TRAIN - 1 : TRAIN + TEST - 1, None])[:, 0]
    one_time = time.perf_counter() - start
    model.reset()
    model.run(inputs)
    start = time.perf_counter()
    value = model.step(series[TRAIN - 1 : TRAIN])
    multi = [float(value[0])]
    for _ in range(TEST - 1):
        value = model.step(value)
        multi.append(float(value[0]))
    multi_time = time.perf_counter() - start
    truth = series[TRAIN : TRAIN + TEST]
    return {
        "name": f"reservoirpy ESN, {units} units",
        "fit": fit_time,
        "one": rmse(one, truth),
        "one_time": one_time / TEST,
        "multi": rmse(multi, truth),
        "multi100": rmse(multi[:100], truth[:100]),
        "multi_time": multi_time,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="one-step forecasts of the network road at every 10th step only")
    options = parser.parse_args()

    series = mackey_glass(TRAIN + TEST)
    print(f"Mackey-Glass tau=17: {TRAIN} steps train, {TEST} test; series std {series.std():.4f}")
    stride = 10 if options.quick else 1
    rows = [
        run_predictor(series, "VorlanTimeSeries long-term, numbers", 1, 1, "long_term"),
        run_predictor(series, "VorlanTimeSeries long-term, rows of 6 (lag 3)", 6, 3, "long_term"),
        run_predictor(series, "VorlanTimeSeries network, rows of 6, 100 sigmoid", 6, 3, "without_memory",
                      layers=(100,), activation="sigmoid", one_step_stride=stride),
    ]
    esn = run_esn(series)
    if esn is None:
        print("reservoirpy is not installed: its column is skipped (pip install reservoirpy)")
    else:
        rows.append(esn)

    header = f"{'model':<50} {'fit ms':>9} {'1-step RMSE':>12} {'ms/step':>8} {'400-step RMSE':>14} {'first 100':>10} {'400 steps ms':>13}"
    print(header)
    print("-" * len(header))
    for row in rows:
        print(f"{row['name']:<50} {row['fit'] * 1000:>9.3f} {row['one']:>12.5f} {row['one_time'] * 1000:>8.3f} "
              f"{row['multi']:>14.5f} {row['multi100']:>10.5f} {row['multi_time'] * 1000:>13.1f}")
    print("\n1-step: our predictors are trained again on every value seen before each step (on the memory road\n"
          "that only stores the series; the network road solves its weights again); the ESN keeps its readout\n"
          "and is driven by the true values.")
    if esn is not None:
        print("\nratios against the ESN (fit: ESN time / ours; RMSE: ours / ESN)")
        for row in rows[:-1]:
            print(f"{row['name']:<50} fit x{esn['fit'] / row['fit']:.1f}   "
                  f"1-step RMSE x{row['one'] / esn['one']:.2f}   400-step RMSE x{row['multi'] / esn['multi']:.2f}")


if __name__ == "__main__":
    main()
