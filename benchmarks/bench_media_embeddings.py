"""Times the media embedding methods against the same steps written in Python.

    python -P benchmarks/bench_media_embeddings.py [--repeat N]

(after the README's install, from the repository root; from a development
build, run tools/devbuild and put PYTHONPATH=$PWD in front)

Each row times one method of VorlanTensors on a file made here (a 640 x 480
PNG, a 5 x 256 x 256 NIfTI volume, one second of WAV audio, a 30-frame AVI
given as base64) beside a plain-Python function that runs the same library
calls on the same bytes in the same process. The ratio is the cost of the
method's own work around the libraries (extension rules, regular-file reads,
temporary files, the error guard). Number standardization of 50 integers is
timed beside a list comprehension of the same rule, 1,000 calls a run. Each pair runs in turns,
after a warm-up round, the same number of times (benchmarks/timing.py); times
are medians with the lowest and highest run, the ratio is taken round by round.
"""

import argparse
import base64
import gzip
import io
import os
import sys
import tempfile
import wave

import cv2
import librosa
import nibabel
import numpy as np

from vorlan._tensors import VorlanTensors

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import interleaved, ratio  # noqa: E402


def standardize(numbers):
    return [n if 0 <= n <= 9 else int(str(n)[:-1] + "0") for n in (round(x) for x in numbers)]


def image_vector(gray):
    resized = cv2.resize(gray, (50, 50), interpolation=cv2.INTER_LINEAR)
    crop = cv2.resize(resized[12:37, 12:37], (50, 50), interpolation=cv2.INTER_LINEAR)
    means = (np.mean(resized.astype(np.float32), axis=0) + np.mean(crop.astype(np.float32), axis=0)) / 2
    return standardize(means.tolist())


def python_image(path):
    with open(path, "rb") as file:
        data = file.read()
    return image_vector(cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_GRAYSCALE))


def python_nifti(path):
    with open(path, "rb") as file:
        data = gzip.decompress(file.read())
    with tempfile.NamedTemporaryFile(suffix=".nii") as temporary:
        temporary.write(data)
        temporary.flush()
        array = nibabel.load(temporary.name).get_fdata()
    array = np.squeeze(array).astype(np.float32)
    while array.ndim > 2:
        array = array[array.shape[0] // 2]
    low, high = array.min(), array.max()
    array = (array - low) / (high - low) * 255
    resized = cv2.resize(array, (50, 50), interpolation=cv2.INTER_LINEAR)
    crop = cv2.resize(resized[12:37, 12:37], (50, 50), interpolation=cv2.INTER_LINEAR)
    return ((np.mean(resized, axis=0) + np.mean(crop, axis=0)) / 2).tolist()


def python_audio(path):
    with open(path, "rb") as file:
        signal, rate = librosa.load(io.BytesIO(file.read()), sr=None)
    mel = librosa.feature.melspectrogram(y=signal, sr=rate).astype(np.float32)
    return cv2.resize(mel, (10, 5), interpolation=cv2.INTER_LINEAR).flatten().tolist()


def python_video(attachment):
    data = base64.b64decode(attachment["base64_string"])
    with tempfile.NamedTemporaryFile(suffix="." + attachment["type"]) as temporary:
        temporary.write(data)
        temporary.flush()
        capture = cv2.VideoCapture(temporary.name)
        count = int(capture.get(cv2.CAP_PROP_FRAME_COUNT))
        capture.set(cv2.CAP_PROP_POS_FRAMES, count // 2)
        ok, frame = capture.read()
        capture.release()
    return image_vector(cv2.cvtColor(frame, cv2.COLOR_BGR2GRAY))


def make_files(folder):
    rng = np.random.default_rng(0)
    image = os.path.join(folder, "photo.png")
    cv2.imwrite(image, rng.integers(0, 256, size=(480, 640), dtype=np.uint8))
    volume = os.path.join(folder, "scan.nii.gz")
    with open(volume, "wb") as file:
        data = rng.normal(size=(5, 256, 256)).astype(np.float32)
        file.write(gzip.compress(nibabel.Nifti1Image(data, np.eye(4)).to_bytes(), compresslevel=1))
    sound = os.path.join(folder, "sound.wav")
    with wave.open(sound, "wb") as writer:
        writer.setnchannels(1)
        writer.setsampwidth(2)
        writer.setframerate(22050)
        writer.writeframes((np.sin(np.arange(22050) / 7) * 9000).astype("<i2").tobytes())
    video = os.path.join(folder, "clip.avi")
    writer = cv2.VideoWriter(video, cv2.VideoWriter_fourcc(*"MJPG"), 10, (320, 240))
    for index in range(30):
        writer.write(np.full((240, 320, 3), index * 8, np.uint8))
    writer.release()
    with open(video, "rb") as file:
        attachment = {"base64_string": base64.b64encode(file.read()).decode(), "type": "avi"}
    return image, volume, sound, attachment


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    options = parser.parse_args()
    model = VorlanTensors()
    with tempfile.TemporaryDirectory() as folder:
        image, volume, sound, attachment = make_files(folder)
        numbers = list(np.random.default_rng(1).integers(0, 256, size=50))
        numbers = [int(n) for n in numbers]
        standardize_method = model._VorlanTensors__standardize_numbers
        rows = [
            ("standardize 50 integers, x1000", lambda: [standardize_method(list(numbers)) for _ in range(1000)],
             lambda: [standardize(list(numbers)) for _ in range(1000)]),
            ("image 640x480 png", lambda: model._VorlanTensors__get_file_embeddings(image),
             lambda: python_image(image)),
            ("nifti 5x256x256 .nii.gz", lambda: model._VorlanTensors__get_file_embeddings(volume),
             lambda: python_nifti(volume)),
            ("audio 1 s wav", lambda: model._VorlanTensors__get_file_embeddings(sound),
             lambda: python_audio(sound)),
            ("video 30 frames base64", lambda: model._VorlanTensors__get_video_base64_embeddings(attachment),
             lambda: python_video(attachment)),
        ]
        print(f"median [low .. high] of {options.repeat} runs in turns; times in milliseconds")
        print(f"{'case':32} {'method':>26} {'python':>26} {'ratio':>22}")
        for name, ours, theirs in rows:
            timings = interleaved({"method": ours, "python": theirs}, repeat=options.repeat)
            print(f"{name:32} {timings['method'].describe(''):>26} {timings['python'].describe(''):>26} "
                  f"{ratio(timings['method'], timings['python']).describe('', digits=2):>22}")
    model.close()


if __name__ == "__main__":
    main()
