"""A short tour of the kit on a small bundled example."""

import torch

from vorlan._activations import ActivationFunctions

print("== Activation table")
values = torch.tensor([[-2.0, -0.5, 0.0, 0.5, 2.0]])
table = ActivationFunctions()
for name in ("linear", "relu", "sigmoid", "tanh", "softmax", "swish"):
    print(f"{name:>8}:", [round(v, 4) for v in table.apply(values, name).flatten().tolist()])

print("\n== Tensors model: prompt normalisation and synonym shift")
from vorlan._tensors import VorlanTensors

model = VorlanTensors(architecture="multi_layer", show_errors=True)
print("hidden layer handed to the core network:", model.addHiddenLayer(num_neurons=4))
shift = model._VorlanTensors__k_v_shift  # the prompt chain shared by training and answering
for prompt in ("Bom dia! Qual o preço do automóvel?", "  Hello,   WORLD!!  ", "¿Dónde está la estación?"):
    print(f"{prompt!r:>42} -> {shift(query=prompt)!r}")
print("temporary directories removed:", model.close())
