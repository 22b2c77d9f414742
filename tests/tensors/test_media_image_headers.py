"""The image decoder's peak as read from an image header: never below what the
decoder really holds, and hostile or cut headers read only within the file."""
import json
import os
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from tests.conftest import probe_module

probe = probe_module("_media_probe")
cv2 = pytest.importorskip("cv2")

MIB = 1 << 20


def picture(rows=2000, columns=3000):
    """Colour content that no encoder reduces to nothing."""
    rng = np.random.default_rng(5)
    base = np.add.outer(np.arange(rows), np.arange(columns) * 2)[:, :, None] + np.array([0, 60, 120])
    return ((base + rng.integers(0, 8, size=(rows, columns, 3))) % 256).astype(np.uint8)


ENCODINGS = {
    "png": (".png", []),
    "png of 16 bits": (".png", "16 bits"),
    "jpeg": (".jpg", []),
    "progressive jpeg": (".jpg", [cv2.IMWRITE_JPEG_PROGRESSIVE, 1]),
    "progressive jpeg 4:4:4": (".jpg", [cv2.IMWRITE_JPEG_PROGRESSIVE, 1, cv2.IMWRITE_JPEG_SAMPLING_FACTOR,
                                        cv2.IMWRITE_JPEG_SAMPLING_FACTOR_444]),
    "bmp": (".bmp", []),
    "gif": (".gif", []),
    "tiff": (".tiff", []),
    "webp": (".webp", [cv2.IMWRITE_WEBP_QUALITY, 90]),
    "lossless webp": (".webp", [cv2.IMWRITE_WEBP_QUALITY, 101]),
}

# The decoder's own high-water mark (VmHWM) around one gray decode, in a fresh interpreter.
DECODE = textwrap.dedent(
    """
    import json, sys
    import cv2, numpy

    def high_water():
        with open("/proc/self/status") as lines:
            return next(int(line.split()[1]) for line in lines if line.startswith("VmHWM:")) * 1024

    data = numpy.fromfile(sys.argv[1], numpy.uint8)
    before = high_water()
    image = cv2.imdecode(data, cv2.IMREAD_GRAYSCALE)
    print(json.dumps([high_water() - before, None if image is None else list(image.shape)]))
    """
)


