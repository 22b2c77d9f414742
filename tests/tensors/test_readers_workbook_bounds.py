"""Workbooks whose sheets or parts declare far more than they hold: reading
costs what is present, and parts declaring more than reading may hold are
refused before they are decompressed."""
import io
import struct
import sys
import time
import zipfile

import openpyxl
import pytest


def stream(model, path):
    return list(model._VorlanTensors__stream_excel_records(dataset_path=path, progress=False))


def rec(input, output):
    return {"input": input, "output": output}


def cell(reference, text):
    return f'<c r="{reference}" t="inlineStr"><is><t>{text}</t></is></c>'


def sheet_xml(rows, dimension=None):
    """A sheet of inline-text rows: {row number: [(reference, text), ...]}, in the order given."""
    body = "".join(f'<row r="{number}">' + "".join(cell(*c) for c in cells) + "</row>" for number, cells in rows)
    dimension = f'<dimension ref="{dimension}"/>' if dimension else ""
    return (
        '<?xml version="1.0" encoding="UTF-8"?>'
        '<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">'
        f"{dimension}<sheetData>{body}</sheetData></worksheet>"
    ).encode()


def workbook_bytes(sheet=None, extra=()):
    """An openpyxl workbook of one sheet, its sheet part replaced by `sheet`
    and `extra` parts ((name, bytes)) added."""
    book = openpyxl.Workbook()
    book.active.append(["input", "output"])
    book.active.append(["i", "o"])
    plain = io.BytesIO()
    book.save(plain)
    out = io.BytesIO()
    with zipfile.ZipFile(plain) as source, zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as target:
        for info in source.infolist():
            data = source.read(info.filename)
            if sheet is not None and info.filename == "xl/worksheets/sheet1.xml":
                data = sheet
            target.writestr(info.filename, data)
        for name, data in extra:
            target.writestr(name, data)
    return out.getvalue()


HEADER = [("A1", "input"), ("B1", "output")]


@pytest.mark.parametrize(
    "rows, dimension, expected",
    [
        # as the sheet's own reader gives them: rows past the declared last row
        # and cells past the declared last column are cut
        ([(1, HEADER), (2, [("A2", "i"), ("B2", "o")]), (3, [("A3", "late")])], "A1:B2", [rec("i", "o")]),
        ([(1, HEADER + [("C1", "x")]), (2, [("A2", "i"), ("B2", "o")])], "A1:A2", [rec("i", "")]),
        # with no dimension a row ends at its last cell's column
        ([(1, HEADER), (2, [("B2", "o"), ("A2", "i")])], None, [rec("i", "")]),
        # a row numbered before the previous one is dropped
        ([(1, HEADER), (3, [("A3", "x")]), (2, [("A2", "y")])], None, [rec("x", "")]),
        # names found in far columns, gaps between rows passed over
        ([(1, [("C1", "output"), ("E1", "input")]), (5, [("E5", "i"), ("C5", "o")])], "A1:E9", [rec("i", "o")]),
    ],
)
@pytest.mark.parametrize("parser", [True, False], ids=["sheet parser", "sheet rows"])
def test_declared_dimension_cuts_rows_and_cells_as_before(model, tmp_path, capsys, monkeypatch, rows, dimension,
                                                          expected, parser):
    if not parser:  # a library laid out otherwise: the sheet's own rows are read
        monkeypatch.setitem(sys.modules, "openpyxl.worksheet._reader", None)
    path = tmp_path / "set.xlsx"
    path.write_bytes(workbook_bytes(sheet_xml(rows, dimension)))
    assert stream(model, str(path)) == expected
    assert capsys.readouterr().out == ""


# Rows far apart in a sheet that declares every column a sheet can have: made
# up in full, its 8000 rows of 16384 cells take tens of seconds.
SPARSE = sheet_xml(
    [(1, HEADER), (2, [("A2", "i"), ("B2", "o")]), (4000, [("A4000", "far"), ("XFD4000", "wide")]),
     (8000, [("B8000", "last")])],
    "A1:XFD8000",
)
SPARSE_RECORDS = [rec("i", "o"), rec("far", ""), rec("", "last")]


def test_declared_dimension_of_a_whole_sheet_costs_nothing(model, tmp_path):
    path = tmp_path / "set.xlsx"
    data = workbook_bytes(SPARSE)
    assert len(data) < 8192
    path.write_bytes(data)
    start = time.monotonic()
    assert stream(model, str(path)) == SPARSE_RECORDS
    assert time.monotonic() - start < 3.0


def test_declared_dimension_of_a_web_workbook_costs_nothing(model, dataset_server):
    url = dataset_server.add("/set.xlsx", workbook_bytes(SPARSE))
    start = time.monotonic()
    assert stream(model, url) == SPARSE_RECORDS
    assert time.monotonic() - start < 3.0


