"""The one-pass layer on its own, then as the output layer of a small language model.

    python -P examples/transformer_example.py

(after the README's install, from the repository root; from a development
build, run tools/devbuild and put PYTHONPATH=$PWD in front)
"""

import torch

from vorlan._transformer_vorlan import TransformerVorlan
from vorlan._vorlan_transformer import VorlanTransformer

torch.manual_seed(0)

# 1. A layer trained in one pass: no gradient steps, no epochs.
inputs = torch.rand(64, 3)
targets = inputs @ torch.tensor([[1.0, -2.0], [0.5, 0.0], [3.0, 1.0]]) + 0.25
layer = VorlanTransformer(3, 2)
layer.train_layer(inputs, targets)  # pseudo-inverse by default
print("pseudo-inverse, largest error:", (layer(inputs) - targets).abs().max().item())
print("feature weights (outputs x features):", layer.weights_data.tolist())
layer.train_layer(inputs, targets, method="division")
print("division, largest error on the training rows:", (layer(inputs) - targets).abs().max().item())

# 2. A character-level decoder whose output layer is trained on its own
#    decoder rows, with the next character as the target.
text = "the cat sat on the mat. the cat ate the rat. "
alphabet = sorted(set(text))
index = {character: position for position, character in enumerate(alphabet)}
block = 16
lm = TransformerVorlan(embedding_dim=32, block_size=block, number_heads=4, number_layers=1, dropout=0.0,
                       vocab_size=len(alphabet)).eval()

codes = torch.tensor([index[character] for character in text])
windows = torch.stack([codes[start:start + block] for start in range(len(codes) - block)])
following = torch.stack([codes[start + 1:start + block + 1] for start in range(len(codes) - block)])

# The rows the output layer sees are what the model computes before it: run
# the model with the layer replaced by an identity to collect them.
with torch.no_grad():
    output_layer, lm.vorlan_layer = lm.vorlan_layer, torch.nn.Identity()
    rows = lm(windows).reshape(-1, 32)
    lm.vorlan_layer = output_layer
    one_hot = torch.nn.functional.one_hot(following.reshape(-1), len(alphabet)).float()
    lm.vorlan_layer.train_layer(rows, one_hot)
    scores = lm(windows)
accuracy = (scores.argmax(-1) == following).float().mean().item()
print(f"next-character accuracy on the text: {accuracy:.2f}")

prompt = "the cat "
with torch.no_grad():
    generated = prompt
    for _ in range(24):
        context = torch.tensor([[index[character] for character in generated[-block:]]])
        generated += alphabet[lm(context)[0, -1].argmax().item()]
print("continuation:", repr(generated))
