"""Forecasting a series with VorlanTimeSeries.

    python -P examples/series_example.py

(after the README's install, from the repository root; from a development
build, run tools/devbuild and put PYTHONPATH=$PWD in front)

A damped wave is learned twice: once as a long-term memory, whose pattern is
continued from the nearest remembered point, and once through the core
network, which learns each step's successor in one pass. Both forecast the
next eight values; the network model is saved, loaded and asked again.
"""
import math
import os
import tempfile

from vorlan._seriesnet import VorlanTimeSeries

series = [round(math.sin(t / 3) * 0.97**t, 4) for t in range(60)]
history, future = series[:52], series[52:]

# Each element is a row of the last three values, so a step sees where the
# wave is heading, not only where it is.
rows = [history[t - 2 : t + 1] for t in range(2, len(history))]

# Long-term memory: training keeps the rows; prediction continues them.
memory = VorlanTimeSeries()
memory.train(input_layer=rows)
print("memory continuation:", [row[-1] for row in memory.predict(predictions=8, decimal_places=3)])

# Network road: the core network learns row -> next row.
network = VorlanTimeSeries()
network.memory_type = "without_memory"
network.addHiddenLayer(num_neurons=32)
network.train(input_layer=rows, activation_function="tanh")
forecast = [row[-1] for row in network.predict(predictions=8, decimal_places=3)]
print("network roll-out:   ", forecast)
print("true values:        ", [round(v, 3) for v in future])
print("last value repeated:", [round(history[-1], 3)] * 8)

with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "wave")
    network.saveModel(model_path=path)
    again = VorlanTimeSeries()
    again.memory_type = "without_memory"
    again.loadModel(model_path=path)
    print("after loading:      ", [row[-1] for row in again.predict(predictions=8, decimal_places=3)])
