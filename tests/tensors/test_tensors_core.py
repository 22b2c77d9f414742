"""VorlanTensors: the class, construction, process settings, the error report,
the hidden-layer hand-off and close."""

import logging
import os
import subprocess
import sys
import textwrap
import warnings

import numpy
import pytest

import vorlan._tensors as tensors_module
from vorlan._tensors import VorlanTensors


P = "_VorlanTensors"
ATTRIBUTES = [
    P + "__show_errors",
    P + "__display_error_point",
    P + "__print_exc",
    P + "__constants",
    P + "__files_path",
    P + "__model_path",
    "end_tag",
    "precision",
    "delay",
    "generalization",
    P + "__generation",
    P + "__adjusted_model",
    P + "__extraction_directory",
    P + "__loaded_model",
    P + "__Vorlan",
    P + "__vorlan_configuration",
    P + "__add_hidden_layer",
    P + "__OUTPUT",
    P + "__disregard",
]
ANSWER_RECORD = {
    "answer": "",
    "answer_for_files": "",
    "files": [],
    "sources": [],
    "javascript_charts": [],
    "artifacts": [],
    "next_token": "",
    "str_cost": "0.0000000000",
    "tool_call": [],
}


def test_module_defines_only_the_class():
    public = [name for name in vars(tensors_module) if not name.startswith("__")]
    assert public == ["VorlanTensors"]
    assert tensors_module.__doc__


def test_class_methods_keep_source_order_and_private_names():
    methods = [name for name, value in vars(VorlanTensors).items() if callable(value)]
    assert methods == [
        "__init__",
        P + "__remove_special_characters",
        P + "__normalize_text",
        P + "__get_stream_txt",
        P + "__removes_unwanted_text",
        P + "__standardize_numbers",
        P + "__get_file_embeddings",
        P + "__get_base64_embeddings",
        P + "__get_video_file_embeddings",
        P + "__get_video_base64_embeddings",
        P + "___normalize_spaces",
        P + "__k_v_shift",
        P + "__save_key_value",
        P + "__value_to_key",
        P + "__save_tensor",
        P + "__is_valid_dataset_path",
        P + "__get_system_temp_directory",
        P + "__get_current_timestamp",
        P + "__stream_json_records",
        P + "__stream_txt_records",
        P + "__stream_excel_records",
        P + "__stream_string_records",
        P + "__get_input_output",
        P + "__add_fit",
        P + "__save_tensors_dictionary",
        P + "__find_file",
        P + "__load_tensors_dictionary",
        P + "__get_similarity",
        P + "__key_to_value",
        P + "__compact_model",
        P + "__decompact_model",
        P + "__delete_directory",
        "addHiddenLayer",
        "fit",
        "train",
        "saveModel",
        "loadModel",
        P + "__inference",
        "inference",
        "predict",
        P + "__insertion",
        "close",
    ]
    assert VorlanTensors.__bases__ == (object,)
    assert VorlanTensors.__doc__ is None
    assert all(getattr(VorlanTensors, name).__doc__ is None for name in methods)


def test_default_construction(model, network):
    state = vars(model)
    assert list(state) == ATTRIBUTES
    from vorlan._constants import constants
    import traceback

    expected = {
        P + "__show_errors": True,
        P + "__display_error_point": False,
        P + "__print_exc": traceback.print_exc,
        P + "__files_path": "",
        P + "__model_path": "",
        "end_tag": "",
        "precision": None,
        "delay": 0.005,
        "generalization": False,
        P + "__generation": 3,
        P + "__adjusted_model": False,
        P + "__extraction_directory": "",
        P + "__loaded_model": False,
        P + "__vorlan_configuration": [],
        P + "__add_hidden_layer": False,
        P + "__OUTPUT": ANSWER_RECORD,
        P + "__disregard": [],
    }
    for name, value in expected.items():
        assert state[name] == value and type(state[name]) is type(value), name
    assert state[P + "__constants"] is constants
    assert list(state[P + "__OUTPUT"]) == list(ANSWER_RECORD)
    net = state[P + "__Vorlan"]
    assert isinstance(net, network)
    assert net.architecture == "multi_layer" and net.fx is False


def test_instances_share_nothing_mutable(make_model):
    first, second = make_model(), make_model()
    for name in (P + "__OUTPUT", P + "__Vorlan", P + "__vorlan_configuration", P + "__disregard"):
        assert getattr(first, name) is not getattr(second, name)
    lists = [value for value in getattr(first, P + "__OUTPUT").values() if isinstance(value, list)]
    assert len({id(value) for value in lists}) == 5


@pytest.mark.parametrize(
    "architecture, expected",
    [(" Multi_Layer\t", "multi_layer"), (12, "12"), ("   ", ""), ("ΟΔΟΣ", "οδος"), (None, "none")],
)
def test_architecture_reaches_the_network_normalised(make_model, architecture, expected):
    assert getattr(make_model(architecture=architecture), P + "__Vorlan").architecture == expected


