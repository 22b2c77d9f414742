"""Hostile model archives: link members and the path-length trick that blinds
a check by real paths, sparse members, extended headers the host's reader
parses slowly, content out of proportion to the archive or to the free space,
LMDB files whose meta pages name pages past their end, prefix folders of the
extraction name, and what processes that died during a save or a load left
behind."""

import base64
import gzip
import io
import os
import struct
import subprocess
import sys
import tarfile
import time
import types

import lmdb
import pytest
from tests.tensors.conftest import save_trained_archive  # noqa: E402

P = "_VorlanTensors"
HEADER = b"000x 000x 000x 000x 000x 000x 000x 000x"
CONFIGURATION = b'{"end_tag": "fim"}'


# Extraction directories go below each test's own temporary directory.
pytestmark = pytest.mark.usefixtures("private_tmp")


def unpack(model, archive, destination):
    return getattr(model, P + "__decompact_model")(file_path=str(archive), model_path=str(destination),
                                                    progress=False)


def archive_of(path, infos, tar_format=tarfile.PAX_FORMAT):
    """A gzip tar of (TarInfo, content or None) pairs, behind the model header."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tar_format) as tar:
        for info, content in infos:
            if content is not None:
                info.size = len(content)
            tar.addfile(info, io.BytesIO(content) if content is not None else None)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(HEADER + gzip.compress(buffer.getvalue()))
    return path


def info(name, kind=tarfile.REGTYPE, linkname="", **fields):
    made = tarfile.TarInfo(name)
    made.type, made.linkname = kind, linkname
    for key, value in fields.items():
        setattr(made, key, value)
    return made


def listing(root):
    return sorted(os.path.relpath(os.path.join(d, n), root) for d, dirs, files in os.walk(root) for n in dirs + files)


PAIRS = [("What colour is the sky", "The sky is blue"), ("How many legs has a spider", "A spider has eight legs")]


def trained(folder, pairs, archive):
    """Saves to `archive` a model that fit learned from `pairs`."""
    save_trained_archive(folder / "set.json", pairs, archive)


def ask(model, prompt):
    return model.inference(messages=[{"role": "user", "content": prompt}], stream=False, precision=1.0,
                           force_result=False)


# ---- links ----

@pytest.mark.parametrize(
    "member",
    [
        info("sub/alias", tarfile.SYMTYPE, "../configuration.json"),
        info("here", tarfile.SYMTYPE, "."),
        info("copy", tarfile.LNKTYPE, "configuration.json"),
    ],
    ids=["symbolic link inside", "symbolic link to the destination", "hard link inside"],
)
def test_every_link_member_refuses_the_archive(model, tmp_path, capsys, member):
    archive = archive_of(tmp_path / "links.vortensors", [(info("configuration.json"), b"{}"), (member, None)])
    assert unpack(model, archive, tmp_path / "dest") is False
    assert "it is a link" in capsys.readouterr().out
    assert os.listdir(tmp_path / "dest") == []


def path_length_trick(path, depth, target, destination_length):
    """Sixteen short links to long directory names: their expansion passes
    PATH_MAX, where a check by real paths stops resolving and takes the rest
    as plain names, while the kernel goes on following. `depth` is the number
    of folders between the root and the extraction directory, whose path has
    about `destination_length` characters; `target` is the file written
    outside, as an absolute path."""
    # the deepest folder ends about 125 characters below PATH_MAX, the link in it 125 above
    steps = "abcdefghijklmnop"
    long_name = "d" * min(250, (4096 - 125 - destination_length) // len(steps) - 1)
    infos, real = [], ""
    for step in steps:
        infos.append((info(os.path.join(real, long_name), tarfile.DIRTYPE), None))
        infos.append((info(os.path.join(real, step), tarfile.SYMTYPE, long_name), None))
        real = os.path.join(real, long_name)
    # back at the extraction directory for the kernel, still deep inside for the check
    deep = os.path.join(*steps, "l" * 250)
    infos.append((info(deep, tarfile.SYMTYPE, "../" * len(steps)), None))
    # up to the root for the kernel: within the long names for the check
    infos.append((info("escape", tarfile.SYMTYPE,
                       deep + "/" + "../" * depth + os.path.dirname(target).lstrip("/")), None))
    infos.append((info("escape/" + os.path.basename(target)), b"overwritten"))
    return archive_of(path, infos)


def depth_of(folder):
    return len(os.path.abspath(folder).strip("/").split("/"))


def test_a_link_chain_past_path_max_writes_nothing_outside(model, tmp_path, capsys):
    outside = tmp_path / "outside"
    outside.mkdir()
    target = outside / "victim"
    target.write_text("kept")
    destination = tmp_path / "d"
    archive = path_length_trick(tmp_path / "trick.vortensors", depth_of(destination), str(target),
                                len(str(destination)))
    assert len(archive.read_bytes()) < 4096
    refused = unpack(model, archive, destination) is False
    assert target.read_text() == "kept" and os.listdir(outside) == ["victim"]
    assert refused and "it is a link" in capsys.readouterr().out


def test_a_link_chain_in_a_sub_folder_is_refused_by_a_plain_question(tmp_path, private_tmp, capsys):
    folder = tmp_path / "models"
    (tmp_path / "train").mkdir()
    trained(tmp_path / "train", PAIRS[:1], archive=folder / "a.vortensors")
    outside = tmp_path / "outside"
    outside.mkdir()
    target = outside / "victim"
    # the staging directory lies one folder below the system temporary directory
    path_length_trick(folder / "sub" / "evil.vortensors", depth_of(private_tmp) + 1, str(target),
                      len(str(private_tmp)) + 45)
    from vorlan._tensors import VorlanTensors

    answering = VorlanTensors()
    try:
        assert answering.loadModel(model_path=str(folder / "a.vortensors"), progress=False)
        capsys.readouterr()
        found = ask(answering, "Nothing anybody trained on")
    finally:
        answering.close()
    assert os.listdir(outside) == []
    assert found["answer"] == ""
    assert "ERROR in VorlanTensors.__decompact_model: refused archive member" in capsys.readouterr().out


def test_extraction_never_writes_through_a_link_on_disk(model, tmp_path):
    # a destination that already holds a link where a member's file goes
    destination = tmp_path / "dest"
    destination.mkdir()
    (tmp_path / "precious").write_text("kept")
    os.symlink(tmp_path / "precious", destination / "configuration.json")
    os.symlink(tmp_path, destination / "inputs")
    archive = archive_of(tmp_path / "m.vortensors", [(info("configuration.json"), b"{}")])
    assert unpack(model, archive, destination) is True
    assert (tmp_path / "precious").read_text() == "kept"
    assert not os.path.islink(destination / "configuration.json")
    assert (destination / "configuration.json").read_bytes() == b"{}"
    archive = archive_of(tmp_path / "n.vortensors", [(info("inputs/k.index"), b"k")])
    assert unpack(model, archive, destination) is False
    assert not (tmp_path / "k.index").exists()


# ---- sparse members and extended headers ----

@pytest.mark.parametrize(
    "member, content, tar_format",
    [
        (info("sparse", tarfile.GNUTYPE_SPARSE), b"ab", tarfile.GNU_FORMAT),
        (info("s00", pax_headers={"GNU.sparse.size": "4096", "GNU.sparse.offset": "0",
                                  "GNU.sparse.numbytes": "2"}), b"ab", tarfile.PAX_FORMAT),
        (info("s01", pax_headers={"GNU.sparse.size": "4096", "GNU.sparse.map": "0,2"}), b"ab", tarfile.PAX_FORMAT),
        (info("s10", pax_headers={"GNU.sparse.major": "1", "GNU.sparse.minor": "0", "GNU.sparse.name": "s10",
                                  "GNU.sparse.realsize": "4096"}),
         b"1\n0\n2\n".ljust(512, b"\0") + b"ab", tarfile.PAX_FORMAT),
    ],
    ids=["old GNU", "pax 0.0", "pax 0.1", "pax 1.0"],
)
def test_sparse_members_refuse_the_archive(model, tmp_path, capsys, member, content, tar_format):
    archive = archive_of(tmp_path / "sparse.vortensors", [(member, content)], tar_format)
    assert unpack(model, archive, tmp_path / "dest") is False
    assert "sparse" in capsys.readouterr().out
    assert os.listdir(tmp_path / "dest") == []


def raw_extended_header(kind, body):
    header = tarfile.TarInfo("././@LongLink" if kind == tarfile.GNUTYPE_LONGNAME else "pax")
    header.type, header.size = kind, len(body)
    block = header.tobuf(tarfile.USTAR_FORMAT if kind != tarfile.GNUTYPE_LONGNAME else tarfile.GNU_FORMAT)
    padding = b"\0" * (-len(body) % 512)
    member = tarfile.TarInfo("configuration.json")
    member.size = 2
    return block + body + padding + member.tobuf(tarfile.USTAR_FORMAT) + b"{}".ljust(512, b"\0") + b"\0" * 1024


@pytest.mark.parametrize(
    "kind, body",
    [
        # digits the host's reader parses in time that grows with the square of their number
        (tarfile.XHDTYPE, b"1" * 16384),
        (tarfile.XGLTYPE, b"9" * 9000),
        (tarfile.XHDTYPE, b"9000 comment=" + b"x" * 8986 + b"\n"),
        (tarfile.GNUTYPE_LONGNAME, b"n" * 9000 + b"\0"),
    ],
    ids=["pax digits", "global pax digits", "pax comment", "GNU long name"],
)
def test_extended_headers_beyond_a_few_kib_refuse_before_parsing(model, tmp_path, capsys, kind, body):
    archive = tmp_path / "long.vortensors"
    archive.write_bytes(HEADER + gzip.compress(raw_extended_header(kind, body)))
    began = time.monotonic()
    assert unpack(model, archive, tmp_path / "dest") is False
    assert time.monotonic() - began < 2
    assert "refused archive: an extended header declares" in capsys.readouterr().out
    assert os.listdir(tmp_path / "dest") == []


def test_the_extended_headers_of_long_names_still_load(model, tmp_path):
    name = "/".join(["n" * 200] * 10) + "/configuration.json"  # 2 KiB of pax path record
    archive = archive_of(tmp_path / "ok.vortensors", [(info(name, pax_headers={"comment": "é" * 500}), b"{}")])
    assert unpack(model, archive, tmp_path / "dest") is True
    assert (tmp_path / "dest" / name).read_bytes() == b"{}"


# ---- content out of proportion ----

def zero_archive(path, sizes):
    """Members of zero bytes, packed as the kit packs (gzip level 9)."""
    with open(path, "wb") as file:
        file.write(HEADER)
        with gzip.GzipFile(fileobj=file, mode="wb", filename="", compresslevel=9) as compressed:
            for index, size in enumerate(sizes):
                member = tarfile.TarInfo(f"{index}.bin")
                member.size = size
                compressed.write(member.tobuf(tarfile.PAX_FORMAT))
                for start in range(0, size, 1 << 20):
                    compressed.write(bytes(min(1 << 20, size - start)))
                compressed.write(bytes(-size % 512))
            compressed.write(bytes(1024))
    return path


def test_content_far_beyond_the_archive_size_is_refused_before_writing(model, tmp_path, capsys):
    # about 65 KB packed: the cap is the 64 MiB floor, reached at the second header
    archive = zero_archive(tmp_path / "filler.vortensors", [1 << 20, 64 << 20])
    assert archive.stat().st_size < 100_000
    assert unpack(model, archive, tmp_path / "dest") is False
    assert "more data than may be extracted" in capsys.readouterr().out
    assert os.listdir(tmp_path / "dest") == []


def test_content_beyond_the_free_space_is_refused_before_writing(model, tmp_path, capsys, monkeypatch):
    seen = []

    def statvfs(path):
        seen.append(os.fspath(path))
        return types.SimpleNamespace(f_bavail=(34 << 20) // 4096, f_frsize=4096)  # 2 MiB above the margin

    monkeypatch.setattr(os, "statvfs", statvfs)
    fits = zero_archive(tmp_path / "fits.vortensors", [1 << 20, 1000 << 10])
    assert unpack(model, fits, tmp_path / "fine") is True
    assert seen == [str(tmp_path / "fine")]
    too_much = zero_archive(tmp_path / "big.vortensors", [1 << 20, 1 << 20, 1])  # 1 byte takes a block
    assert unpack(model, too_much, tmp_path / "dest") is False
    assert "free space" in capsys.readouterr().out
    assert os.listdir(tmp_path / "dest") == []


# ---- LMDB files whose meta pages name pages past their end ----

PAGE = 4096
FLAGS, MAGIC, VERSION, PAGE_SIZE, MAIN_ROOT, LAST_PAGE = 10, 16, 20, 40, 128, 136


def database_bytes(tmp_path, entries=50):
    """A sample-like LMDB file: small values on leaf pages below a branch
    page, and one value on overflow pages."""
    path = str(tmp_path / "made.index")
    environment = lmdb.open(path, subdir=False, map_size=1 << 24)
    with environment.begin(write=True) as transaction:
        for index in range(entries):
            transaction.put(str(index).encode(), b"x" * 100)
        transaction.put(b"big", b"y" * 10000)
    environment.close()
    data = bytearray(open(path, "rb").read())
    os.remove(path)
    os.remove(path + "-lock")
    return data


def tree_pages(data):
    """(page number, flags, node offsets) of the main tree the library reads."""
    metas = [struct.unpack_from("<QQ", data, meta * PAGE + LAST_PAGE)[1] for meta in (0, 1)]
    pending = [struct.unpack_from("<Q", data, (1 if metas[1] > metas[0] else 0) * PAGE + MAIN_ROOT)[0]]
    while pending:
        number = pending.pop()
        base = number * PAGE
        flags, lower = struct.unpack_from("<HH", data, base + FLAGS)
        nodes = [base + struct.unpack_from("<H", data, base + 16 + 2 * i)[0] for i in range((lower - 16) // 2)]
        yield number, flags, nodes
        if flags & 1:
            pending += [struct.unpack_from("<H", data, at)[0] for at in nodes]


def first_node(data, page_flags, node_flags=None):
    for _, flags, nodes in tree_pages(data):
        for at in nodes:
            if flags == page_flags and (node_flags is None or struct.unpack_from("<H", data, at + 4)[0] == node_flags):
                return at
    raise AssertionError("no such node")


def put(data, meta, offset, form, value):
    struct.pack_into(form, data, meta * PAGE + offset, value)


def pages(data):
    return len(data) // PAGE


MUTATIONS = {
    "root past the last page in both metas": lambda d: [put(d, m, MAIN_ROOT, "<Q", pages(d) + 5) for m in (0, 1)],
    "root and last page past the end": lambda d: [(put(d, m, LAST_PAGE, "<Q", 1 << 20),
                                                  put(d, m, MAIN_ROOT, "<Q", (1 << 20) - 1)) for m in (0, 1)],
    "last page past the end in meta 1 only": lambda d: put(d, 1, LAST_PAGE, "<Q", pages(d)),
    "root among the meta pages": lambda d: put(d, 1, MAIN_ROOT, "<Q", 1),
    "magic of meta 1": lambda d: put(d, 1, MAGIC, "<I", 0xDEADBEEF),
    "version of meta 0": lambda d: put(d, 0, VERSION, "<I", 2),
    "not a meta page": lambda d: put(d, 0, FLAGS, "<H", 0x02),
    "page size not a power of two": lambda d: [put(d, m, PAGE_SIZE, "<I", 3000) for m in (0, 1)],
    "page sizes that differ": lambda d: put(d, 1, PAGE_SIZE, "<I", 8192),
    "truncated to its first page": lambda d: d.__delitem__(slice(PAGE, None)),
    "truncated inside a meta page": lambda d: d.__delitem__(slice(64, None)),
    "empty": lambda d: d.clear(),
    # below the meta pages: what the library reads without comparing it with the file's size
    "a value on overflow pages past the end": lambda d: struct.pack_into("<HH", d, first_node(d, 2, 1), 0xFFFF, 0x0FFF),
    "a value past its page": lambda d: struct.pack_into("<HH", d, first_node(d, 2, 0), 0xF000, 0),
    "a child page past the last page": lambda d: struct.pack_into("<HH", d, first_node(d, 1), 0xFFFF, 0x00FF),
    "a node outside its page": lambda d: struct.pack_into("<H", d, next(tree_pages(d))[0] * PAGE + 16, PAGE - 4),
    "a sub-database": lambda d: struct.pack_into("<H", d, first_node(d, 2, 0) + 4, 2),
}


def model_archive(path, name, content):
    return archive_of(path, [(info("configuration.json"), CONFIGURATION), (info(name), bytes(content))])


@pytest.mark.parametrize("name", ["inputs/v.index", "outputs/k.index", "12.tensorfile", "7.tensor"])
def test_sound_lmdb_files_load(make_model, tmp_path, name):
    model = make_model()
    archive = model_archive(tmp_path / "good.vortensors", name, database_bytes(tmp_path))
    assert model.loadModel(str(archive), progress=False) is True and model.end_tag == "fim"


def test_the_sample_database_has_every_kind_of_page(tmp_path):
    data = database_bytes(tmp_path)
    kinds = {flags for _, flags, _ in tree_pages(data)}
    assert kinds == {1, 2} and first_node(data, 2, 1)


@pytest.mark.parametrize("mutation", sorted(MUTATIONS))
@pytest.mark.parametrize("name", ["inputs/v.index", "12.tensorfile"])
def test_lmdb_files_with_unsound_meta_pages_refuse_the_archive(make_model, tmp_path, private_tmp, capsys, name,
                                                               mutation):
    data = database_bytes(tmp_path)
    MUTATIONS[mutation](data)
    model = make_model()
    model.end_tag = "previous"
    archive = model_archive(tmp_path / "bad.vortensors", name, data)
    assert model.loadModel(str(archive), progress=False) is False
    out = capsys.readouterr().out
    assert out.startswith("ERROR in VorlanTensors.loadModel: refused archive: " + name + " is not an LMDB file")
    assert getattr(model, P + "__loaded_model") is False and model.end_tag == "previous"
    assert os.listdir(private_tmp) == []


def test_a_reused_directory_is_checked_again(make_model, tmp_path, capsys):
    model = make_model()
    archive = model_archive(tmp_path / "good.vortensors", "inputs/v.index", database_bytes(tmp_path))
    assert model.loadModel(str(archive), progress=False) is True
    index = os.path.join(getattr(model, P + "__extraction_directory"), "inputs", "v.index")
    with open(index, "r+b") as file:
        file.truncate(PAGE * 2)
    assert make_model().loadModel(str(archive), progress=False) is False
    assert "refused archive: inputs/v.index is not an LMDB file" in capsys.readouterr().out


def break_databases(root):
    """Every LMDB file below `root` names a root page far past its end."""
    for folder, _, names in os.walk(root):
        for name in names:
            if name.endswith((".index", ".tensor", ".tensorfile")):
                path = os.path.join(folder, name)
                data = bytearray(open(path, "rb").read())
                MUTATIONS["root and last page past the end"](data)
                open(path, "wb").write(bytes(data))


def test_an_unsound_lmdb_file_in_a_sub_folder_answers_with_an_error_not_a_crash(tmp_path, run_python):
    folder = tmp_path / "models"
    (tmp_path / "train").mkdir()
    (tmp_path / "other").mkdir()
    trained(tmp_path / "train", PAIRS[:1], archive=folder / "a.vortensors")
    trained(tmp_path / "other", PAIRS[1:2], archive=tmp_path / "b.vortensors")
    unpacked = tmp_path / "unpacked"
    with tarfile.open(fileobj=io.BytesIO((tmp_path / "b.vortensors").read_bytes()[39:]), mode="r:gz") as tar:
        tar.extractall(unpacked)
    break_databases(unpacked)
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w") as tar:
        for name in sorted(os.listdir(unpacked)):
            tar.add(unpacked / name, arcname=name)
    (folder / "sub").mkdir()
    (folder / "sub" / "b.vortensors").write_bytes(HEADER + gzip.compress(buffer.getvalue()))
    done = run_python(f"""
        import tempfile
        tempfile.tempdir = {str(tmp_path / "system-temp")!r}
        from vorlan._tensors import VorlanTensors
        model = VorlanTensors()
        assert model.loadModel(model_path={str(folder / "a.vortensors")!r}, progress=False)
        found = model.inference(messages=[{{"role": "user", "content": {PAIRS[1][0]!r}}}], stream=False,
                                precision=1.0, force_result=False)
        print("answer:", repr(found["answer"]))
        model.close()
    """, timeout=120)
    assert done.returncode == 0, (done.returncode, done.stdout, done.stderr)
    assert "ERROR in VorlanTensors.loadModel: refused archive: " in done.stdout
    assert "answer: ''" in done.stdout


# ---- prefix folders of the extraction name ----

def saved_under_a_slash_name(make_model, tmp_path):
    """An archive whose base64 name holds "/": it is extracted below the prefix folder "w6k"."""
    name = "é?.vortensors"
    assert "/" in base64.b64encode(name.encode()).decode()
    return model_archive(tmp_path / name, "inputs/v.index", database_bytes(tmp_path))


@pytest.mark.parametrize("prefix", ["shared", "link", "other owner"])
def test_a_prefix_folder_that_is_not_private_and_ours_is_refused(make_model, tmp_path, private_tmp, capsys,
                                                                 prefix):
    archive = saved_under_a_slash_name(make_model, tmp_path)
    folder = private_tmp / "w6k"
    if prefix == "shared":
        folder.mkdir()
        folder.chmod(0o777)
    elif prefix == "link":
        (tmp_path / "elsewhere").mkdir(mode=0o700)
        os.symlink(tmp_path / "elsewhere", folder)
    else:
        if os.geteuid() != 0:
            pytest.skip("handing a folder to another user needs root")
        folder.mkdir(mode=0o700)
        os.chown(folder, 4242, 4242)
    assert make_model().loadModel(archive.name, progress=False) is False
    assert "refused extraction folder: " + str(folder) in capsys.readouterr().out
    assert os.listdir(folder) == [] and os.listdir(tmp_path / "elsewhere" if prefix == "link" else folder) == []


# ---- what dead processes left behind ----

@pytest.fixture
def dead_pid():
    child = subprocess.Popen([sys.executable, "-c", "pass"])
    child.wait()
    return child.pid


@pytest.fixture
def live_pid():
    child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    yield child.pid
    child.kill()
    child.wait()


def leftovers(folder, dead_pid, live_pid, kind):
    """Entries named as a dead process of this user left them, and others
    that must stay: a running process's, an unnamed one's, a link."""
    made = {}
    for label, pid in (("dead", dead_pid), ("live", live_pid)):
        made[label] = folder / kind.format(pid=pid)
    made["no pid"] = folder / kind.format(pid="x").replace(".x.", ".")
    made["unrelated"] = folder / "notes.model"
    for path in made.values():
        if kind.endswith(".unpacking"):
            path.mkdir()
            (path / "configuration.json").write_text("{}")
        else:
            path.write_bytes(b"partial")
    made["dead link"] = folder / kind.format(pid=dead_pid).replace("abc", "abd")
    os.symlink(made["unrelated"], made["dead link"])
    return made


def test_a_load_removes_the_staging_folders_dead_processes_left(make_model, tmp_path, private_tmp, dead_pid,
                                                                live_pid):
    archive = model_archive(tmp_path / "m.vortensors", "inputs/v.index", database_bytes(tmp_path))
    made = leftovers(private_tmp, dead_pid, live_pid, ".bS52b3J0ZW5zb3Jz.{pid}.abc_x9z0.unpacking")
    partial = leftovers(tmp_path, dead_pid, live_pid, ".m.vortensors.{pid}.abc0123456ef.model")
    assert make_model().loadModel(str(archive), progress=False) is True
    assert not os.path.lexists(made.pop("dead")) and not os.path.lexists(partial.pop("dead"))
    assert all(os.path.lexists(path) for path in list(made.values()) + list(partial.values()))


def test_a_save_removes_the_partial_archives_dead_processes_left(make_model, tmp_path, dead_pid, live_pid):
    made = leftovers(tmp_path, dead_pid, live_pid, ".m.vortensors.{pid}.abc0123456ef.model")
    model = make_model()
    work = tmp_path / "work"
    work.mkdir()
    setattr(model, P + "__files_path", str(work))
    setattr(model, P + "__adjusted_model", getattr(model, P + "__save_tensors_dictionary")({"end_tag": "fim"},
                                                                                          str(work / "c.json")))
    packed = []
    original = getattr(model, P + "__compact_model")

    def recording(directory, path, progress):
        packed.append(os.path.basename(path))
        return original(directory, path, progress)

    setattr(model, P + "__compact_model", recording)
    assert model.saveModel("m", progress=False) is True
    assert packed[0].startswith(f".m.vortensors.{os.getpid()}.") and packed[0].endswith(".model")
    assert not os.path.lexists(made.pop("dead"))
    assert all(os.path.lexists(path) for path in made.values())


# ---- member counts and the shape of member paths ----

MOST_MEMBERS, DEEPEST_PATH, LONGEST_PATH = 100_000, 32, 3072


def empty_members(path, count):
    """`count` empty files, the cheapest members there are: one header each."""
    header = tarfile.TarInfo("0.tensor")
    with open(path, "wb") as file:
        file.write(HEADER)
        with gzip.GzipFile(fileobj=file, mode="wb", filename="", compresslevel=9) as compressed:
            for index in range(count):
                header.name = f"{index}.tensor"
                compressed.write(header.tobuf(tarfile.PAX_FORMAT))
            compressed.write(bytes(1024))
    return path


def extended_headers_in_a_row(count):
    """`count` empty global pax headers before one member: headers that make no member."""
    header = tarfile.TarInfo("pax")
    header.type = tarfile.XGLTYPE
    member = tarfile.TarInfo("configuration.json")
    member.size = 2
    return header.tobuf(tarfile.USTAR_FORMAT) * count + member.tobuf(tarfile.USTAR_FORMAT) + b"{}".ljust(1536, b"\0")


@pytest.mark.parametrize(
    "members, refusal",
    [
        (MOST_MEMBERS + 1, f"it holds more than {MOST_MEMBERS} members"),
        (extended_headers_in_a_row(3), "more than 2 extended headers in a row"),
        ([("a/" * DEEPEST_PATH + "f", b"x")], f"a member path is deeper than {DEEPEST_PATH} levels"),
        ([("/".join(["n" * 200] * 16) + "/f", b"x")], f"a member path is longer than {LONGEST_PATH} bytes"),
        ([("a/" * 4000, None)], f"a member path is longer than {LONGEST_PATH} bytes"),
    ],
    ids=["one member over the count", "extended headers in a row", "one level too deep", "a path too long",
         "a folder 4,000 levels deep"],
)
def test_archives_beyond_the_member_bounds_are_refused_leaving_nothing(make_model, tmp_path, private_tmp, capsys,
                                                                       members, refusal):
    archive = tmp_path / "crafted.vortensors"
    if isinstance(members, int):
        empty_members(archive, members)
        assert archive.stat().st_size < 1_000_000
    elif isinstance(members, bytes):
        archive.write_bytes(HEADER + gzip.compress(members))
    else:
        archive_of(archive, [(info(name, tarfile.DIRTYPE if content is None else tarfile.REGTYPE), content)
                             for name, content in members])
    packed = archive.read_bytes()
    started = time.monotonic()
    assert make_model().loadModel(str(archive), progress=False) is False
    assert time.monotonic() - started < 60
    assert "ERROR in VorlanTensors.__decompact_model: refused archive: " + refusal in capsys.readouterr().out
    assert os.listdir(private_tmp) == [] and archive.read_bytes() == packed


def test_members_at_the_bounds_still_load(model, tmp_path):
    names = ["a/" * (DEEPEST_PATH - 1) + "f", "/".join(["n" * 200] * 15) + "/" + "l" * (LONGEST_PATH - 15 * 201)]
    assert len(names[0].split("/")) == DEEPEST_PATH and len(names[1].encode()) == LONGEST_PATH
    archive = archive_of(tmp_path / "edge.vortensors", [(info(name), b"x") for name in names])
    assert unpack(model, archive, tmp_path / "dest") is True
    assert all((tmp_path / "dest" / name).read_bytes() == b"x" for name in names)
    chained = tmp_path / "chained.vortensors"
    chained.write_bytes(HEADER + gzip.compress(extended_headers_in_a_row(2)))
    assert unpack(model, chained, tmp_path / "chained") is True
    assert (tmp_path / "chained" / "configuration.json").read_bytes() == b"{}"


def deep_tree(top, levels, outside):
    """A folder `levels` deep below `top`, far past PATH_MAX and the host's
    recursion limit, with files on the way and, at the bottom, a link to
    the folder `outside`. Made through descriptors: its paths are too long
    to name."""
    os.mkdir(top)
    folder = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for level in range(levels):
            if level % 100 == 0:
                os.close(os.open("f", os.O_WRONLY | os.O_CREAT, dir_fd=folder))
            os.mkdir("d" * 8, dir_fd=folder)
            below = os.open("d" * 8, os.O_RDONLY | os.O_DIRECTORY, dir_fd=folder)
            os.close(folder)
            folder = below
        os.symlink(outside, "out", dir_fd=folder)
    finally:
        os.close(folder)


@pytest.fixture
def outside(tmp_path):
    folder = tmp_path / "outside"
    folder.mkdir()
    (folder / "kept").write_text("kept")
    return folder


def test_a_load_removes_a_deep_staging_folder_a_dead_process_left(make_model, tmp_path, private_tmp, dead_pid,
                                                                  outside):
    archive = model_archive(tmp_path / "m.vortensors", "inputs/v.index", database_bytes(tmp_path))
    stale = private_tmp / f".bS52b3J0ZW5zb3Jz.{dead_pid}.abc_x9z0.unpacking"
    deep_tree(stale, 4001, outside)
    assert make_model().loadModel(str(archive), progress=False) is True
    assert not os.path.lexists(stale)
    assert os.listdir(outside) == ["kept"]


@pytest.mark.parametrize("remover", ["__delete_directory", "close"])
def test_deep_work_and_extraction_folders_are_removed_without_following_links(model, tmp_path, outside, remover):
    folder = tmp_path / "deep"
    deep_tree(folder, 4001, outside)
    if remover == "close":
        setattr(model, P + "__extraction_directory", str(folder))
        assert model.close() is True
    else:
        assert getattr(model, P + remover)(str(folder)) is True
    assert not os.path.lexists(folder)
    assert os.listdir(outside) == ["kept"]



def chains(top, count, depth):
    """`count` folders below `top`, each the head of a chain `depth` deep."""
    os.mkdir(top)
    for index in range(count):
        folder = os.path.join(top, f"c{index}")
        os.makedirs(os.path.join(folder, *["d"] * (depth - 1)))


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("removal", ["close", "stale staging folder"])
def test_an_interrupt_ends_a_long_removal_and_reaches_the_caller(make_model, tmp_path, private_tmp, dead_pid,
                                                                 removal, interrupt):
    import signal

    model = make_model()
    if removal == "close":
        folder = tmp_path / "wide"
        setattr(model, P + "__extraction_directory", str(folder))
        run = model.close
    else:
        archive = model_archive(tmp_path / "m.vortensors", "inputs/v.index", database_bytes(tmp_path))
        folder = private_tmp / f".bS52b3J0ZW5zb3Jz.{dead_pid}.abc_x9z0.unpacking"
        run = lambda: model.loadModel(str(archive), progress=False)  # noqa: E731
    chains(folder, 400, 100)
    armed = []

    def handler(number, frame):
        # raises once the removal is under way
        if armed and (not os.path.isdir(folder) or len(os.listdir(folder)) < 400):
            raise interrupt

    previous = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)
    try:
        with pytest.raises(interrupt):
            armed.append(True)
            run()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    # ended part-way through the walk
    assert 0 < len(os.listdir(folder)) < 400
