"""The README's Python blocks and the scripts in examples/ run as a new user
runs them: each in a fresh folder, twice in a row in that same folder (so files
the first run left behind are there for the second), and both runs print the
same, with no error report. The runs go side by side to keep the test short."""

import os
import re
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

pytest.importorskip("torch")
import vorlan  # noqa: E402  (the package the examples import, wherever it was installed)

ROOT = Path(__file__).resolve().parents[1]
EXAMPLES = ROOT / "examples"


def readme_blocks():
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    return re.findall(r"^```python\n(.*?)^```", text, re.S | re.M)


def cases():
    found = [(f"README block {number}", code) for number, code in enumerate(readme_blocks(), 1)]
    found += [(f"examples/{script.name}", script.read_text(encoding="utf-8")) for script in sorted(EXAMPLES.glob("*.py"))]
    return found


CASES = cases()


def run_twice(folder, code):
    # The folder looks like the repository root to a README block (which names
    # examples/data/...); a script keeps finding its data beside itself.
    shutil.copytree(EXAMPLES / "data", folder / "examples" / "data")
    script = folder / "examples" / "run_me.py"
    script.write_text(code, encoding="utf-8")
    env = dict(os.environ)
    package_parent = str(Path(vorlan.__path__[0]).resolve().parent)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [package_parent, env.get("PYTHONPATH")]))
    # The examples are small: one thread each keeps the side-by-side runs from
    # crowding each other out of a busy machine.
    env["OMP_NUM_THREADS"] = "1"
    runs = []
    for _ in range(2):
        runs.append(subprocess.run([sys.executable, "-P", str(script)], cwd=folder, env=env, capture_output=True,
                                   text=True, timeout=300))
    return runs


@pytest.fixture(scope="module")
def results(tmp_path_factory):
    with ThreadPoolExecutor(max_workers=len(CASES)) as pool:
        futures = {name: pool.submit(run_twice, tmp_path_factory.mktemp("example"), code) for name, code in CASES}
        return {name: future.result() for name, future in futures.items()}


def test_readme_has_python_blocks():
    assert len(readme_blocks()) >= 2


@pytest.mark.parametrize("name", [name for name, _ in CASES])
def test_example_runs_twice_with_the_same_output(results, name):
    first, second = results[name]
    for run in (first, second):
        assert run.returncode == 0, run.stderr[-3000:]
        assert run.stdout.strip(), "the example printed nothing"
        assert "ERROR in" not in run.stdout + run.stderr, (run.stdout + run.stderr)[-3000:]
    assert first.stdout == second.stdout
