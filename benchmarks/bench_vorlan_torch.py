"""Times VorlanTorch training and prediction against the bare solve.

Run from the repository root after a development build:

    PYTHONPATH=$PWD python3 benchmarks/bench_vorlan_torch.py [--repeat N]

The pseudo-inverse road is timed beside torch.linalg.pinv plus one matrix
product on the same float32 matrix, in the same process; the ratio is the
overhead the network adds around the solve (conversion, per-sample prediction,
the list form of the weights). The division road has no library counterpart
and is timed alone.
"""

import argparse
import time

import torch

from vorlan._vorlan_torch import VorlanTorch


def best_of(repeat, function):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=10_000)
    parser.add_argument("--features", type=int, default=1_000)
    parser.add_argument("--outputs", type=int, default=10)
    parser.add_argument("--repeat", type=int, default=3)
    options = parser.parse_args()

    torch.manual_seed(0)
    n, d, k = options.samples, options.features, options.outputs
    inputs = torch.randn(n, d, dtype=torch.float32)
    targets = inputs @ torch.randn(d, k) + 0.01 * torch.randn(n, k)
    rows, target_rows = list(inputs), list(targets)
    nested, nested_targets = inputs.tolist(), targets.tolist()

    print(f"torch {torch.__version__}, {torch.get_num_threads()} threads; n x d = {n} x {d}, {k} outputs, "
          f"best of {options.repeat}")

    reference = best_of(options.repeat, lambda: torch.linalg.pinv(inputs) @ targets)
    reference_predict = best_of(options.repeat, lambda: (inputs @ (torch.linalg.pinv(inputs) @ targets)).tolist())

    network = VorlanTorch(show_errors=True)
    train_rows = best_of(options.repeat, lambda: network.train(rows, target_rows, method="pseudo-inverse"))
    predict_rows = best_of(options.repeat, lambda: network.predict(rows))
    answers = network.predict(rows[:5], decimal_places=4)
    error = (torch.tensor(answers) - targets[:5]).abs().max().item()

    train_nested = best_of(1, lambda: network.train(nested, nested_targets, method="pseudo-inverse"))
    predict_nested = best_of(1, lambda: network.predict(nested))

    division = VorlanTorch(show_errors=True)
    positive = inputs.abs() + 0.1
    division_rows = list(positive)
    train_division = best_of(options.repeat, lambda: division.train(division_rows, target_rows))
    predict_division = best_of(options.repeat, lambda: division.predict(division_rows))

    line = "{:<52} {:>9.3f} s {:>8}"
    print(line.format("torch.linalg.pinv + matmul (reference)", reference, ""))
    print(line.format("reference solve + prediction matmul + tolist", reference_predict, ""))
    print(line.format("pseudo-inverse train, rows as tensors", train_rows, f"x{train_rows / reference:.2f}"))
    print(line.format("pseudo-inverse predict, rows as tensors", predict_rows, ""))
    print(line.format("pseudo-inverse train, nested lists", train_nested, f"x{train_nested / reference:.2f}"))
    print(line.format("pseudo-inverse predict, nested lists", predict_nested, ""))
    print(line.format("division train, rows as tensors", train_division, ""))
    print(line.format("division predict, rows as tensors", predict_division, ""))
    print(f"largest error of the first five predictions: {error:.4f}")


if __name__ == "__main__":
    main()