def declaring(data, member, size):
    """The archive `data` with the uncompressed size of `member` in its
    directory set to `size`: its reader stops there, and never gives more."""
    data = bytearray(data)
    at = data.find(b"PK\x01\x02")
    while at >= 0:
        (name_length,) = struct.unpack("<H", data[at + 28:at + 30])
        if data[at + 46:at + 46 + name_length] == member.encode():
            data[at + 24:at + 28] = struct.pack("<I", size)
            return bytes(data)
        at = data.find(b"PK\x01\x02", at + 46)
    raise KeyError(member)


STRINGS_TYPE = "application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"


def with_shared_strings(part_name):
    """A workbook whose shared strings part is `part_name`, named in its manifest."""
    book = workbook_bytes(extra=[(part_name, b'<?xml version="1.0"?><sst xmlns='
                                  b'"http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si><t>a</t></si></sst>')])
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(book)) as source, zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as target:
        for info in source.infolist():
            data = source.read(info.filename)
            if info.filename == "[Content_Types].xml":
                data = data.replace(b"</Types>", f'<Override PartName="/{part_name}" ContentType="{STRINGS_TYPE}"/>'
                                    "</Types>".encode())
            target.writestr(info.filename, data)
    return out.getvalue()


GIB = 1 << 30


@pytest.mark.parametrize(
    "data, refusal",
    [
        (declaring(workbook_bytes(), "xl/worksheets/sheet1.xml", 2 * GIB + 1), "workbook part"),
        (declaring(workbook_bytes(), "xl/styles.xml", 4 * GIB - 1), "workbook part"),
        # shared strings are held whole, as objects several times their text
        (declaring(with_shared_strings("xl/sharedStrings.xml"), "xl/sharedStrings.xml", 300 << 20),
         "workbook's shared text"),
        (declaring(with_shared_strings("xl/elsewhere/words.xml"), "xl/elsewhere/words.xml", 300 << 20),
         "workbook's shared text"),
    ],
    ids=["sheet", "styles", "shared strings", "shared strings named in the manifest"],
)
def test_parts_declaring_more_than_the_cap_are_refused(model, tmp_path, capsys, data, refusal):
    path = tmp_path / "set.xlsx"
    path.write_bytes(data)
    assert stream(model, str(path)) == [{}]
    assert capsys.readouterr().out == (
        "ERROR in VorlanTensors.__stream_excel_records: the %s is larger than the cap of %d bytes\n" % (refusal, 2 * GIB)
    )


def test_a_web_workbook_part_declaring_more_than_the_cap_is_refused(model, dataset_server, capsys):
    data = declaring(with_shared_strings("xl/sharedStrings.xml"), "xl/sharedStrings.xml", 300 << 20)
    assert stream(model, dataset_server.add("/set.xlsx", data)) == [{}]
    assert "the workbook's shared text is larger than the cap" in capsys.readouterr().out


def test_shared_strings_within_their_bound_are_read(model, tmp_path, capsys):
    path = tmp_path / "set.xlsx"
    path.write_bytes(declaring(with_shared_strings("xl/sharedStrings.xml"), "xl/sharedStrings.xml", 100 << 20))
    assert stream(model, str(path)) == [rec("i", "o")]
    assert capsys.readouterr().out == ""



def small_workbook(tmp_path):
    path = tmp_path / "set.xlsx"
    path.write_bytes(workbook_bytes(sheet_xml([(1, HEADER), (2, [("A2", "i"), ("B2", "o")])])))
    return str(path)


def test_an_interrupt_while_the_sheet_parser_is_imported_passes(model, tmp_path, monkeypatch):
    import builtins

    path = small_workbook(tmp_path)
    real_import = builtins.__import__

    def importing(name, *args, **kwargs):
        if name == "openpyxl.worksheet._reader":
            raise KeyboardInterrupt
        return real_import(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", importing)
    with pytest.raises(KeyboardInterrupt):
        stream(model, path)



def test_an_interrupt_while_probing_the_workbook_passes(model, tmp_path, monkeypatch):
    # the first look at the workbook's epoch is interrupted; later looks (the
    # sheet's own reader takes it too) find it as usual
    from openpyxl.workbook.workbook import Workbook

    real = Workbook.__dict__["epoch"]
    looks = []

    def interrupted_once(self):
        looks.append(1)
        if len(looks) == 1:
            raise KeyboardInterrupt
        return real.fget(self)

    path = small_workbook(tmp_path)
    monkeypatch.setattr(Workbook, "epoch", property(interrupted_once, real.fset))
    with pytest.raises(KeyboardInterrupt):
        stream(model, path)

def test_a_parser_module_without_the_parser_reads_the_sheets_own_rows(model, tmp_path, capsys, monkeypatch):
    import types

    path = small_workbook(tmp_path)
    monkeypatch.setitem(sys.modules, "openpyxl.worksheet._reader", types.ModuleType("openpyxl.worksheet._reader"))
    assert stream(model, path) == [rec("i", "o")]
    assert capsys.readouterr().out == ""