@pytest.mark.parametrize(
    "fx, network_fx",
    [
        (True, False),
        (False, True),
        (0, True),
        (0.0, True),
        (2, False),
        ("no", False),
        (None, False),
        (numpy.float64(0.0), False),  # only the exact types count
    ],
)
def test_network_gets_the_negated_fx(make_model, fx, network_fx):
    assert getattr(make_model(fx=fx), P + "__Vorlan").fx is network_fx


@pytest.mark.parametrize(
    "show_errors, display_error_point, shown, displayed",
    [
        (0, 1.5, False, True),
        (None, "yes", True, False),
        ("", 1, True, True),
        (numpy.int64(0), numpy.int64(1), True, False),
    ],
)
def test_error_flags_normalised(make_model, show_errors, display_error_point, shown, displayed):
    model = make_model("multi_layer", True, show_errors, display_error_point)
    assert getattr(model, P + "__show_errors") is shown
    assert getattr(model, P + "__display_error_point") is displayed


def test_process_settings(model):
    assert os.environ["DISABLE_MODEL_SOURCE_CHECK"] == "True"
    assert logging.root.manager.disable == logging.CRITICAL
    assert logging.getLogger("torch.distributed.elastic.multiprocessing.redirects").level == logging.ERROR
    action, message, category, module, lineno = warnings.filters[0]
    assert (action, message, category, module.pattern, lineno) == ("ignore", None, UserWarning, "torch.distributed", 0)
    assert warnings.filters[1] == ("ignore", None, Warning, None, 0)
    with warnings.catch_warnings(record=True) as caught:
        warnings.warn("should stay silent")
    assert caught == []


def test_without_dotenv_no_setting_is_made(make_model, monkeypatch):
    monkeypatch.setitem(sys.modules, "dotenv", None)
    monkeypatch.delenv("DISABLE_MODEL_SOURCE_CHECK", raising=False)
    filters = list(warnings.filters)
    disabled = logging.root.manager.disable
    level = logging.getLogger("torch.distributed.elastic.multiprocessing.redirects").level
    model = make_model()
    assert list(vars(model)) == ATTRIBUTES
    assert warnings.filters == filters
    assert logging.root.manager.disable == disabled
    assert logging.getLogger("torch.distributed.elastic.multiprocessing.redirects").level == level
    assert "DISABLE_MODEL_SOURCE_CHECK" not in os.environ


