"""Forecasting the Mackey-Glass series (tau = 17) with VorlanTimeSeries, beside
an echo state network from reservoirpy doing the same kind of work on the same
data in the same run.

    python -P benchmarks/bench_seriesnet.py [--quick] [--seeds N] [--stride N]

(after the README's install, from the repository root; from a development
build, run tools/devbuild and put PYTHONPATH=$PWD in front)

2,000 steps train, the next 400 are forecast, the same way by every model:

- 1-step: before each forecast step, the model is fitted again on every value
  seen before it and forecasts the next one. Ours trains again on the series
  so far (the memory road only stores it; the network road solves its weights
  again); the ESN solves its ridge readout again on the reservoir states, the
  reservoir driven by the true values.
- 400-step: the model is fitted once on the 2,000 training steps, then runs
  400 steps in a row, each output fed back as the next input.

Seeds: the network road's hidden weights come from the core network's fixed
seed (one draw, shown on its own line) or from a fresh seed per fit (--seeds
fits); the ESN's reservoir from the seeds 1 .. N. Errors over seeds are given as
median [lowest .. highest]. Fit times are medians of runs in turns
(benchmarks/timing.py). All libraries run on one thread (the machine is
shared). The ESN rows are skipped when reservoirpy is not installed.
"""
import os

for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import argparse
import sys
import time

import numpy as np
import torch

from vorlan._seriesnet import VorlanTimeSeries

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import interleaved, spread  # noqa: E402

torch.set_num_threads(1)

TRAIN, TEST = 2000, 400
ESN_UNITS, ESN_WARMUP = 500, 100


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


def last_values(rows):
    return [row[-1] if isinstance(row, list) else row for row in rows]


class Ours:
    """One configuration of VorlanTimeSeries on delay rows of the series."""

    def __init__(self, series, name, size, lag, mode, layers=(), activation="linear"):
        self.series, self.name, self.mode = series, name, mode
        self.layers, self.activation = layers, activation
        self.first, self.rows = delay_rows(series, size, lag)
        self.seeded = bool(layers)  # only hidden layers draw random weights

    def fit(self, upto_time, fresh_seed=False):
        """A predictor trained on the rows that end before `upto_time`."""
        predictor = VorlanTimeSeries()
        predictor.memory_type = self.mode
        for neurons in self.layers:
            predictor.addHiddenLayer(neurons)
        result = predictor.train(self.rows[: upto_time - self.first], activation_function=self.activation,
                                 stochastic_factor=fresh_seed)
        assert result, "training failed"
        return predictor

    def forecasts(self, steps, fresh_seed=False):
        predictor = self.fit(TRAIN, fresh_seed)
        start = time.perf_counter()
        multi = last_values(predictor.predict(predictions=TEST))
        multi_time = time.perf_counter() - start
        start = time.perf_counter()
        one = [last_values(self.fit(t, fresh_seed).predict(predictions=1))[0] for t in steps]
        one_time = (time.perf_counter() - start) / len(steps)
        return multi, multi_time, one, one_time


class EchoStateNetwork:
    """reservoirpy's reservoir and ridge readout, one reservoir per seed."""

    name = f"reservoirpy ESN, {ESN_UNITS} units"
    seeded = True

    def __init__(self, series):
        from reservoirpy.nodes import Reservoir, Ridge

        self.series, self.Reservoir, self.Ridge = series, Reservoir, Ridge

    def reservoir(self, seed):
        return self.Reservoir(ESN_UNITS, sr=1.25, lr=0.3, input_scaling=1.0, seed=seed)

    def fit(self, seed):
        train = self.series[:TRAIN]
        model = self.reservoir(seed) >> self.Ridge(ridge=1e-7)
        model.fit(train[:-1, None], train[1:, None], warmup=ESN_WARMUP)
        return model

    def forecasts(self, steps, seed):
        series = self.series
        model = self.fit(seed)
        model.reset()
        model.run(series[: TRAIN - 1, None])
        start = time.perf_counter()
        value = model.step(series[TRAIN - 1 : TRAIN])
        multi = [float(value[0])]
        for _ in range(TEST - 1):
            value = model.step(value)
            multi.append(float(value[0]))
        multi_time = time.perf_counter() - start
        # states[i]: the reservoir after the true value series[i]; it forecasts series[i + 1].
        start = time.perf_counter()
        states = self.reservoir(seed).run(series[: TRAIN + TEST - 1, None])
        one = []
        for t in steps:
            readout = self.Ridge(ridge=1e-7)
            readout.fit(states[ESN_WARMUP : t - 1], series[ESN_WARMUP + 1 : t, None])
            one.append(float(readout.run(states[t - 1 : t])[0, 0]))
        one_time = (time.perf_counter() - start) / len(steps)
        return multi, multi_time, one, one_time


