"""The other archives of a model's folder, as answering finds them from one
question to the next: a folder tree that has not changed need not be listed
again, but an archive put into it later is always found."""

import os
import shutil
import time

import pytest

from vorlan._tensors import VorlanTensors
from tests.tensors.conftest import save_trained_archive

FIRST = [("What colour is the sky", "The sky is blue")]
LATER = [("How many legs has a spider", "A spider has eight legs")]


def ask(model, prompt):
    return model.inference(messages=[{"role": "user", "content": prompt}], stream=False, precision=1.0,
                           force_result=False)


@pytest.fixture(scope="module")
def archives(tmp_path_factory):
    made = tmp_path_factory.mktemp("made")
    return (save_trained_archive(made / "first.json", FIRST, made / "first.vortensors"),
            save_trained_archive(made / "later.json", LATER, made / "later.vortensors"))


@pytest.mark.parametrize("place", ["beside", "in a folder below", "in a new folder"])
def test_an_archive_put_into_a_settled_folder_tree_is_found(tmp_path, archives, place):
    first, later = archives
    folder = tmp_path / "models"
    (folder / "below").mkdir(parents=True)
    for index in range(50):
        (folder / f"unrelated-{index}.txt").write_text("unrelated")
    shutil.copyfile(first, folder / "a.vortensors")
    # Older than any folder time a walk would keep.
    time.sleep(2.2)

    model = VorlanTensors()
    try:
        assert model.loadModel(model_path=str(folder / "a.vortensors"), progress=False)
        assert ask(model, LATER[0][0])["answer"] == ""
        assert ask(model, LATER[0][0])["answer"] == ""      # the same tree, walked or not

        target = {"beside": folder, "in a folder below": folder / "below",
                  "in a new folder": folder / "new"}[place]
        target.mkdir(exist_ok=True)
        shutil.copyfile(later, target / "b.vortensors")
        assert ask(model, LATER[0][0])["answer"] == LATER[0][1]
    finally:
        model.close()


def test_an_archive_that_left_the_folder_is_not_tried(tmp_path, archives, capsys):
    first, later = archives
    folder = tmp_path / "models"
    folder.mkdir()
    shutil.copyfile(first, folder / "a.vortensors")
    shutil.copyfile(later, folder / "b.vortensors")
    time.sleep(2.2)

    asking = VorlanTensors()
    try:
        assert asking.loadModel(model_path=str(folder / "a.vortensors"), progress=False)
        assert ask(asking, "nothing stored matches these words")["answer"] == ""   # walks a and b
        os.remove(folder / "b.vortensors")
        assert asking.loadModel(model_path=str(folder / "a.vortensors"), progress=False)
        assert ask(asking, LATER[0][0])["answer"] == ""
    finally:
        asking.close()
    assert "ERROR" not in capsys.readouterr().out
