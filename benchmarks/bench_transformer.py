"""Times the language model and the layer's training against plain torch.

    python -P benchmarks/bench_transformer.py [--repeat N]

(after the README's install, from the repository root; from a development
build, run tools/devbuild and put PYTHONPATH=$PWD in front)

Two comparisons, in one process:

- TransformerVorlan's forward pass beside the very same embedding, positional
  encoding and decoder stack followed by a plain torch.nn.Linear head (the
  reference builds the same causal mask and passes it for the memory too);
- VorlanTransformer.train_layer by pseudo-inverse beside torch.linalg.pinv and
  one matrix product on the same augmented features (the inputs, their row
  product and a column of ones).

Each pair runs in turns, after a warm-up round, the same number of times
(benchmarks/timing.py); times are medians with the lowest and highest run. The
ratio is ours over the reference, round by round; 1.00 means no overhead.
"""

import argparse
import math
import os
import sys

import torch

from vorlan._transformer_vorlan import TransformerVorlan
from vorlan._vorlan_transformer import VorlanTransformer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import interleaved, ratio  # noqa: E402


def pair(repeat, ours, theirs):
    """Our timing, the reference's, and the ratio of the two, run in turns."""
    timings = interleaved({"ours": ours, "reference": theirs}, repeat=repeat)
    return timings["ours"], timings["reference"], ratio(timings["ours"], timings["reference"])


def plain_head_model(lm, head):
    def run(tokens):
        length = tokens.shape[1]
        embedded = lm.dropout(lm.embedding(tokens) + lm.positional_encoding[:, :length].to(tokens.device))
        mask = torch.triu(torch.ones(length, length, device=tokens.device) * -math.inf, diagonal=1)
        rows = lm.multi_head_attention(embedded, memory=embedded, tgt_mask=mask, memory_mask=mask)
        return head(rows)

    return run


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--embedding", type=int, default=128)
    parser.add_argument("--heads", type=int, default=4)
    parser.add_argument("--layers", type=int, default=2)
    parser.add_argument("--block", type=int, default=64)
    parser.add_argument("--batch", type=int, default=16)
    parser.add_argument("--vocabulary", type=int, default=2000)
    parser.add_argument("--samples", type=int, default=4000)
    parser.add_argument("--features", type=int, default=256)
    parser.add_argument("--outputs", type=int, default=64)
    parser.add_argument("--repeat", type=int, default=10)
    parser.add_argument("--threads", type=int, default=2, help="torch threads (the default suits a shared machine)")
    options = parser.parse_args()

    torch.set_num_threads(options.threads)
    torch.manual_seed(0)
    print(f"torch {torch.__version__}, {torch.get_num_threads()} threads, "
          f"median [low .. high] of {options.repeat} runs in turns")
    line = "{:<62} {:>28} {:>24}"

    # ---------------------------------------------------------------- language model
    lm = TransformerVorlan(options.embedding, options.block, options.heads, options.layers, 0.1,
                           options.vocabulary).eval()
    head = torch.nn.Linear(options.embedding, options.vocabulary).eval()
    reference = plain_head_model(lm, head)
    tokens = torch.randint(0, options.vocabulary, (options.batch, options.block))
    with torch.no_grad():
        assert lm(tokens).shape == reference(tokens).shape
        ours, theirs, overhead = pair(options.repeat, lambda: lm(tokens), lambda: reference(tokens))
    print(f"language model: batch {options.batch} x {options.block} tokens, width {options.embedding}, "
          f"{options.layers} layers, {options.vocabulary} words")
    print(line.format("decoder + torch.nn.Linear head (reference)", theirs.describe(digits=2), ""))
    print(line.format("TransformerVorlan forward", ours.describe(digits=2), overhead.describe("x", digits=2)))

    # ---------------------------------------------------------------- layer training
    n, d, m = options.samples, options.features, options.outputs
    inputs = torch.rand(n, d) + 0.5
    targets = inputs @ torch.randn(d, m)
    augmented = torch.cat([inputs, inputs.prod(dim=1, keepdim=True), torch.ones(n, 1)], dim=1)
    layer = VorlanTransformer(d, m)
    ours, theirs, overhead = pair(options.repeat, lambda: layer.train_layer(inputs, targets),
                                  lambda: torch.linalg.pinv(augmented) @ targets)
    solved = torch.linalg.pinv(augmented) @ targets
    print(f"layer training: {n} samples x {d} features, {m} outputs")
    print(line.format("torch.linalg.pinv + matmul on the same features (reference)", theirs.describe(digits=2), ""))
    print(line.format("VorlanTransformer.train_layer (pseudo-inverse)", ours.describe(digits=2),
                      overhead.describe("x", digits=2)))
    print(f"largest difference between the two solutions: {(layer.weights.data - solved).abs().max().item():.2e}")


if __name__ == "__main__":
    main()
