import http.server
import importlib
import logging
import os
import subprocess
import sys
import textwrap
import threading
import warnings
from dataclasses import dataclass, field

import pytest


@pytest.fixture
def run_python():
    """Runs a snippet in a fresh interpreter (for process-wide effects such as
    module initialisation) and returns the completed process."""

    def run(code, timeout=120):
        return subprocess.run(
            [sys.executable, "-P", "-c", textwrap.dedent(code)],
            capture_output=True,
            text=True,
            timeout=timeout,
            env=dict(os.environ),
        )

    return run


# ---- test probes: test-only modules that expose glue to the tests ----


def probes_required():
    """Under CI (CI=true) a missing probe is a failure: a build that lost the
    probes must not pass with the tests of the glue behind them unrun."""
    return os.environ.get("CI", "").strip().lower() in ("true", "1", "yes")


def probe_module(name):
    """The test probe vorlan.<name> (built with -DVORLAN_TEST_PROBES=ON), for a
    test module to import at collection. When it is not built, the test module
    is skipped, or, under CI, fails to collect."""
    full_name = "vorlan." + name
    try:
        return importlib.import_module(full_name)
    except ModuleNotFoundError as error:
        if error.name != full_name:
            raise  # the probe is there but something it needs is not
    message = f"test probe {full_name} is not built (configure with -DVORLAN_TEST_PROBES=ON)"
    if probes_required():
        pytest.fail(message + "; under CI the probes are required", pytrace=False)
    pytest.skip(message, allow_module_level=True)


# ---- settings the constructors make for the whole process ----

REDIRECTS_LOGGER = "torch.distributed.elastic.multiprocessing.redirects"
# Variables the constructors set: removed before each test, so that a test
# sees the constructor's own write and not one left by an earlier test.
CONSTRUCTOR_VARIABLES = ("PYTORCH_ENABLE_MPS_FALLBACK", "DISABLE_MODEL_SOURCE_CHECK")


@pytest.fixture(autouse=True)
def isolated_process_settings():
    """Constructors quiet warnings and logging and write to the environment for
    the whole process; every test starts without the constructors' variables
    and everything is put back after it."""
    environ = dict(os.environ)
    disabled = logging.root.manager.disable
    logger = logging.getLogger(REDIRECTS_LOGGER)
    level = logger.level
    for name in CONSTRUCTOR_VARIABLES:
        os.environ.pop(name, None)
    try:
        with warnings.catch_warnings():
            yield
    finally:
        logging.disable(disabled)
        logger.setLevel(level)
        os.environ.clear()
        os.environ.update(environ)


# ---- a local HTTP server for web datasets and media ----


@dataclass
class Route:
    body: bytes = b""
    status: int = 200
    headers: dict = field(default_factory=dict)
    head_status: int | None = None  # answer HEAD with this status (no body); None: same as GET
    length: bool = True  # send Content-Length (else the body ends with the connection)


class DatasetServer:
    def __init__(self):
        self.routes = {}
        self.requests = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0"

            def log_message(self, *args):
                pass

            def answer(self, with_body):
                server.requests.append((self.command, self.path))
                route = server.routes.get(self.path.split("?")[0])
                if callable(route):
                    route(self)
                    return
                if route is None:
                    route = Route(b"not here", status=404)
                status = route.status
                if not with_body and route.head_status is not None:
                    status = route.head_status
                self.send_response(status)
                for name, value in route.headers.items():
                    self.send_header(name, value)
                if route.length:
                    self.send_header("Content-Length", str(len(route.body)))
                self.end_headers()
                if with_body:
                    self.wfile.write(route.body)

            def do_GET(self):
                self.answer(True)

            def do_HEAD(self):
                self.answer(False)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.thread = threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self.thread.start()
        self.deadline = threading.Timer(60, self.stop)
        self.deadline.daemon = True
        self.deadline.start()

    def url(self, path):
        return f"http://127.0.0.1:{self.httpd.server_address[1]}{path}"

    def add(self, path, body=b"", **options):
        self.routes[path] = Route(body, **options)
        return self.url(path)

    def serve(self, path, body, content_type="application/octet-stream"):
        self.add(path, body, headers={"Content-Type": content_type})

    def route(self, path, handler):
        self.routes[path] = handler
        return self.url(path)

    @property
    def paths(self):
        return [path for method, path in self.requests if method == "GET"]

    def stop(self):
        self.deadline.cancel()
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def dataset_server(monkeypatch):
    """A local HTTP server on 127.0.0.1 for web datasets and media files:
    `add(path, body, status=..., headers=..., head_status=..., length=...)` gives
    the route's URL; `serve(path, body, content_type)` answers with the bytes;
    `route(path, handler)` lets handler(request) answer GET and HEAD of it (and
    gives its URL); any other path gets 404. `requests` lists (method, path) in
    order, `paths` the GET paths, `url(path)` gives the address. Proxies are
    kept away from 127.0.0.1, and the server stops after the test (or after a
    minute)."""
    for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("NO_PROXY", "127.0.0.1,localhost")
    monkeypatch.setenv("no_proxy", "127.0.0.1,localhost")
    server = DatasetServer()
    yield server
    server.stop()
