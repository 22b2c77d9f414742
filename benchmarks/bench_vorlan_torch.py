"""Times VorlanTorch training and prediction against the same work in plain torch.

    python -P benchmarks/bench_vorlan_torch.py [--samples N] [--features N] [--repeat N] [--threads N]

(after the README's install, from the repository root; from a development
build, run tools/devbuild and put PYTHONPATH=$PWD in front)

Every row pairs one of our calls with plain torch doing the same work from the
same data (the same rows, or the same nested lists), in the same process. The
pair runs in turns, after a warm-up round, the same number of times each
(benchmarks/timing.py); times are medians with the lowest and highest run, and
the ratio (ours / reference) is taken round by round.

- pseudo-inverse training: the rows made into one tensor, torch.linalg.pinv,
  one matrix product;
- pseudo-inverse prediction: each sample times the solved weights, as a list;
- division training: per sample, its outputs divided by the sum of its values
  (zeros where the sum is 0), then + bias, * learning rate, as the network does;
- division prediction: per sample, the sum of its values times the weights of
  its position, as a list.

The ratio is the overhead the network adds around the arithmetic (conversion,
argument checks, the error guard, the list form of the results).
"""

import argparse
import os
import sys

import torch

from vorlan._vorlan_torch import VorlanTorch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import interleaved, ratio  # noqa: E402


def pinv_train(inputs, targets):
    return torch.linalg.pinv(inputs) @ targets


def pinv_predict(rows, weights):
    return [(row.reshape(-1) @ weights).tolist() for row in rows]


def division_train(inputs, targets, bias=0.0, learning_rate=1.0):
    weights = []
    for index in range(inputs.shape[0]):
        total = inputs[index].reshape(-1).sum()
        target = targets[index]
        weights.append(target.new_zeros(target.shape) if total == 0 else (target / total + bias) * learning_rate)
    return weights


def division_predict(rows, weights):
    return [(row.reshape(-1).sum() * weights[index % len(weights)]).tolist() for index, row in enumerate(rows)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=10_000)
    parser.add_argument("--features", type=int, default=1_000)
    parser.add_argument("--outputs", type=int, default=10)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--threads", type=int, default=0, help="torch threads (0: torch's default)")
    options = parser.parse_args()

    if options.threads:
        torch.set_num_threads(options.threads)
    torch.manual_seed(0)
    n, d, k = options.samples, options.features, options.outputs
    inputs = torch.randn(n, d, dtype=torch.float32)
    targets = inputs @ torch.randn(d, k) + 0.01 * torch.randn(n, k)
    rows, target_rows = list(inputs), list(targets)
    nested, nested_targets = inputs.tolist(), targets.tolist()
    positive = inputs.abs() + 0.1
    positive_rows = list(positive)
    weights = pinv_train(inputs, targets)
    division_weights = division_train(positive, targets)

    network = VorlanTorch(show_errors=True)
    network.train(rows, target_rows, method="pseudo-inverse")
    division = VorlanTorch(show_errors=True)
    division.train(positive_rows, target_rows)

    pairs = [
        ("pseudo-inverse train, rows as tensors",
         lambda: network.train(rows, target_rows, method="pseudo-inverse"),
         lambda: pinv_train(torch.stack(rows), torch.stack(target_rows))),
        ("pseudo-inverse train, nested lists",
         lambda: network.train(nested, nested_targets, method="pseudo-inverse"),
         lambda: pinv_train(torch.tensor(nested), torch.tensor(nested_targets))),
        ("pseudo-inverse predict, rows as tensors",
         lambda: network.predict(rows),
         lambda: pinv_predict(rows, weights)),
        ("pseudo-inverse predict, nested lists",
         lambda: network.predict(nested),
         lambda: pinv_predict(torch.tensor(nested), weights)),
        ("division train, rows as tensors",
         lambda: division.train(positive_rows, target_rows),
         lambda: division_train(torch.stack(positive_rows), torch.stack(target_rows))),
        ("division predict, rows as tensors",
         lambda: division.predict(positive_rows),
         lambda: division_predict(positive_rows, division_weights)),
    ]

    print(f"torch {torch.__version__}, {torch.get_num_threads()} threads; n x d = {n} x {d}, {k} outputs; "
          f"median [low .. high] of {options.repeat} runs in turns")
    line = "{:<42} {:>26} {:>26} {:>22}"
    print(line.format("", "ours (s)", "plain torch (s)", "ours / plain torch"))
    for name, ours, reference in pairs:
        timings = interleaved({"ours": ours, "reference": reference}, repeat=options.repeat)
        print(line.format(name, timings["ours"].describe(" ", scale=1), timings["reference"].describe(" ", scale=1),
                          ratio(timings["ours"], timings["reference"]).describe("x", digits=2)))

    answers = torch.tensor(network.predict(rows[:5], decimal_places=4))
    error = (answers - targets[:5]).abs().max().item()
    difference = (torch.tensor(division.predict(positive_rows[:5])) -
                  torch.tensor(division_predict(positive_rows[:5], division_weights))).abs().max().item()
    print(f"largest error of the first five pseudo-inverse predictions: {error:.4f}")
    print(f"largest difference between the two division roads (first five): {difference:.2e}")


if __name__ == "__main__":
    main()
