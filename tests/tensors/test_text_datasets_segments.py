"""The segment stream of text and Markdown datasets, local and on the web."""

import builtins

import pytest

# two filler lines keep every line of a text well below the text's size
PADS = ["padding one " * 6, "padding two " * 6]
PAD = "\n" + "\n".join(PADS)
PADS = [line.strip() for line in PADS]


@pytest.fixture
def segments(model, tmp_path):
    """Writes `data` (text or bytes) to a file and returns the stream's segments."""

    def run(data, end_tag="", progress=False, name="data.md"):
        path = tmp_path / name
        path.write_bytes(data if isinstance(data, bytes) else data.encode("utf-8"))
        return list(model._VorlanTensors__get_stream_txt(dataset_path=str(path), end_tag=end_tag, progress=progress))

    return run


@pytest.mark.parametrize(
    "text, end_tag, expected",
    [
        # lines: a bullet block comes out before the line that ends it
        ("Plain first line\n- one\n  * two\nLast line" + PAD, "",
         ["Plain first line", "- one\n* two", "Last line", *PADS]),
        # a last bullet line closes the block with it
        (PAD + "\nIntro\n- a\n- b", "", [*PADS, "Intro", "- a\n- b"]),
        # a hyphen starts a bullet whatever follows; an asterisk only before a space
        (PAD + "\n-5 degrees\n*bold* line\n* item\n---", "",
         [*PADS, "-5 degrees", "*bold* line", "* item\n---"]),
        # a code block stays whole, blank lines and indentation inside
        ("Before\n```\ndef f():\n\n    return 1\n```\nAfter" + PAD, "",
         ["Before", "```\ndef f():\n\n    return 1\n```", "After", *PADS]),
        # a fence never closed takes the rest of the text
        ("Before\n```\nopen block\nmore" + PAD, "", ["Before", ("```\nopen block\nmore" + PAD).strip()]),
        # carriage returns leave segments when stripped, not the lines of a code block
        ("One\r\n```\r\ncode\r\n```\r\nTwo" + PAD, "", ["One", "```\r\ncode\r\n```", "Two", *PADS]),
        # blank and white-space lines give nothing; Unicode white space is white space
        ("\u3000- spaced bullet\n \t \n\xa0Line\u2028" + PAD, "",
         ["- spaced bullet", "Line", *PADS]),
        # end tag: text order, the tag never kept, the text after the last tag kept, no switch
        ("Q1?###A1.###Q2?###A2.", "###", ["Q1?", "A1.", "Q2?", "A2."]),
        # end tag: bullet lines grouped with a line feed, a fence block kept whole without its tags
        ("- a###- b###text###```x###y```###end", "###", ["- a\n- b", "text", "```xy```", "end"]),
        # a short text gives up lines, "." and "!" and is cut at ";"
        ("a. b! c; d", "", ["a. b! c;", "d"]),
        ("one long line without any mark at all" * 3, "", ["one long line without any mark at all" * 3]),
        # a short first line, then a block near the whole size: lines given up, read again by "."
        ("Head\n" + "".join("Sentence %d. " % i for i in range(1, 9)) + "end", "",
         ["Head", "Head\nSentence 1."] + ["Sentence %d." % i for i in range(2, 9)] + ["end"]),
        ("", "", []),
        # one leading byte-order mark is dropped, in every mode's read; a second one is text
        ("\ufeffshort. text! here; yes", "", ["short. text! here;", "yes"]),
        ("\ufeff\ufeffHi" + PAD, "", ["\ufeffHi", *PADS]),
        ("\ufeffA###B", "###", ["A", "B"]),
    ],
)
def test_cutting(segments, text, end_tag, expected):
    assert segments(text, end_tag) == expected


def test_malformed_bytes_are_dropped(segments):
    assert segments(b"caf\xc3\xa9 \xff\xfeok\n" + PAD.encode()) == ["café ok", *PADS]


