"""Times the language model and the layer's training against plain torch.

Run from the repository root after a development build:

    PYTHONPATH=$PWD python3 benchmarks/bench_transformer.py [--repeat N]

Two comparisons, in one process:

- TransformerVorlan's forward pass beside the very same embedding, positional
  encoding and decoder stack followed by a plain torch.nn.Linear head (the
  reference builds the same causal mask and passes it for the memory too);
- VorlanTransformer.train_layer by pseudo-inverse beside torch.linalg.pinv and
  one matrix product on the same augmented features (the inputs, their row
  product and a column of ones).

The ratio is ours over the reference; 1.00 means no overhead.
"""

import argparse
import math
import time

import torch

from vorlan._transformer_vorlan import TransformerVorlan
from vorlan._vorlan_transformer import VorlanTransformer


def best_of_pair(repeat, ours, theirs):
    """Best times of the two functions, run in turns so that both meet the same machine load."""
    ours(), theirs()  # warm-up
    best = [math.inf, math.inf]
    for _ in range(repeat):
        for index, function in enumerate((ours, theirs)):
            start = time.perf_counter()
            function()
            best[index] = min(best[index], time.perf_counter() - start)
    return best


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
    print(f"torch {torch.__version__}, {torch.get_num_threads()} threads, best of {options.repeat}")
    line = "{:<58} {:>10.2f} ms {:>8}"

    # ---------------------------------------------------------------- language model
    lm = TransformerVorlan(options.embedding, options.block, options.heads, options.layers, 0.1,
                           options.vocabulary).eval()
    head = torch.nn.Linear(options.embedding, options.vocabulary).eval()
    reference = plain_head_model(lm, head)
    tokens = torch.randint(0, options.vocabulary, (options.batch, options.block))
    with torch.no_grad():
        assert lm(tokens).shape == reference(tokens).shape
        ours, theirs = best_of_pair(options.repeat, lambda: lm(tokens), lambda: reference(tokens))
    print(f"language model: batch {options.batch} x {options.block} tokens, width {options.embedding}, "
          f"{options.layers} layers, {options.vocabulary} words")
    print(line.format("decoder + torch.nn.Linear head (reference)", theirs * 1e3, ""))
    print(line.format("TransformerVorlan forward", ours * 1e3, f"x{ours / theirs:.2f}"))

    # ---------------------------------------------------------------- layer training
    n, d, m = options.samples, options.features, options.outputs
    inputs = torch.rand(n, d) + 0.5
    targets = inputs @ torch.randn(d, m)
    augmented = torch.cat([inputs, inputs.prod(dim=1, keepdim=True), torch.ones(n, 1)], dim=1)
    layer = VorlanTransformer(d, m)
    ours, theirs = best_of_pair(options.repeat, lambda: layer.train_layer(inputs, targets),
                                lambda: torch.linalg.pinv(augmented) @ targets)
    solved = torch.linalg.pinv(augmented) @ targets
    print(f"layer training: {n} samples x {d} features, {m} outputs")
    print(line.format("torch.linalg.pinv + matmul on the same features (reference)", theirs * 1e3, ""))
    print(line.format("VorlanTransformer.train_layer (pseudo-inverse)", ours * 1e3, f"x{ours / theirs:.2f}"))
    print(f"largest difference between the two solutions: {(layer.weights.data - solved).abs().max().item():.2e}")


if __name__ == "__main__":
    main()
