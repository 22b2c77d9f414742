"""Answers of a seeded model stay what they were when the recording in
answering_stability.json was made: stored prompts, prompts with one word
replaced, prompts with two words dropped and prompts of unknown words, asked
of two archives that share one folder (so that the second answers when the
first has nothing), without and with force_result. Forced answers drawn from a
random sample file at precision 0 are asked (they change what the instance
holds for the next prompt) but not compared there; the seeded picks compare
them: after random.seed(seed), prompts of unknown words at precision 0 and
with force_result. A seeded pick follows the order in which the file system
lists the sample files, so the picks are compared where the listing order is
the recording's.

    VORLAN_RECORD_ANSWERS=1 pytest tests/tensors/test_answering_stability.py

writes the recording anew from the build at hand."""

import json
import os
import random
import tempfile
from pathlib import Path

import pytest

from vorlan._tensors import VorlanTensors
from tests.tensors.conftest import listing_order, save_trained_archive  # noqa: E402

RECORDING = Path(__file__).with_name("answering_stability.json")

pytestmark = pytest.mark.usefixtures("system_temp")

SUBJECTS = """river mountain teacher doctor garden kitchen window market bridge station library
village forest island harbour castle farmer painter student baker sailor soldier engine
camera letter bottle pencil basket candle mirror ladder blanket wallet hammer
ocean desert valley meadow tower temple museum theatre bakery factory""".split()
QUALITIES = "old young bright quiet busy narrow heavy gentle famous hidden ancient modern".split()
VERBS = "build open carry paint clean repair visit find watch sell".split()
TEMPLATES = [
    "What colour is the {q} {s}",
    "How many {s} does the {q} {t} have",
    "Where can I {v} a {q} {s}",
    "Why does the {s} {v} the {t} every morning",
    "Who will {v} the {q} {s} near the {t}",
    "When did the {q} {s} first {v} a {t}",
]
UNKNOWN = """zephyr quartz nebula walrus tundra glacier cobalt saffron lantern orchid falcon
comet velvet marble thistle""".split()


def generated_pairs(count=300, seed=20):
    rng = random.Random(seed)
    pairs, seen = [], set()
    while len(pairs) < count:
        prompt = rng.choice(TEMPLATES).format(
            s=rng.choice(SUBJECTS), t=rng.choice(SUBJECTS), q=rng.choice(QUALITIES), v=rng.choice(VERBS)
        )
        if prompt.lower() in seen:
            continue
        seen.add(prompt.lower())
        answer = f"The {rng.choice(QUALITIES)} {rng.choice(SUBJECTS)} can {rng.choice(VERBS)} {rng.randint(2, 90)} times"
        pairs.append((prompt, answer))
    return pairs


def prompts_to_ask(pairs, seed=21):
    rng = random.Random(seed)
    asked = []
    for prompt, _ in rng.sample(pairs, 60):
        asked.append(prompt)
    for prompt, _ in rng.sample(pairs, 60):
        words = prompt.split()
        words[rng.randrange(len(words))] = rng.choice(SUBJECTS + QUALITIES)
        asked.append(" ".join(words))
    for prompt, _ in rng.sample(pairs, 60):
        words = prompt.split()
        for _ in range(2):
            del words[rng.randrange(len(words))]
        asked.append(" ".join(words))
    for _ in range(40):
        asked.append(" ".join(rng.choice(UNKNOWN) for _ in range(rng.randint(3, 7))))
    return asked


def archive(folder, name, pairs):
    return save_trained_archive(folder / f"{name}.json", pairs, folder / "models" / f"{name}.vortensors")


def ask(model, prompt, **options):
    return model.inference(messages=[{"role": "user", "content": prompt}], stream=False, **options)["answer"]


class RandomPicks:
    """Counts the calls of the random module's functions while answering."""

    def __init__(self, monkeypatch):
        self.calls = 0
        for name in ("randint", "randrange", "random", "choice"):
            original = getattr(random, name)

            def counting(*args, _original=original, **kwargs):
                self.calls += 1
                return _original(*args, **kwargs)

            monkeypatch.setattr(random, name, counting)


def loaded_model(tmp_path):
    """The first of two archives that share one folder, loaded, and the pairs."""
    (tmp_path / "models").mkdir(parents=True)
    pairs = generated_pairs()
    first = archive(tmp_path, "a_first", pairs[:150])
    archive(tmp_path, "b_second", pairs[150:])
    model = VorlanTensors()
    assert model.loadModel(model_path=first, progress=False)
    return model, pairs


def answers(tmp_path, picks=None):
    model, pairs = loaded_model(tmp_path)
    random.seed(5)
    unforced, loose, forced = {}, {}, {}
    try:
        for prompt in prompts_to_ask(pairs):
            unforced[prompt] = ask(model, prompt, force_result=False)
            loose[prompt] = ask(model, prompt, precision=0.6, force_result=False)
            before = picks.calls if picks else 0
            answer = ask(model, prompt)
            if picks is None or picks.calls == before:
                forced[prompt] = answer
    finally:
        model.close()
    return {"unforced": unforced, "precision 0.6, unforced": loose, "forced": forced}


SEEDS = (1, 2, 3, 4, 5, 6, 7, 8)
UNMATCHED = ("zephyr quartz nebula", "walrus tundra glacier cobalt", "comet velvet marble thistle saffron")


def seeded_picks(tmp_path):
    """For each seed, after random.seed(seed): the answers to prompts that
    match no sample file, asked at precision 0 without force_result and then
    with it (its last try is at precision 0); and the listing order of the
    sample files (extracted to the system temporary folder) the picks follow."""
    model, _ = loaded_model(tmp_path)
    picked = {}
    try:
        for seed in SEEDS:
            random.seed(seed)
            at_zero = [ask(model, prompt, precision=0, force_result=False) for prompt in UNMATCHED]
            picked[str(seed)] = at_zero + [ask(model, prompt) for prompt in UNMATCHED]
        order = listing_order(tempfile.gettempdir())
    finally:
        model.close()
    return {"answers": picked, "listing order": order}


@pytest.mark.skipif(not os.environ.get("VORLAN_RECORD_ANSWERS"), reason="records the answers anew")
def test_record_answers(tmp_path, monkeypatch):
    recorded = answers(tmp_path / "asked", RandomPicks(monkeypatch))
    recorded["seeded picks"] = seeded_picks(tmp_path / "seeded")
    RECORDING.write_text(json.dumps(recorded, indent=0, sort_keys=True) + "\n")


def test_answers_stay_as_recorded(tmp_path):
    recorded = json.loads(RECORDING.read_text())
    now = answers(tmp_path)
    for kind in ("unforced", "precision 0.6, unforced"):
        assert now[kind] == recorded[kind], kind
    assert len(recorded["forced"]) > 150
    assert {prompt: now["forced"][prompt] for prompt in recorded["forced"]} == recorded["forced"]


def test_seeded_picks_stay_as_recorded(tmp_path):
    recorded = json.loads(RECORDING.read_text())["seeded picks"]
    assert len({tuple(picked) for picked in recorded["answers"].values()}) == len(SEEDS)
    now = seeded_picks(tmp_path)
    if now["listing order"] != recorded["listing order"]:
        pytest.skip("this file system lists the sample files in another order than the recording's")
    assert now["answers"] == recorded["answers"]
