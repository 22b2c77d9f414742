import logging
import os
import sys
import types
import warnings

import pytest

REDIRECTS_LOGGER = "torch.distributed.elastic.multiprocessing.redirects"


@pytest.fixture(autouse=True)
def isolated_process_settings():
    """The constructor quiets warnings and logging and writes to the environment
    for the whole process; put everything back after each test."""
    filters = list(warnings.filters)
    disabled = logging.root.manager.disable
    logger = logging.getLogger(REDIRECTS_LOGGER)
    level = logger.level
    environ = dict(os.environ)
    yield
    warnings.filters[:] = filters
    warnings._filters_mutated()
    logging.disable(disabled)
    logger.setLevel(level)
    os.environ.clear()
    os.environ.update(environ)


class FakeVorlan:
    """Stands in for the core network: records what it was given."""

    fail_with = None  # set to an exception to make construction raise

    def __init__(self, architecture="multi_layer", fx=False):
        if FakeVorlan.fail_with is not None:
            raise FakeVorlan.fail_with
        self.architecture = architecture
        self.fx = fx
        self.requests = []

    def addHiddenLayer(self, num_neurons=1):
        self.requests.append(num_neurons)
        if num_neurons == "boom":
            raise ValueError("cannot add that layer")
        return type(num_neurons) is int and num_neurons >= 1


@pytest.fixture
def network(monkeypatch):
    """The core network sibling replaced by FakeVorlan for this test."""
    module = types.ModuleType("vorlan._vorlan_")
    module.Vorlan = FakeVorlan
    monkeypatch.setitem(sys.modules, "vorlan._vorlan_", module)
    monkeypatch.setattr(FakeVorlan, "fail_with", None)
    return FakeVorlan


@pytest.fixture
def make_model(network):
    from vorlan._tensors import VorlanTensors

    return VorlanTensors


@pytest.fixture
def model(make_model):
    return make_model()


import http.server  # noqa: E402  (the local server below)
import threading  # noqa: E402


class _LocalHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        self.server.paths.append(self.path)
        handler = self.server.routes.get(self.path.split("?")[0].split("#")[0])
        if handler is None:
            self.send_error(404)
            return
        handler(self)

    def log_message(self, *args):
        pass


@pytest.fixture
def local_server():
    """An HTTP server on 127.0.0.1 for one test. `serve(path, body)` answers a
    GET of `path` with the bytes; `route(path, handler)` lets handler(request)
    answer it. `url(path)` gives the address; `paths` the requested paths.
    Any other path gets 404. The server stops when the test ends."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _LocalHandler)
    server.daemon_threads = True
    server.block_on_close = False
    server.routes = {}
    server.paths = []

    def route(path, handler):
        server.routes[path] = handler

    def serve(path, body, content_type="application/octet-stream"):
        def answer(request):
            request.send_response(200)
            request.send_header("Content-Type", content_type)
            request.send_header("Content-Length", str(len(body)))
            request.end_headers()
            request.wfile.write(body)

        route(path, answer)

    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    server.route = route
    server.serve = serve
    server.url = lambda path: "http://127.0.0.1:%d%s" % (server.server_address[1], path)
    yield server
    server.shutdown()
    server.server_close()
    thread.join(timeout=5)