def test_dotenv_file_beside_the_caller_is_loaded(tmp_path):
    (tmp_path / ".env").write_text("VORLAN_DOTENV_PROBE=from-file\n")
    script = tmp_path / "probe.py"
    script.write_text(
        textwrap.dedent(
            """
            import os, sys, types
            fake = types.ModuleType("vorlan._vorlan_")
            class Vorlan:
                def __init__(self, architecture, fx):
                    pass
            fake.Vorlan = Vorlan
            sys.modules["vorlan._vorlan_"] = fake
            from vorlan._tensors import VorlanTensors
            VorlanTensors()
            print(os.environ.get("VORLAN_DOTENV_PROBE"), os.environ.get("DISABLE_MODEL_SOURCE_CHECK"))
            """
        )
    )
    env = {k: v for k, v in os.environ.items() if k != "VORLAN_DOTENV_PROBE"}
    done = subprocess.run(
        [sys.executable, str(script)], capture_output=True, text=True, cwd=tmp_path, env=env, timeout=120
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["from-file", "True"]


@pytest.mark.parametrize("missing", ["vorlan._constants", "vorlan._vorlan_"])
def test_missing_sibling_leaves_only_the_flags(make_model, monkeypatch, capsys, missing):
    monkeypatch.setitem(sys.modules, missing, None)
    model = make_model(show_errors=True, display_error_point=True)
    out, err = capsys.readouterr()
    lines = out.splitlines()
    assert len(lines) == 1
    assert lines[0].startswith("ERROR in VorlanTensors.__init__: ") and missing in lines[0]
    assert err == ""  # the traceback printer did not exist yet
    assert list(vars(model)) == ATTRIBUTES[:2]

    # Later methods meet the missing attributes inside their own guard.
    assert model.close() is False
    assert capsys.readouterr().out.startswith("ERROR in VorlanTensors.close: ")
    assert model.addHiddenLayer() is False
    assert capsys.readouterr().out == (
        "ERROR in VorlanTensors.addHiddenLayer: "
        "'VorlanTensors' object has no attribute '_VorlanTensors__Vorlan'\n"
    )


@pytest.mark.parametrize("display_error_point", [True, False])
def test_raising_network_constructor(make_model, network, capsys, display_error_point):
    network.fail_with = RuntimeError("no network today")
    model = make_model(display_error_point=display_error_point)
    out, err = capsys.readouterr()
    assert out == "ERROR in VorlanTensors.__init__: no network today\n"
    assert ("RuntimeError: no network today" in err) is display_error_point
    assert ("Traceback (most recent call last)" in err) is display_error_point
    assert list(vars(model)) == ATTRIBUTES[:14]


def test_failing_architecture_text_prints_nothing(make_model, capsys):
    class Unprintable:
        def __str__(self):
            raise ValueError("no text")

    model = make_model(architecture=Unprintable(), display_error_point=True)
    assert capsys.readouterr() == ("", "")
    assert vars(model) == {}


class BrokenTable:
    def __iter__(self):
        raise ValueError("broken table")


@pytest.mark.parametrize(
    "show_errors, display_error_point",
    [(True, True), (True, False), (False, True), (False, False)],
)
def test_error_report_follows_the_two_flags(make_model, capsys, show_errors, display_error_point):
    model = make_model(show_errors=show_errors, display_error_point=display_error_point)
    setattr(model, P + "__constants", BrokenTable())
    assert model._VorlanTensors__k_v_shift(query="Olá Mundo") == "ola mundo"
    out, err = capsys.readouterr()
    assert out == ("ERROR in VorlanTensors.__k_v_shift: broken table\n" if show_errors else "")
    traceback_shown = show_errors and display_error_point
    assert ("Traceback (most recent call last)" in err) is traceback_shown
    assert ("ValueError: broken table" in err) is traceback_shown


def test_error_report_never_raises(make_model, monkeypatch, capsys):
    model = make_model(display_error_point=True)
    setattr(model, P + "__constants", BrokenTable())

    def failing_printer():
        raise OSError("no stderr")

    setattr(model, P + "__print_exc", failing_printer)
    assert model._VorlanTensors__k_v_shift(query="a b") == "b"
    assert capsys.readouterr().out == "ERROR in VorlanTensors.__k_v_shift: broken table\n"

    def failing_print(*args, **kwargs):
        raise OSError("stdout closed")

    monkeypatch.setattr("builtins.print", failing_print)
    assert model._VorlanTensors__k_v_shift(query="a b") == "b"


def test_interrupts_pass_through(model):
    class Interrupting:
        def __iter__(self):
            raise KeyboardInterrupt

    setattr(model, P + "__constants", Interrupting())
    with pytest.raises(KeyboardInterrupt):
        model._VorlanTensors__k_v_shift(query="x")


# ---------------------------------------------------------------- addHiddenLayer


def test_add_hidden_layer_forwards_and_records(model):
    net = getattr(model, P + "__Vorlan")
    assert model.addHiddenLayer() is True
    assert model.addHiddenLayer(num_neurons="3") is False
    assert model.addHiddenLayer(-2) is False
    assert net.requests == [1, "3", -2]
    assert getattr(model, P + "__add_hidden_layer") is False
    assert model.addHiddenLayer(4) is True
    assert getattr(model, P + "__add_hidden_layer") is True


def test_add_hidden_layer_failure_always_printed(make_model, capsys):
    model = make_model(show_errors=False, display_error_point=True)
    assert model.addHiddenLayer(2) is True
    assert model.addHiddenLayer("boom") is False
    assert capsys.readouterr() == ("ERROR in VorlanTensors.addHiddenLayer: cannot add that layer\n", "")
    assert getattr(model, P + "__add_hidden_layer") is True  # previous result kept


def test_add_hidden_layer_failing_print_reaches_caller(model, monkeypatch):
    def failing_print(*args, **kwargs):
        raise OSError("stdout closed")

    monkeypatch.setattr("builtins.print", failing_print)
    with pytest.raises(OSError, match="stdout closed"):
        model.addHiddenLayer("boom")


# ---------------------------------------------------------------- close


def set_paths(model, files="", extraction="", model_path=""):
    setattr(model, P + "__files_path", files)
    setattr(model, P + "__extraction_directory", extraction)
    setattr(model, P + "__model_path", model_path)


def make_tree(path):
    (path / "inner").mkdir(parents=True)
    (path / "inner" / "data.bin").write_bytes(b"\0")
    return str(path)


def test_close_on_a_new_instance(model):
    assert model.close() is True


def test_close_removes_both_directories_and_keeps_the_paths(model, tmp_path):
    files, extraction = make_tree(tmp_path / "work"), make_tree(tmp_path / "extract")
    set_paths(model, files, extraction, str(tmp_path / "model.file"))
    assert model.close() is True
    assert not os.path.exists(files) and not os.path.exists(extraction)
    assert getattr(model, P + "__files_path") == files
    assert getattr(model, P + "__extraction_directory") == extraction
    assert model.close() is True


def test_close_skips_blank_paths(model):
    set_paths(model, "   ", "\t")
    assert model.close() is True


def test_close_never_removes_the_model_path(model, tmp_path):
    extraction = make_tree(tmp_path / "extract")
    set_paths(model, "", extraction, extraction)
    assert model.close() is False
    assert os.path.isdir(extraction)


def test_close_failing_removal(model, tmp_path, capsys):
    regular_file = tmp_path / "not-a-directory"
    regular_file.write_text("x")
    extraction = make_tree(tmp_path / "extract")
    set_paths(model, str(regular_file), extraction)
    assert model.close() is False
    out = capsys.readouterr().out
    assert out.startswith("ERROR in VorlanTensors.close: ") and "not-a-directory" in out
    assert regular_file.exists() and os.path.isdir(extraction)
