"""What a training instance leaves in the system temporary folder, and where
a reported native error points."""

import json
import os

import pytest

from vorlan._tensors import VorlanTensors

P = "_VorlanTensors"


def dataset(folder):
    path = folder / "set.json"
    path.write_text(json.dumps([{"input": "what is vorlan", "output": "a kit"}]))
    return str(path)


def trained(tmp_path):
    model = VorlanTensors()
    assert model.fit(dataset_path=dataset(tmp_path), progress=False)
    work = getattr(model, P + "__files_path")
    assert os.path.isdir(work)
    return model, work


@pytest.mark.parametrize("ending", ["close", "save", "save then close"])
def test_no_empty_folder_is_left_in_the_system_temporary_folder(tmp_path, system_temp, ending):
    model, work = trained(tmp_path)
    parent = os.path.dirname(work)
    assert os.path.dirname(parent) == str(system_temp) and len(os.path.basename(parent)) == 64
    if "save" in ending:
        assert model.saveModel(model_path=str(tmp_path / "kit.vortensors"), progress=False)
    if "close" in ending:
        assert model.close() is True
    assert os.listdir(system_temp) == []


def test_a_folder_the_instance_did_not_make_or_that_holds_more_stays(tmp_path, system_temp):
    model, work = trained(tmp_path)
    parent = os.path.dirname(work)
    (open(os.path.join(parent, "someone-else"), "w")).close()
    assert model.close() is True
    assert os.listdir(parent) == ["someone-else"]

    own = tmp_path / "own" / "work"
    own.mkdir(parents=True)
    other = VorlanTensors()
    setattr(other, P + "__files_path", str(own))
    assert other.close() is True
    assert (tmp_path / "own").is_dir() and not own.exists()


def test_native_error_traceback_names_the_method_and_its_source(capsys):
    model = VorlanTensors(display_error_point=True)
    model._VorlanTensors__get_input_output(json_dictionary={"only": "one key"})
    out, err = capsys.readouterr()
    assert out == "ERROR in VorlanTensors.__get_input_output: list index out of range\n"
    lines = err.rstrip().splitlines()
    assert lines[0] == "Traceback (most recent call last):"
    assert lines[-1] == "IndexError: list index out of range"
    frame = next(line for line in lines if "VorlanTensors.__get_input_output" in line)
    assert frame.strip().startswith('File "') and '.cpp", line ' in frame
    assert frame.rstrip().endswith(", in VorlanTensors.__get_input_output")
