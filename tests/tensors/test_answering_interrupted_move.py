"""Ctrl-C while a load waits for another process: an answer that moves to
another archive of the model's folder, or a loadModel called directly, is
interrupted while it waits for an extraction folder's lock. The instance is
left whole (on the archive it had, its mark only in that archive's folder),
the question is answered right the next time, close() cleans up and says so,
and nothing of the instance is left in the temporary folder."""

import fcntl
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

import pytest

from vorlan._tensors import VorlanTensors
from tests.tensors.conftest import save_trained_archive
from tests.tensors.test_answering_turns import line_within

FIRST = [("what colour is the evening sky", "the evening sky is red")]
SECOND = [("how many legs has a garden spider", "a garden spider has eight legs")]


@pytest.fixture(scope="module")
def archives(tmp_path_factory):
    """The first and second archive in one folder (an answer of the first
    moves to the second), and another archive with the second's base name
    elsewhere, whose extraction folder takes the plain name first."""
    root = tmp_path_factory.mktemp("interrupted-move")
    first = save_trained_archive(root / "first.json", FIRST, root / "models" / "a.vortensors")
    second = save_trained_archive(root / "second.json", SECOND, root / "models" / "b.vortensors")
    (root / "elsewhere").mkdir()
    namesake = shutil.copyfile(first, root / "elsewhere" / "b.vortensors")
    return first, second, str(namesake)


# The child loads the first archive, reports its extraction folder, and waits
# for a line; then it asks the second archive's question (or loads the second
# archive) and reports, when KeyboardInterrupt reaches it, whether the
# instance is whole. At the next line it asks again and closes, or only closes
# (`then` "closes at once"). With the points "joining" and "unpacking", its
# unpacking stops once the archive is unpacked, until a line comes.
CHILD = """
import json, os, sys
from vorlan._tensors import VorlanTensors

first, second, question, point, call, then = sys.argv[1:]
P = "_VorlanTensors__"
temp = os.path.realpath(os.environ["TMPDIR"])

def ask():
    return model.inference(messages=[{"role": "user", "content": question}], stream=False,
                           force_result=False)["answer"]

def whole():
    path, folder = getattr(model, P + "model_path"), getattr(model, P + "extraction_directory")
    try:
        with open(os.path.join(folder, ".provenance"), encoding="utf-8") as marker:
            holds = json.load(marker)["archive"] == os.path.abspath(path)
    except OSError:
        holds = False
    own = ".%d." % os.getpid()
    marked = [os.path.realpath(where) for where, _, names in os.walk(temp)
              for name in names if name.startswith(own) and name.endswith(".user")]
    return {"its folder holds its archive": holds, "marked only there": marked == [os.path.realpath(folder)],
            "loaded": getattr(model, P + "loaded_model") is True}

model = VorlanTensors()
assert model.loadModel(model_path=first, progress=False)
print("loaded", json.dumps(getattr(model, P + "extraction_directory")), flush=True)
if point in ("joining", "unpacking"):
    unpack = getattr(model, P + "decompact_model")
    def unpack_then_wait(**arguments):
        unpacked = unpack(**arguments)
        print("unpacked", flush=True)
        sys.stdin.readline()
        return unpacked
    setattr(model, P + "decompact_model", unpack_then_wait)
sys.stdin.readline()
try:
    if call == "answer":
        print("finished", json.dumps(ask()), flush=True)
    else:
        print("finished", json.dumps(model.loadModel(model_path=second, progress=False)), flush=True)
except KeyboardInterrupt:
    print("interrupted", json.dumps(whole()), flush=True)
if point in ("joining", "unpacking"):
    delattr(model, P + "decompact_model")
sys.stdin.readline()
answer = ask() if then == "asks again" else None
print("after", json.dumps({"answer": answer, "closed": model.close()}), flush=True)
"""


