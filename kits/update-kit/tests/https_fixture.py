#!/usr/bin/python3
"""A loopback HTTPS server for the update client's tests.

  https_fixture.py start STATE   make a test CA and a certificate for
                                 127.0.0.1 with openssl, start the server,
                                 write STATE/port, STATE/pid and STATE/ca.pem
  https_fixture.py stop STATE    end the server by its process id and
                                 remove STATE

The tests describe each answer in STATE/routes/<name>.json, <name> being the
request path with "/" as "_": {"status": 200, "body_file": path,
"length": "auto" | "none" | n, "stall_after": n}. Every request is
appended to STATE/requests.log as its path and query. The server ends
itself after 20 minutes in any case.
"""
import http.server
import json
import os
import signal
import ssl
import subprocess
import sys
import threading
import time

LIFETIME_SECONDS = 20 * 60


def make_certificates(state):
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, cwd=state,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)

    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=update-kit test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(state, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "2", "-extfile", "server.ext")


class Handler(http.server.BaseHTTPRequestHandler):
    state = ""
    log_lock = threading.Lock()

    def log_message(self, *args):
        pass

    def do_GET(self):
        with Handler.log_lock:
            with open(os.path.join(Handler.state, "requests.log"), "a") as log:
                log.write(self.path + "\n")
        path = self.path.split("?", 1)[0]
        route_file = os.path.join(Handler.state, "routes", path.replace("/", "_") + ".json")
        try:
            with open(route_file) as f:
                route = json.load(f)
        except OSError:
            route = {"status": 404, "body": "no such route"}
        body = route.get("body", "").encode()
        if "body_file" in route:
            with open(route["body_file"], "rb") as f:
                body = f.read()
        self.send_response(route.get("status", 200))
        length = route.get("length", "auto")
        if length == "auto":
            self.send_header("Content-Length", str(len(body)))
        elif length != "none":
            self.send_header("Content-Length", str(length))
        self.send_header("Content-Type", route.get("type", "application/octet-stream"))
        self.end_headers()
        try:
            stall = route.get("stall_after")
            if stall is not None:
                self.wfile.write(body[:stall])
                self.wfile.flush()
                time.sleep(10)
            else:
                self.wfile.write(body)
        except OSError:
            pass


def serve(state):
    Handler.state = state
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(os.path.join(state, "server.pem"), os.path.join(state, "server.key"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Timer(LIFETIME_SECONDS, lambda: os._exit(0)).start()
    with open(os.path.join(state, "port.part"), "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(os.path.join(state, "port.part"), os.path.join(state, "port"))
    server.serve_forever()


def start(state):
    stop(state)
    os.makedirs(os.path.join(state, "routes"))
    make_certificates(state)
    child = subprocess.Popen([sys.executable, __file__, "serve", state], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    with open(os.path.join(state, "pid"), "w") as f:
        f.write(str(child.pid))
    deadline = time.monotonic() + 20
    while not os.path.exists(os.path.join(state, "port")):
        if child.poll() is not None or time.monotonic() > deadline:
            print("https_fixture: the server did not start", file=sys.stderr)
            return 1
        time.sleep(0.05)
    return 0


def stop(state):
    try:
        with open(os.path.join(state, "pid")) as f:
            pid = int(f.read())
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            os.kill(pid, 0)
            time.sleep(0.05)
        os.kill(pid, signal.SIGKILL)
    except (OSError, ValueError):
        pass
    subprocess.run(["rm", "-rf", state], check=False)
    return 0


if __name__ == "__main__":
    command, state = sys.argv[1], os.path.abspath(sys.argv[2])
    if command == "serve":
        serve(state)
    elif command == "start":
        sys.exit(start(state))
    else:
        sys.exit(stop(state))
