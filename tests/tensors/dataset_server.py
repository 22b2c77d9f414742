"""A local HTTP server on 127.0.0.1 for tests of web datasets: each route
answers with a fixed status, headers and body; it records every request and
stops at the end of the test (or after a minute at the latest)."""

import http.server
import threading
from dataclasses import dataclass, field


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

    def stop(self):
        self.deadline.cancel()
        self.httpd.shutdown()
        self.httpd.server_close()


def serve(monkeypatch):
    """Starts a server for one test, with proxies kept away from 127.0.0.1."""
    for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("NO_PROXY", "127.0.0.1,localhost")
    monkeypatch.setenv("no_proxy", "127.0.0.1,localhost")
    return DatasetServer()