@pytest.mark.parametrize("case", list(ENCODINGS))
def test_the_peak_read_from_the_header_covers_the_decoding(tmp_path, case):
    extension, parameters = ENCODINGS[case]
    image = picture()
    if parameters == "16 bits":
        image, parameters = image.astype(np.uint16) * 257, []
    try:
        ok, encoded = cv2.imencode(extension, image, parameters)
    except cv2.error:
        pytest.skip("this OpenCV writes no %s" % extension)
    assert ok
    path = tmp_path / ("picture" + extension)
    path.write_bytes(encoded.tobytes())
    done = subprocess.run([sys.executable, "-c", DECODE, str(path)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    held, shape = json.loads(done.stdout)
    assert shape == [2000, 3000]
    # a few MiB are the decoder's fixed buffers, whatever the image's size,
    # and those of the threads that join in, which vary from run to run
    assert held <= probe.gray_decoding_peak(encoded.tobytes()) + 8 * MIB


def segment(marker, body):
    return b"\xff" + bytes([marker]) + struct.pack(">H", len(body) + 2) + body


def jpeg(marker=0xC0, scan_components=3, side=1000):
    frame = struct.pack(">BHHB", 8, side, side, 3) + b"".join(bytes([c, 0x11, 0]) for c in (1, 2, 3))
    scan = bytes([scan_components]) + b"".join(bytes([c, 0]) for c in range(1, scan_components + 1)) + b"\0\x3f\0"
    return b"\xff\xd8" + segment(0xE0, b"JFIF\0" + bytes(9)) + segment(marker, frame) + segment(0xDA, scan)


def tiff(entries, little=True, claimed=None):
    """A classic TIFF of (tag, type, count, value) entries, values inline."""
    order = "<" if little else ">"
    head = (b"II*\0" if little else b"MM\0*") + struct.pack(order + "I", 8)
    body = struct.pack(order + "H", len(entries) if claimed is None else claimed)
    for tag, kind, count, value in entries:
        packed = struct.pack(order + ("HH" if kind == 3 else "I"), *((value, 0) if kind == 3 else (value,)))
        body += struct.pack(order + "HHI", tag, kind, count) + packed
    return head + body + b"\0\0\0\0"


PNG_HEAD = b"\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR"
SIZES = [(256, 4, 1, 1000), (257, 4, 1, 1000)]


@pytest.mark.parametrize(
    "data, expected",
    [
        (b"", None),
        (PNG_HEAD + struct.pack(">I", 1000), None),  # cut before the height
        (b"\xff\xd8\xff\xe0\0\x10JFIF", None),  # no frame before the data ends
        (b"\xff\xd8" + segment(0xC0, b"\x08\x03"), None),  # a frame cut short
        (jpeg(side=0), None),  # the height comes later, in a marker the decoder does not take
        (b"GIF89a\xe8", None),
        (b"BM" + bytes(12) + struct.pack("<I", 40) + struct.pack("<i", 1000), None),
        (b"RIFF\0\0\0\0WEBPVP8X", None),
        (b"II*\0" + struct.pack("<I", 1 << 30), None),  # a directory past the end
        (tiff([(256, 4, 1, 1000)]), None),  # no height
        (b"\x00\x00\x01\x00", None),  # not an image the decoder is given sizes for here
    ],
    ids=["empty", "png cut", "jpeg without frame", "jpeg frame cut", "jpeg of no height", "gif cut", "bmp cut",
         "webp cut", "tiff directory outside", "tiff without height", "unknown"],
)
def test_a_header_cut_short_is_left_to_the_decoder(data, expected):
    assert probe.gray_decoding_peak(data) == expected


def test_what_the_header_cannot_settle_is_counted_at_its_largest():
    single_scan = probe.gray_decoding_peak(jpeg())
    # the first scan holds one component of three: every coefficient is kept, as in a progressive file
    assert probe.gray_decoding_peak(jpeg(scan_components=1)) == probe.gray_decoding_peak(jpeg(marker=0xC2))
    assert probe.gray_decoding_peak(jpeg(scan_components=1)) == single_scan + 3 * 1000 * 1000 * 2
    # no scan before the data ends: the same
    assert probe.gray_decoding_peak(jpeg()[:-12]) == probe.gray_decoding_peak(jpeg(marker=0xC2))


@pytest.mark.parametrize(
    "top_down, bottom_up",
    [
        (b"BM" + bytes(12) + struct.pack("<Iii", 40, 3000, -2000), b"BM" + bytes(12) + struct.pack("<Iii", 40, 3000, 2000)),
        (tiff(SIZES, little=False), tiff(SIZES)),
        (tiff(SIZES, claimed=60000), tiff(SIZES)),  # a count past the file: the entries there are read
    ],
    ids=["bmp rows top down", "tiff big-endian", "tiff count past the file"],
)
def test_equal_images_in_other_layouts_count_alike(top_down, bottom_up):
    assert probe.gray_decoding_peak(top_down) == probe.gray_decoding_peak(bottom_up) is not None


@pytest.mark.parametrize(
    "data",
    [
        PNG_HEAD + struct.pack(">II", 0xFFFFFFFF, 0xFFFFFFFF),
        tiff([(256, 4, 1, 0xFFFFFFFF), (257, 4, 1, 0xFFFFFFFF), (277, 3, 1, 0xFFFF), (258, 3, 1, 0xFFFF)]),
        b"GIF89a\xff\xff\xff\xff",
    ],
    ids=["png", "tiff", "gif"],
)
def test_the_largest_sizes_count_past_any_cap(data):
    assert probe.gray_decoding_peak(data) >= 40 << 30