def test_chunk_boundaries_split_neither_characters_nor_tags(segments):
    # 65536-byte reads: a two-byte character and the five-character tag straddle the first boundary
    first = "é" * 32767 + "a<END>"  # the tag begins at byte 65535
    assert len(first.encode()) - 5 == 65535
    assert segments(first + "second<END>third", "<END>") == ["é" * 32767 + "a", "second", "third"]
    lines = [("line %d " % i) + "ü" * 50 for i in range(3000)]
    assert segments("\n".join(lines)) == lines


@pytest.fixture
def bars(progress_bars):
    return progress_bars(columns=77)


@pytest.mark.parametrize("progress, hidden", [(None, False), ("yes", False), (1, False), (0, True), (0.0, True), (False, True)])
def test_progress_bar(segments, bars, progress, hidden):
    text = "a. b! c; d"  # 10 bytes, cut in the fourth mode
    assert segments(text, progress=progress) == ["a. b! c;", "d"]
    (bar,) = bars
    assert bar.options == {"total": 10, "unit": "B", "unit_scale": True, "disable": hidden,
                           "desc": "Processing data", "dynamic_ncols": False, "ncols": 77}
    # back to 0 at the start of each of the four modes, then the whole size, then closed
    assert bar.positions == [0, 10, 0, 10, 0, 10, 0, 10, 10]
    assert bar.closed


def test_empty_file_bar_ends_at_zero(segments, bars):
    assert segments("") == []
    assert bars[0].options["total"] == 0 and bars[0].positions[-1] == 0 and bars[0].closed


class FailingFile:
    """A file whose second read fails; records that it was closed."""

    def __init__(self, path, opener):
        self.file = opener(path, "rb")
        self.reads = 0
        self.closed = False

    def read(self, size):
        self.reads += 1
        if self.reads > 1:
            raise OSError("disk gone")
        return self.file.read(size)

    def close(self):
        self.closed = True
        self.file.close()


def test_read_error_after_segments(model, tmp_path, monkeypatch, capsys, bars):
    path = tmp_path / "big.txt"
    path.write_text("first line\n" + "y" * 70000 + "\nlast\n")
    opened = []
    real_open = builtins.open
    monkeypatch.setattr(builtins, "open", lambda p, mode="r", *a, **k: opened.append(FailingFile(p, real_open)) or opened[-1]
                        if mode == "rb" and str(p) == str(path) else real_open(p, mode, *a, **k))
    assert list(model._VorlanTensors__get_stream_txt(str(path))) == ["first line", ""]
    assert opened[0].closed and bars[0].closed
    assert capsys.readouterr().out == "ERROR in VorlanTensors.__get_stream_txt: disk gone\n"


def test_discarded_stream_closes_source_and_bar(model, tmp_path, monkeypatch, bars):
    path = tmp_path / "data.txt"
    path.write_text("first line\nsecond line" + PAD)
    opened = []
    real_open = builtins.open
    monkeypatch.setattr(builtins, "open", lambda p, mode="r", *a, **k: opened.append(real_open(p, mode, *a, **k))
                        or opened[-1])
    stream = model._VorlanTensors__get_stream_txt(str(path))
    assert opened == [] and bars == []  # nothing happens before the first pull
    assert next(stream) == "first line"
    del stream
    assert opened[-1].closed and bars[0].closed and bars[0].positions[-1] == bars[0].options["total"]



class InterruptedClose:
    """A file whose close raises KeyboardInterrupt once the file is closed."""

    def __init__(self, path, opener):
        self.file = opener(path, "rb")

    def read(self, size):
        return self.file.read(size)

    def close(self):
        self.file.close()
        raise KeyboardInterrupt


@pytest.mark.parametrize("text", ["first line\nsecond line" + PAD, "a. b! c; d"], ids=["lines", "sentences"])
def test_an_interrupt_from_closing_the_source_reaches_the_caller(model, tmp_path, monkeypatch, text):
    path = tmp_path / "data.txt"
    path.write_text(text)
    real_open = builtins.open
    monkeypatch.setattr(builtins, "open", lambda p, mode="r", *a, **k: InterruptedClose(p, real_open)
                        if mode == "rb" and str(p) == str(path) else real_open(p, mode, *a, **k))
    with pytest.raises(KeyboardInterrupt):
        list(model._VorlanTensors__get_stream_txt(str(path)))


