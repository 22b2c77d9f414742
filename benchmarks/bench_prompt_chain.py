"""Prompts per second through the tensors model's prompt chain (normalize, synonym
shift, space collapsing), the native methods beside a straightforward Python
implementation of the same rules, in the same run, on the shipped synonym table.

    python -P benchmarks/bench_prompt_chain.py [--prompts N] [--repeat R]

The Python rules below are also what the tests compare the native chain with.
"""

import argparse
import base64
import random
import re
import sys
import time
import types
import unicodedata

PREPOSITIONS = """
                a ao aos à às ante após até com contra de do da dos das desde em no na nos nas entre para pra pro por pelo pela pelos pelas perante sem sob sobre trás
                the an about above across after against along among around at before behind below beneath beside between beyond by despite during except for from in inside into near of off on onto out outside over past since through throughout to toward under until up with within without
                ante bajo cabe con contra de desde durante en entre hacia hasta mediante para por según sin sobre tras
                """
SEPARATORS = ",;.!¡?¿:_"


def remove_prepositions(text):
    pattern = r"\b(?:" + "|".join(PREPOSITIONS.split()) + r")\b"
    text = re.sub(pattern, "", str(text), flags=2)
    return re.sub(r"\s+", " ", text).strip()


def remove_special_characters(text):
    text = str(text).strip()
    start, end = 0, len(text)
    while start < end and unicodedata.category(text[start])[0] in "PS":
        start += 1
    while end > start and unicodedata.category(text[end - 1])[0] in "PS":
        end -= 1
    return text[start:end].strip()


def cut(piece):
    return piece[:-3] if len(piece) > 8 else piece


def normalize_text(text):
    text = str(text).strip()
    text = remove_special_characters(text=remove_prepositions(text=text))
    text = unicodedata.normalize("NFD", text.lower().strip())
    text = "".join(char for char in text if not unicodedata.combining(char))
    pieces, start = [], 0
    for position, char in enumerate(text):
        if char in SEPARATORS or char.isspace():
            if start < position:
                pieces.append(cut(text[start:position]))
            if char.isspace():
                pieces.append(char)
            start = position + 1
    if start < len(text):
        pieces.append(cut(text[start:]))
    return "".join(pieces).strip()


def decoding(coding):
    return base64.b64decode(coding[::-1]).decode("utf-8")


def k_v_shift(query, constants):
    """The shift; on a failure, the text as far as it got, lower-cased and stripped."""
    text = str(query).strip()
    try:
        text = normalize_text(text)
        for group in constants:
            for entry in group:
                variant = decoding(entry)
                if variant != " ":
                    variant = variant.lower().strip()
                if variant != " " and " " in variant:
                    if variant in text:
                        text = text.replace(variant, decoding(group[-1])).strip()
                else:
                    pieces = text.split(" ")
                    text = " ".join(decoding(group[-1]) if piece == variant else piece for piece in pieces)
        seen, kept = set(), []
        for token in text.split():
            if token not in seen:
                seen.add(token)
                kept.append(token)
        return " ".join(kept).lower().strip()
    except Exception:
        return str(text).lower().strip()


def normalize_spaces(text):
    return re.sub(" {2,}", " ", str(text).strip())


def python_chain(query, constants):
    return normalize_spaces(k_v_shift(query, constants))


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


WORDS = (
    "bom dia obrigado muito gracias thank you very much o a de preço carro automóvel casa comprar "
    "ajuda médico cidade amigo livro cachorro gato escola problema erro informação aprender "
    "qual é como onde quando por que the of to in and what is where when why para con sin "
    "informação relatório reunião computador telefone dinheiro trabalho água comida rápido grande"
).split()
PUNCTUATION = [",", ".", "!", "?", "¿", "¡", ":", ";", " -", ""]


def random_prompt(generator, words=20):
    chosen = []
    for _ in range(words):
        word = generator.choice(WORDS)
        if generator.random() < 0.2:
            word = word.upper() if generator.random() < 0.5 else word.capitalize()
        chosen.append(word + generator.choice(PUNCTUATION if generator.random() < 0.3 else [""]))
    return " ".join(chosen)


def rates(functions, prompts, repeat):
    """Prompts per second of each function, best of `repeat` rounds; the rounds
    alternate between the functions, so a busy spell of the machine weighs on
    both alike."""
    best = [float("inf")] * len(functions)
    for _ in range(repeat):
        for index, function in enumerate(functions):
            started = time.perf_counter()
            for prompt in prompts:
                function(prompt)
            best[index] = min(best[index], time.perf_counter() - started)
    return [len(prompts) / seconds for seconds in best]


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
    python = lambda query: python_chain(query, constants)  # noqa: E731
    mismatches = sum(native(prompt) != python(prompt) for prompt in prompts)
    native_rate, python_rate = rates([native, python], prompts, options.repeat)
    print(f"prompts of 20 words, shipped table of {sum(len(group) for group in constants)} entries")
    print(f"native chain   {native_rate:10.0f} prompts/s  ({1e6 / native_rate:6.1f} us each)")
    print(f"python rules   {python_rate:10.0f} prompts/s  ({1e6 / python_rate:6.1f} us each)")
    print(f"ratio          {native_rate / python_rate:10.2f} x   (results differing: {mismatches})")


if __name__ == "__main__":
    main()
