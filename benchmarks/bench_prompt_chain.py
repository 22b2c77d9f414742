"""Prompts per second through the tensors model's prompt chain (normalize, synonym
shift, space collapsing), the native methods beside a straightforward Python
implementation of the same rules, in the same run, on the shipped synonym table.

    python -P benchmarks/bench_prompt_chain.py [--prompts N] [--repeat R]

(after the README's install, from the repository root; from a development
build, run tools/devbuild and put PYTHONPATH=$PWD in front)

The Python rules are the ones the tests compare the native chain with
(tests/tensors/prompt_chain_reference.py). Both sides run in turns after a
warm-up round, the same number of times (benchmarks/timing.py).
"""

import argparse
import importlib.util
import pathlib
import random
import sys
import types

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from timing import interleaved, ratio  # noqa: E402


def load_reference():
    """The plain-Python rules kept with the tests."""
    path = HERE.parent / "tests" / "tensors" / "prompt_chain_reference.py"
    spec = importlib.util.spec_from_file_location("prompt_chain_reference", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


reference = load_reference()


def native_chain(model):
    shift = model._VorlanTensors__k_v_shift
    spaces = model._VorlanTensors___normalize_spaces
    return lambda query: spaces(text=shift(query=query))


def make_model():
    """A tensors model whose core network is a stand-in (not needed by the chain)."""
    if "vorlan._vorlan_" not in sys.modules:
        stand_in = types.ModuleType("vorlan._vorlan_")
        stand_in.Vorlan = lambda **options: None
        sys.modules["vorlan._vorlan_"] = stand_in
    from vorlan._tensors import VorlanTensors

    return VorlanTensors(show_errors=False)


PUNCTUATION = [",", ".", "!", "?", "¿", "¡", ":", ";", " -", ""]


def random_prompt(generator, words=20):
    chosen = []
    for _ in range(words):
        word = generator.choice(reference.WORDS)
        if generator.random() < 0.2:
            word = word.upper() if generator.random() < 0.5 else word.capitalize()
        chosen.append(word + generator.choice(PUNCTUATION if generator.random() < 0.3 else [""]))
    return " ".join(chosen)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--prompts", type=int, default=2000)
    parser.add_argument("--repeat", type=int, default=5)
    options = parser.parse_args()
    from vorlan._constants import constants

    generator = random.Random(15)
    prompts = [random_prompt(generator) for _ in range(options.prompts)]
    model = make_model()
    native = native_chain(model)
    python = lambda query: reference.python_chain(query, constants)  # noqa: E731
    mismatches = sum(native(prompt) != python(prompt) for prompt in prompts)

    def over_prompts(function):
        return lambda: [function(prompt) for prompt in prompts]

    timings = interleaved({"native": over_prompts(native), "python": over_prompts(python)}, repeat=options.repeat)
    count = len(prompts)
    print(f"prompts of 20 words, shipped table of {sum(len(group) for group in constants)} entries; "
          f"{count} prompts a run, median [low .. high] of {options.repeat} runs in turns")
    for name, label in (("native", "native chain"), ("python", "python rules")):
        rates = timings[name].rates(count)
        print(f"{label:<14} {rates.describe(' prompts/s', digits=0)}  ({1e6 / rates.median:6.1f} us each)")
    speed = ratio(timings["python"], timings["native"])
    print(f"speed-up       {speed.describe('x', digits=2)}  (python time / native time, round by round; "
          f"results differing: {mismatches})")


if __name__ == "__main__":
    main()
