"""Times the text dataset readers on a generated Markdown file.

    python -P benchmarks/bench_text_datasets.py [--megabytes N] [--repeat N]

(after the README's install, from the repository root; from a development
build, run tools/devbuild and put PYTHONPATH=$PWD in front)

The segment stream is timed beside a plain-Python cutter that gives the same
segments for this file (lines, bullet blocks, code blocks) from the same
incremental decoder, in the same process: the two run in turns, after a
warm-up round, the same number of times (benchmarks/timing.py); the ratio is
taken round by round. The record reader and the in-memory reader are timed
alone (records per second), the same way.
"""

import argparse
import codecs
import os
import sys
import tempfile
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import interleaved, ratio  # noqa: E402

BLOCK = (
    "What is item {i}?\n"
    "Item {i} is a thing with a name and a number.\n"
    "Its parts:\n"
    "- first part of {i}\n"
    "- second part of {i}\n"
    "```\n"
    "show({i})\n"
    "```\n"
    "Is it small? Yes, it is small. Is it old? Quite old.\n"
    "\n"
)


def python_segments(path):
    """The lines mode, in Python: what the stream yields for this file."""
    decoder = codecs.getincrementaldecoder("utf-8")("ignore")
    buffer, bullets, held = "", [], []

    def fenced(part):
        held.append(part)
        joined = "\n".join(held)
        if joined.count("```") % 2:
            return None
        held.clear()
        return joined

    def finish(part):
        whole = fenced(part)
        if whole is not None and whole.strip():
            return whole.strip()
        return None

    with open(path, "rb") as source:
        while True:
            chunk = source.read(65536)
            if not chunk:
                break
            buffer += decoder.decode(chunk)
            *lines, buffer = buffer.split("\n")
            for line in lines:
                stripped = line.strip()
                if stripped.startswith("-") or stripped.startswith("* "):
                    bullets.append(stripped)
                    continue
                if bullets:
                    out = finish("\n".join(bullets))
                    bullets = []
                    if out:
                        yield out
                out = finish(line)
                if out:
                    yield out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--megabytes", type=float, default=20)
    parser.add_argument("--repeat", type=int, default=3)
    options = parser.parse_args()

    sibling = types.ModuleType("vorlan._vorlan_")
    sibling.Vorlan = lambda architecture="multi_layer", fx=False: object()
    sys.modules.setdefault("vorlan._vorlan_", sibling)
    from vorlan._tensors import VorlanTensors

    model = VorlanTensors()
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "bench.md")
        with open(path, "w", encoding="utf-8") as file:
            i = 0
            while file.tell() < options.megabytes * 1e6:
                file.write(BLOCK.format(i=i))
                i += 1
            file.write("The end.\n")
        size = os.path.getsize(path) / 1e6

        def stream():
            return list(model._VorlanTensors__get_stream_txt(path))

        def plain():
            return list(python_segments(path))

        timings = interleaved({"ours": stream, "plain": plain}, repeat=options.repeat)
        segments, expected = timings["ours"].result, timings["plain"].result
        assert segments == expected, "the two cutters disagree"
        print(f"{size:.1f} MB; median [low .. high] of {options.repeat} runs, the two cutters in turns")
        print(f"segment stream   {len(segments):9d} segments  {timings['ours'].rates(size).describe(' MB/s', digits=1)}")
        print(f"plain Python     {len(expected):9d} segments  {timings['plain'].rates(size).describe(' MB/s', digits=1)}")
        print(f"ratio (plain time / our time, round by round): "
              f"{ratio(timings['plain'], timings['ours']).describe('x', digits=2)}")

        records = interleaved({"records": lambda: list(model._VorlanTensors__stream_txt_records(path))},
                              repeat=options.repeat)["records"]
        count = len(records.result)
        print(f"text records     {count:9d} records  {records.rates(count).describe(' records/s', digits=0)}")

        with open(path, encoding="utf-8") as file:
            text = file.read(2_000_000)
        memory = interleaved({"memory": lambda: list(model._VorlanTensors__stream_string_records(text))},
                             repeat=options.repeat)["memory"]
        count = len(memory.result)
        print(f"in-memory text   {len(text) / 1e6:7.1f} MB  {count:9d} records  "
              f"{memory.rates(count).describe(' records/s', digits=0)}")


if __name__ == "__main__":
    main()
