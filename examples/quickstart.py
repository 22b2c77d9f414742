"""A short tour of the kit on a small bundled example."""

import torch

from vorlan._activations import ActivationFunctions

print("== Activation table")
values = torch.tensor([[-2.0, -0.5, 0.0, 0.5, 2.0]])
table = ActivationFunctions()
for name in ("linear", "relu", "sigmoid", "tanh", "softmax", "swish"):
    print(f"{name:>8}:", [round(v, 4) for v in table.apply(values, name).flatten().tolist()])

print("\n== Tensor network: trained in one pass")
from vorlan._vorlan_torch import VorlanTorch

inputs = [[1.0, 2.0], [3.0, 4.0], [5.0, 6.0], [7.0, 9.0]]
outputs = [[a + b, 2 * a] for a, b in inputs]
network = VorlanTorch()
network.train(inputs, outputs, method="pseudo-inverse")  # one solve, no gradient descent
print("pseudo-inverse:", network.predict([[2.0, 3.0], [10.0, 1.0]], decimal_places=2))
print("inner length fitted:", network.predict([[2.0]], decimal_places=2))  # padded to [2.0, 0.0]

flat = VorlanTorch()
flat.addHiddenLayer(1)  # one random hidden neuron in front of the weights
flat.train([1, 2, 3], [2, 4, 6])  # division per sample on flat lists
print("division:", flat.predict([1, 2, 3], decimal_places=3))

print("\n== Tensors model: prompt normalisation and synonym shift")
from vorlan._tensors import VorlanTensors

model = VorlanTensors(architecture="multi_layer", show_errors=True)
print("hidden layer handed to the core network:", model.addHiddenLayer(num_neurons=4))
shift = model._VorlanTensors__k_v_shift  # the prompt chain shared by training and answering
for prompt in ("Buenos días! ¿Cuál es el precio del coche?", "  Hello,   WORLD!!  ", "Obrigado pela ajuda!"):
    print(f"{prompt!r:>42} -> {shift(query=prompt)!r}")
print("temporary directories removed:", model.close())

print("\n== Tensors model: training on the bundled dataset")
import os

dataset = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "kit_questions.json")
model = VorlanTensors(show_errors=True)
print("trained:", model.fit(dataset_path=dataset, progress=False))
work = model._VorlanTensors__files_path  # the work directory that training filled
print("sample files:", sorted(name for name in os.listdir(work) if name.endswith(".tensor"))[:6], "...")
keys = model._VorlanTensors__value_to_key(tokens=["vorlan", "dataset"], save_path=os.path.join(work, "inputs"))
print("keys of 'vorlan dataset' in the prompt dictionary:", keys)

import shutil
import tempfile

saved = tempfile.mkdtemp(prefix="quickstart-")
archive = os.path.join(saved, "kit_questions")
print("saved:", model.saveModel(model_path=archive, progress=False))  # packs and removes the work directory
print("model file:", sorted(os.listdir(saved)), os.path.getsize(archive + ".vortensors"), "bytes")
reloaded = VorlanTensors()
print("loaded again:", reloaded.loadModel(model_path=archive + ".vortensors", progress=False))
print("network configuration read back:", reloaded._VorlanTensors__vorlan_configuration)

print("\n== Tensors model: answering chat messages")
question = [{"role": "user", "content": "How does a Vorlan network learn?"}]
print("whole answer:", reloaded.inference(messages=question, stream=False)["answer"])
reloaded.delay = 0.0  # seconds between streamed words
words = [item["next_token"] for item in reloaded.inference(messages=question, stream=True)]
print("streamed words:", words)
near = [{"role": "user", "content": "How does the Vorlan network learn its weights?"}]
print("near match at precision 0.5:", reloaded.predict(messages=near, stream=False, precision=0.5)["answer"])
unknown = [{"role": "user", "content": "zebra quantum marmalade"}]
print("unknown prompt, not forced:", repr(reloaded.inference(messages=unknown, stream=False, precision=1.0,
                                                              force_result=False)["answer"]))
print("temporary directories removed:", model.close() and reloaded.close())
shutil.rmtree(saved)