def expect(child, word, seen):
    """The rest of the child's next line that starts with `word`; the lines
    before it go to `seen`."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        line = line_within(child, deadline - time.monotonic())
        if line.startswith(word + " ") or line == word:
            return line[len(word):].strip()
        if not line and child.poll() is not None:
            break
        seen.append(line)
    raise AssertionError(f"no line {word!r} from the child; it wrote {seen}")


def tell(child):
    child.stdin.write("\n")
    child.stdin.flush()


def waits_for_lock(pid, folder):
    """Whether process `pid` waits for the flock of `folder` (the kernel's
    table of locks shows the wait)."""
    inode = f":{os.stat(folder).st_ino}"
    with open("/proc/locks") as table:
        return any(len(fields) > 6 and fields[1] == "->" and fields[5] == str(pid) and fields[6].endswith(inode)
                   for fields in map(str.split, table))


def keeping(archive):
    """An instance of this process that loaded `archive` and keeps its
    extraction folder (its mark in it) until it is closed."""
    model = VorlanTensors()
    assert model.loadModel(model_path=archive, progress=False)
    return model


# Where the child's load waits for the folder lock that this process holds:
# "plain name", the second archive's folder under the plain name, kept by an
# instance here; "suffixed name", its folder under the suffixed name, the
# plain name taken by the namesake; "release, folder in place" and "release,
# folder to unpack", the release of the first archive's folder once the
# second's is marked, or before it is unpacked; "joining", the second's
# folder put in place here while the child unpacked it. And "unpacking": the
# child, its archive unpacked, waits for its line, not for a lock.
POINTS = ["plain name", "suffixed name", "release, folder in place", "release, folder to unpack", "joining",
          "unpacking"]

# What the child does: the load it makes (an answer that moves, or loadModel),
# and after the interrupt, once the lock is free: it asks again and closes,
# the instances here having closed first; or it closes at once, while they
# still keep their folders.
MODES = [("answer", "asks again"), ("loadModel", "asks again"), ("answer", "closes at once")]


@pytest.mark.skipif(not os.path.exists("/proc/locks"), reason="no table of locks to watch")
@pytest.mark.parametrize("call, then", MODES, ids=[" ".join(mode) for mode in MODES])
@pytest.mark.parametrize("point", POINTS)
def test_ctrl_c_during_a_load_leaves_the_instance_whole(archives, tmp_path, monkeypatch, point, call, then):
    """SIGINT reaches the child's load at `point`: right after it the instance
    answers from the folder of the archive it names, and holds its mark there
    and nowhere else; then the second archive's question gets its answer,
    close() says the instance's folders are gone, the instances here close
    theirs, and the temporary folder is empty."""
    first, second, namesake = archives
    temp = tmp_path / "temp"
    temp.mkdir(mode=0o700)
    monkeypatch.setattr(tempfile, "tempdir", str(temp))
    child = subprocess.Popen(
        [sys.executable, "-P", "-c", textwrap.dedent(CHILD), first, second, SECOND[0][0], point, call, then],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=tmp_path,
        env=dict(os.environ, TMPDIR=str(temp), PYTHONPATH=os.pathsep.join(sys.path)),
    )
    kept, seen, lock = [], [], None
    try:
        folder = json.loads(expect(child, "loaded", seen))
        if point == "plain name":
            kept = [keeping(second)]
        elif point == "suffixed name":
            kept = [keeping(namesake), keeping(second)]
        elif point == "release, folder in place":
            kept = [keeping(second)]
        elif point in ("joining", "unpacking"):
            tell(child)
            expect(child, "unpacked", seen)
            kept = [keeping(second)] if point == "joining" else []
        if point in ("plain name", "suffixed name", "joining"):
            folder = getattr(kept[-1], "_VorlanTensors__extraction_directory")
        if point != "unpacking":
            lock = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
            fcntl.flock(lock, fcntl.LOCK_EX)
            tell(child)
            deadline = time.monotonic() + 20
            while not waits_for_lock(child.pid, folder):
                assert child.poll() is None and time.monotonic() < deadline, seen
                time.sleep(0.01)
        child.send_signal(signal.SIGINT)
        whole = json.loads(expect(child, "interrupted", seen))
        if lock is not None:
            fcntl.flock(lock, fcntl.LOCK_UN)
        if then == "asks again":
            closed_here = [model.close() for model in kept]
        tell(child)
        after = json.loads(expect(child, "after", seen))
        if then == "closes at once":
            closed_here = [model.close() for model in kept]
        assert child.wait(30) == 0
    finally:
        if lock is not None:
            os.close(lock)
        for model in kept:
            model.close()
        if child.poll() is None:
            child.kill()
        _, errors = child.communicate()
    assert (whole, after, closed_here, os.listdir(temp)) == (
        {"its folder holds its archive": True, "marked only there": True, "loaded": True},
        {"answer": SECOND[0][1] if then == "asks again" else None, "closed": True}, [True] * len(kept), [])
    assert "Traceback" not in errors and not [line for line in seen if "ERROR" in line], (errors, seen)