def scores(series, steps, runs):
    """Errors and times of the forecast runs (one per seed) of one model."""
    truth = series[TRAIN : TRAIN + TEST]
    return {
        "one": spread(rmse(one, series[steps]) for _, _, one, _ in runs),
        "one_time": spread(one_time for _, _, _, one_time in runs),
        "multi": spread(rmse(multi, truth) for multi, _, _, _ in runs),
        "multi100": spread(rmse(multi[:100], truth[:100]) for multi, _, _, _ in runs),
        "multi_time": spread(multi_time for _, multi_time, _, _ in runs),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", type=int, default=5, help="fresh seeds of the network road and of the ESN")
    parser.add_argument("--stride", type=int, default=1, help="1-step forecasts at every N-th test step only")
    parser.add_argument("--quick", action="store_true", help="--stride 10 --seeds 3")
    parser.add_argument("--repeat", type=int, default=3, help="runs of each fit, in turns, for the fit times")
    options = parser.parse_args()
    if options.quick:
        options.stride, options.seeds = 10, 3

    series = mackey_glass(TRAIN + TEST)
    steps = np.arange(TRAIN, TRAIN + TEST, options.stride)
    print(f"Mackey-Glass tau=17: {TRAIN} steps train, {TEST} test; series std {series.std():.4f}; "
          f"1-step forecasts at {len(steps)} steps; {options.seeds} seeds")
    ours = [
        Ours(series, "VorlanTimeSeries long-term, numbers", 1, 1, "long_term"),
        Ours(series, "VorlanTimeSeries long-term, rows of 6 (lag 3)", 6, 3, "long_term"),
        Ours(series, "VorlanTimeSeries network, rows of 6, 100 sigmoid", 6, 3, "without_memory",
             layers=(100,), activation="sigmoid"),
    ]
    try:
        esn = EchoStateNetwork(series)
    except ImportError:
        esn = None
        print("reservoirpy is not installed: the ESN rows are skipped (pip install reservoirpy)")

    fits = {model.name: (lambda model=model: model.fit(TRAIN)) for model in ours}
    if esn is not None:
        fits[esn.name] = lambda: esn.fit(42)
    fit_times = interleaved(fits, repeat=options.repeat)

    rows = []  # (label, fit Timing, scores)
    for model in ours:
        if not model.seeded:
            rows.append((model.name, fit_times[model.name], scores(series, steps, [model.forecasts(steps)])))
            continue
        rows.append((model.name + ", fixed seed", fit_times[model.name],
                     scores(series, steps, [model.forecasts(steps)])))
        runs = [model.forecasts(steps, fresh_seed=True) for _ in range(options.seeds)]
        rows.append((model.name + f", {options.seeds} fresh seeds", None, scores(series, steps, runs)))
    if esn is not None:
        runs = [esn.forecasts(steps, seed) for seed in range(1, options.seeds + 1)]
        rows.append((esn.name + f", seeds 1-{options.seeds}", fit_times[esn.name], scores(series, steps, runs)))

    def cell(values, digits=5):
        if len(values.values) == 1:
            return f"{values.median:.{digits}f}"
        return values.describe(digits=digits)

    header = (f"{'model':<66} {'fit ms':>9} {'1-step RMSE':>30} {'ms/step':>9} {'400-step RMSE':>30} "
              f"{'first 100':>30} {'400 steps ms':>13}")
    print(header)
    print("-" * len(header))
    for label, fit, row in rows:
        fit_cell = f"{fit.median * 1000:9.2f}" if fit is not None else f"{'':>9}"
        print(f"{label:<66} {fit_cell} {cell(row['one']):>30} {row['one_time'].median * 1000:>9.2f} "
              f"{cell(row['multi']):>30} {cell(row['multi100']):>30} {row['multi_time'].median * 1000:>13.1f}")
    print("\nfit ms: median of runs in turns (the ESN with seed 42; the network road with its fixed seed).\n"
          "1-step: every model is fitted again on all values seen before each step (ours: trained again,\n"
          "the memory road storing the series, the network road solving its weights; the ESN: its ridge\n"
          "readout solved again on the states of a reservoir driven by the true values).\n"
          "400-step: fitted once, then each output fed back. Errors over seeds: median [lowest .. highest].")
    if esn is not None:
        reference = rows[-1][2]
        print("\nratios against the ESN's medians (fit: ESN time / ours; RMSE: ours / ESN)")
        for label, fit, row in rows[:-1]:
            fit_ratio = f"fit x{rows[-1][1].median / fit.median:7.1f}" if fit is not None else f"{'':>12}"
            print(f"{label:<66} {fit_ratio}   1-step RMSE x{row['one'].median / reference['one'].median:6.2f}   "
                  f"400-step RMSE x{row['multi'].median / reference['multi'].median:6.2f}")


if __name__ == "__main__":
    main()
