"""A short tour of the kit on a small bundled example, through the methods a user calls."""

import os
import tempfile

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
network.train(inputs, outputs, method="pseudo-inverse")  # one least-squares solve, no gradient descent
print("pseudo-inverse:", network.predict([[2.0, 3.0], [10.0, 1.0]], decimal_places=2))
print("inner length fitted:", network.predict([[2.0]], decimal_places=2))  # padded to [2.0, 0.0]

line = VorlanTorch()  # no intercept of its own: a column of ones carries it
line.train([[x, 1.0] for x in range(5)], [[3 * x + 5] for x in range(5)], method="pseudo-inverse")
print("3x + 5 at x = 10, through a column of ones:", line.predict([[10.0, 1.0]], decimal_places=2))

flat = VorlanTorch()
flat.train([1, 2, 3], [2, 4, 6])  # division (the default): one weight per training position
print("division on the training inputs:", flat.predict([1, 2, 3], decimal_places=3))

print("\n== Tensors model: training, saving and loading")
from vorlan._tensors import VorlanTensors

dataset = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "kit_questions.json")
with tempfile.TemporaryDirectory() as folder:  # a fresh folder: saving never overwrites an archive
    model = VorlanTensors()
    print("trained:", model.fit(dataset_path=dataset, progress=False))
    print("saved:", model.saveModel(model_path=os.path.join(folder, "kit.vortensors"), progress=False))
    print("folder:", os.listdir(folder))
    answering = VorlanTensors()
    print("loaded:", answering.loadModel(model_path=folder, progress=False))  # the folder's first archive

    def ask(prompt, **options):
        messages = [{"role": "user", "content": prompt}]
        return answering.inference(messages=messages, stream=False, **options)["answer"]

    print("\n== Tensors model: answering chat messages")
    print("stored prompt:", ask("How does a Vorlan network learn?"))
    answering.delay = 0.0  # seconds between streamed words
    question = [{"role": "user", "content": "How does a Vorlan network learn?"}]
    stream = answering.inference(messages=question, stream=True, force_result=False)  # word by word
    print("streamed words:", [item["next_token"] for item in stream])

    # Prompts are normalised before matching: case, punctuation, prepositions
    # (and the English articles), word order and synonyms make no difference.
    for prompt in ("WHAT IS THE VORLAN KIT", "kit vorlan what is", "Hi!"):
        print(f"{prompt!r:>26} -> {ask(prompt, force_result=False)!r}")
    # A changed word usually finds nothing; without force_result the answer is then empty.
    print("a changed word, not forced:", repr(ask("Which module does the kit offer?", force_result=False)))
    print("unknown prompt, not forced:", repr(ask("zebra quantum marmalade", force_result=False)))
    print("unknown prompt, forced (some stored answer):", bool(ask("zebra quantum marmalade")))
    print("temporary directories removed:", model.close() and answering.close())
