#!/usr/bin/python3
"""A model-hub stand-in for the model download tests, on 127.0.0.1 only.

Serves the files under --files by their repository path at
/<behaviour>/onnx-community/bge-m3-ONNX/resolve/<revision>/<path>, over HTTPS (a
certificate from a test CA made here with the openssl tool into --tls-dir) and over
plain HTTP. The first path segment picks how the answer goes wrong:

  ok          the file, with its Content-Length
  404, 500    that status, a short body
  short, long a Content-Length one byte off, and that many bytes
  extra       no Content-Length: the file and one more byte, then the connection closes
  cut         the right Content-Length, half the file, then the connection closes
  cutnolen    no Content-Length, half the file, then the connection closes
  corrupt     the right length, one byte changed
  stall       the head and one byte, then nothing until the client gives up
  hold        waits until the file --tls-dir/release exists, then answers like ok
  toplain     302 to the same path under "ok" on the plain HTTP port
  hop<N>-<b>  302 (https, absolute) to hop<N-1>-<b>; hop0-<b> answers like <b>

Every request is appended to --log as one JSON object per line (scheme, path with
query, user agent). Once listening, it writes {"https": port, "http": port} to
--ready (through a rename). It exits when its parent process does.
"""

import argparse
import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

OPENSSL = "/usr/bin/openssl"
PREFIX = "/onnx-community/bge-m3-ONNX/resolve/"
# Bounds every wait of a handler, so no thread outlives a test by long.
WAIT_LIMIT_S = 30


def make_test_ca(tls_dir):
    """A CA and a server certificate for IP 127.0.0.1, made anew for each run."""
    ca_key = os.path.join(tls_dir, "ca.key")
    ca_pem = os.path.join(tls_dir, "ca.pem")
    key = os.path.join(tls_dir, "server.key")
    csr = os.path.join(tls_dir, "server.csr")
    pem = os.path.join(tls_dir, "server.pem")
    ext = os.path.join(tls_dir, "server.ext")
    if os.path.exists(pem):
        return pem, key

    def run(*args):
        subprocess.run([OPENSSL, *args], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", ca_key, "-out", ca_pem, "-days", "2", "-subj", "/CN=model download test CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as out:
        out.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                  "extendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
        "-out", pem, "-days", "2", "-extfile", ext)
    return pem, key


class State:
    def __init__(self, files, log, tls_dir):
        self.files = files
        self.log = log
        self.tls_dir = tls_dir
        self.log_lock = threading.Lock()
        self.ports = {}


def handler_for(state, scheme):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def record(self):
            entry = {"scheme": scheme, "path": self.path,
                     "ua": self.headers.get("User-Agent", "")}
            with state.log_lock:
                with open(state.log, "a") as out:
                    out.write(json.dumps(entry) + "\n")

        def answer(self, status, body, length=None, close=False, headers=()):
            self.send_response(status)
            if length is not None:
                self.send_header("Content-Length", str(length))
            for name, value in headers:
                self.send_header(name, value)
            if close:
                self.send_header("Connection", "close")
                self.close_connection = True
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()

        def do_GET(self):
            self.record()
            parts = urllib.parse.urlsplit(self.path)
            path = parts.path
            behaviour, _, rest = path.lstrip("/").partition("/")
            rest = "/" + rest
            if not rest.startswith(PREFIX):
                return self.answer(400, b"bad path", 8)
            revision, _, remote = rest[len(PREFIX):].partition("/")
            self.serve(behaviour, remote, parts.query)

        def serve(self, behaviour, remote, query):
            if behaviour.startswith("hop"):
                hops, _, target = behaviour[3:].partition("-")
                hops = int(hops)
                if hops == 0:
                    return self.serve(target, remote, query)
                location = "https://127.0.0.1:%d%s" % (
                    state.ports["https"], self.path.replace(
                        "/" + behaviour + "/", "/hop%d-%s/" % (hops - 1, target), 1))
                return self.answer(302, b"", 0, headers=[("Location", location)])
            if behaviour == "toplain":
                location = "http://127.0.0.1:%d%s" % (
                    state.ports["http"], self.path.replace("/toplain/", "/ok/", 1))
                return self.answer(302, b"moved", 5, headers=[("Location", location)])
            if behaviour in ("404", "500"):
                return self.answer(int(behaviour), b"no", 2)

            try:
                name = os.path.join(state.files, urllib.parse.unquote(remote))
                with open(name, "rb") as source:
                    data = source.read()
            except OSError:
                return self.answer(404, b"missing", 7)
            size = len(data)
            if behaviour == "ok":
                return self.answer(200, data, size)
            if behaviour == "short":
                return self.answer(200, data[:-1], size - 1)
            if behaviour == "long":
                return self.answer(200, data + b"X", size + 1)
            if behaviour == "extra":
                return self.answer(200, data + b"X", None, close=True)
            if behaviour == "cut":
                return self.answer(200, data[: size // 2], size, close=True)
            if behaviour == "cutnolen":
                return self.answer(200, data[: size // 2], None, close=True)
            if behaviour == "corrupt":
                changed = bytes([data[0] ^ 0xFF]) + data[1:]
                return self.answer(200, changed, size)
            if behaviour == "stall":
                self.answer(200, data[:1], size)
                time.sleep(WAIT_LIMIT_S)
                self.close_connection = True
                return None
            if behaviour == "hold":
                release = os.path.join(state.tls_dir, "release")
                deadline = time.monotonic() + WAIT_LIMIT_S
                while not os.path.exists(release) and time.monotonic() < deadline:
                    time.sleep(0.02)
                return self.answer(200, data, size)
            return self.answer(400, b"bad behaviour", 13)

    return Handler


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", required=True)
    parser.add_argument("--tls-dir", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--ready", required=True)
    args = parser.parse_args()

    state = State(args.files, args.log, args.tls_dir)
    pem, key = make_test_ca(args.tls_dir)

    secure = Server(("127.0.0.1", 0), handler_for(state, "https"))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(pem, key)
    secure.socket = context.wrap_socket(secure.socket, server_side=True)
    plain = Server(("127.0.0.1", 0), handler_for(state, "http"))
    state.ports = {"https": secure.server_address[1], "http": plain.server_address[1]}

    for server in (secure, plain):
        threading.Thread(target=server.serve_forever, daemon=True).start()

    staged = args.ready + ".tmp"
    with open(staged, "w") as out:
        json.dump(state.ports, out)
    os.rename(staged, args.ready)

    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
