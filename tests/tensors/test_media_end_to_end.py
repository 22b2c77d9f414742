import base64
import json

import numpy as np
import pytest

cv2 = pytest.importorskip("cv2")

NEEDED = ["fit", "inference"]


def png(image):
    ok, data = cv2.imencode(".png", image)
    assert ok
    return data.tobytes()


def test_a_model_trained_with_image_attachments_answers_by_the_attached_image(tmp_path):
    from vorlan._tensors import VorlanTensors

    missing = [name for name in NEEDED if not hasattr(VorlanTensors, name)]
    if missing:
        pytest.skip("needs training (fit) and answering (inference); not built here: " + ", ".join(missing))

    gray = png(np.full((16, 16), 127, np.uint8))
    stripes = png(np.tile(np.array([0, 255] * 8, np.uint8), (16, 1)))
    (tmp_path / "gray.png").write_bytes(gray)
    (tmp_path / "stripes.png").write_bytes(stripes)
    question = "What is in the picture?"
    dataset = tmp_path / "pictures.json"
    dataset.write_text(json.dumps([
        {"input": question, "output": "a gray square", "file_path": str(tmp_path / "gray.png")},
        {"input": question, "output": "a striped card", "file_path": str(tmp_path / "stripes.png")},
    ]))
    model_path = tmp_path / "pictures.vortensors"
    packed = hasattr(VorlanTensors, "saveModel") and hasattr(VorlanTensors, "loadModel")

    trainer = VorlanTensors()
    answerer = VorlanTensors() if packed else trainer
    try:
        trainer.fit(dataset_path=str(dataset), progress=False)
        if packed:
            assert trainer.saveModel(model_path=str(model_path), progress=False)
            assert answerer.loadModel(model_path=str(model_path), progress=False)
        else:
            # Without the model file, answer from the training work directory itself.
            answerer._VorlanTensors__extraction_directory = trainer._VorlanTensors__files_path
            answerer._VorlanTensors__loaded_model = True
        by_path = [{"role": "user", "content": question, "file_path": str(tmp_path / "stripes.png")}]
        assert answerer.inference(messages=by_path, stream=False)["answer"] == "a striped card"
        by_base64 = [{"role": "user", "content": question,
                      "base64": [{"base64_string": base64.b64encode(gray).decode(), "type": "PNG"}]}]
        assert answerer.inference(messages=by_base64, stream=False)["answer"] == "a gray square"
    finally:
        trainer.close()
        answerer.close()