def test_an_interrupt_from_closing_the_bar_reaches_the_caller(model, tmp_path, bars):
    def interrupted():
        raise KeyboardInterrupt

    path = tmp_path / "data.txt"
    path.write_text("first line\nsecond line" + PAD)
    stream = model._VorlanTensors__get_stream_txt(str(path))
    assert next(stream) == "first line"
    bars[0].close = interrupted
    with pytest.raises(KeyboardInterrupt):
        list(stream)


@pytest.mark.parametrize("flags, printed", [((True, False), True), ((False, False), False)])
def test_unreadable_paths(make_model, tmp_path, capsys, flags, printed):
    model = make_model(show_errors=flags[0], display_error_point=flags[1])
    for path in (tmp_path / "missing.txt", tmp_path):
        assert list(model._VorlanTensors__get_stream_txt(str(path))) == [""]
    out = capsys.readouterr().out
    assert out.count("ERROR in VorlanTensors.__get_stream_txt: ") == (2 if printed else 0)
    if printed:
        assert "not a regular file" in out


# ---- web sources ----------------------------------------------------------------

SHORT = b"line one\nline two"  # 17 bytes: with a known size every mode but the last is given up


@pytest.fixture
def routes(dataset_server):
    add = dataset_server.add
    add("/data.txt", SHORT)
    add("/nolength.txt", SHORT, length=False)
    add("/badlength.txt", SHORT, length=False, headers={"Content-Length": "17 bytes"})
    add("/nohead.txt", SHORT, head_status=405)
    add("/missing.txt", b"gone", status=404)
    return dataset_server


@pytest.mark.parametrize(
    "address, expected, requests",
    [
        # known size: the short text is given up by three modes, each a new GET
        ("http://{}/data.txt", ["line one\nline two"], ["HEAD"] + ["GET"] * 4),
        # unknown size (no header, or not a whole number): cut by lines, no switch
        ("http://{}/nolength.txt", ["line one", "line two"], ["HEAD", "GET"]),
        ("http://{}/badlength.txt", ["line one", "line two"], ["HEAD", "GET"]),
        # a refused HEAD leaves the size unknown and the GET reads the text
        ("http://{}/nohead.txt", ["line one", "line two"], ["HEAD", "GET"]),
        # the scheme in any letter case
        ("HTTP://{}/data.txt", ["line one\nline two"], ["HEAD"] + ["GET"] * 4),
        ("http://{}/missing.txt", [""], ["HEAD", "GET"]),
    ],
)
def test_web_sources(model, routes, capsys, address, expected, requests):
    url = address.format("127.0.0.1:%d" % routes.httpd.server_address[1])
    assert list(model._VorlanTensors__get_stream_txt(dataset_path=" %s " % url)) == expected
    assert [command for command, _ in routes.requests] == requests
    assert ("HTTP Error 404" in capsys.readouterr().out) == (expected == [""])


def test_web_requests_are_bounded(model, routes, monkeypatch):
    import urllib.request

    real_urlopen = urllib.request.urlopen
    answers = []

    def recording_urlopen(target, *args, **kwargs):
        answer = real_urlopen(target, *args, **kwargs)
        answers.append((kwargs.get("timeout"), answer))
        return answer

    monkeypatch.setattr(urllib.request, "urlopen", recording_urlopen)
    stream = model._VorlanTensors__get_stream_txt(routes.url("/nolength.txt"))
    assert next(stream) == "line one"
    (head_timeout, _), (get_timeout, answer) = answers
    assert head_timeout == get_timeout == 10
    assert answer.fp.raw._sock.gettimeout() == 60  # each read of the body
    assert list(stream) == ["line two"]
