"""Lists of the tensors model that Python code can change while a method walks
them: the walk keeps the items it started with."""

import os


class Emptying:
    """An entry whose text form empties the list that holds it and lets new
    lists of the same length take its memory."""

    def __init__(self, holder):
        self.holder = holder
        self.fillers = []

    def __str__(self):
        length = len(self.holder)
        self.holder.clear()
        self.fillers = [[None] * length for _ in range(8)]
        return ""

    def __fspath__(self):
        return os.devnull + "-missing"


def test_close_removes_every_directory_listed_when_it_started(model, tmp_path):
    directories = []
    for index in range(6):
        path = tmp_path / f"extracted-{index}"
        path.mkdir()
        # New text objects, held by the list alone.
        directories.append("".join([str(path)]))
    made = [None] + directories
    made[0] = Emptying(made)
    del directories
    model._VorlanTensors__made_extraction_directories = made
    assert model.close() is True
    assert sorted(os.listdir(tmp_path)) == []
