"""A short tour of the kit on a small bundled example."""

import torch

from vorlan._activations import ActivationFunctions

print("== Activation table")
values = torch.tensor([[-2.0, -0.5, 0.0, 0.5, 2.0]])
table = ActivationFunctions()
for name in ("linear", "relu", "sigmoid", "tanh", "softmax", "swish"):
    print(f"{name:>8}:", [round(v, 4) for v in table.apply(values, name).flatten().tolist()])
