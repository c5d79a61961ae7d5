#!/usr/bin/env python3
"""HTTPS build repository for the upgrade tests, on a loopback port.

Makes a throw-away CA and a server certificate for repository.DOMAIN (and its dev. and stage.
forms) in ROOT with the openssl CLI, then serves files from ROOT/files:

  /ok/NAME            200 with the file
  /gzip/NAME          200 with the file gzip-coded (406 unless the client accepts gzip)
  /status/CODE/NAME   CODE; a 3xx points its Location at /ok/NAME
  /slow/NAME          200 whose body trickles out far slower than any client limit
  /hang/NAME          accepts the request and never answers

Each request line is appended to ROOT/requests.log before it is answered. Prints "PORT n" once
listening. Ends when its standard input closes (the test is done or gone) or after a fixed
lifetime, whichever comes first.
"""

import argparse
import gzip
import http.server
import os
import socket
import ssl
import subprocess
import sys
import threading
import time

LIFETIME_S = 600
STALL_CAP_S = 20


def make_certificates(root, domain):
    ca_key, ca_pem = os.path.join(root, "ca.key"), os.path.join(root, "ca.pem")
    key, csr, pem = (os.path.join(root, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(root, "server.ext")
    names = ",".join(f"DNS:repository.{p}{domain}" for p in ("", "dev.", "stage."))
    with open(ext, "w") as f:
        f.write(f"subjectAltName={names}\nbasicConstraints=CA:FALSE\n"
                "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run = lambda *args: subprocess.run(["openssl", *args], check=True, capture_output=True)
    run("req", "-x509", *ec, "-keyout", ca_key, "-out", ca_pem, "-days", "2",
        "-subj", "/CN=upgrade test CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *ec, "-keyout", key, "-out", csr, "-subj", f"/CN=repository.{domain}")
    run("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
        "-out", pem, "-days", "2", "-extfile", ext)
    return pem, key


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        self.request.settimeout(STALL_CAP_S)
        self.request.do_handshake()
        super().setup()

    def log_message(self, fmt, *args):
        pass

    def record(self):
        with self.server.log_lock, open(self.server.request_log, "a") as f:
            f.write(f"{self.command} {self.path} accept-encoding={self.headers.get('Accept-Encoding', '')}\n")

    def file(self, name):
        try:
            with open(os.path.join(self.server.files, os.path.basename(name)), "rb") as f:
                return f.read()
        except OSError:
            return None

    def reply(self, code, body, headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.record()
        parts = self.path.split("/")
        kind = parts[1] if len(parts) > 1 else ""
        if kind == "status" and len(parts) == 4:
            code, name = int(parts[2]), parts[3]
            headers = [("Location", f"/ok/{name}")] if 300 <= code < 400 else []
            self.reply(code, b"not this one\n", headers)
            return
        name = parts[2] if len(parts) == 3 else ""
        body = self.file(name)
        if body is None:
            self.reply(404, b"no such file\n")
        elif kind == "ok":
            self.reply(200, body)
        elif kind == "gzip":
            accepted = self.headers.get("Accept-Encoding", "")
            if "gzip" not in [e.strip().split(";")[0] for e in accepted.split(",")]:
                self.reply(406, b"gzip only\n")
            else:
                self.reply(200, gzip.compress(body), [("Content-Encoding", "gzip")])
        elif kind == "slow":
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.stall(lambda i: self.wfile.write(body[i:i + 1]) or self.wfile.flush())
        elif kind == "hang":
            self.stall(lambda i: None)
        else:
            self.reply(404, b"unknown\n")

    def stall(self, step):
        # Ends when the client goes away or after the cap, never by finishing.
        deadline = time.monotonic() + STALL_CAP_S
        i = 0
        try:
            while time.monotonic() < deadline:
                step(i)
                i += 1
                time.sleep(0.25)
        except OSError:
            pass
        self.close_connection = True


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def get_request(self):
        sock, addr = self.socket.accept()
        # The handshake runs in the request's own thread (Handler.setup).
        return self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

    def handle_error(self, request, client_address):
        pass  # refused handshakes and vanished clients are what some tests are about


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--domain", required=True)
    args = ap.parse_args()

    pem, key = make_certificates(args.root, args.domain)
    server = Server(("127.0.0.1", 0), Handler)
    server.tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    server.tls.load_cert_chain(pem, key)
    server.files = os.path.join(args.root, "files")
    server.request_log = os.path.join(args.root, "requests.log")
    server.log_lock = threading.Lock()
    os.makedirs(server.files, exist_ok=True)
    open(server.request_log, "a").close()

    def watch_stdin():
        sys.stdin.buffer.read()
        os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    lifetime = threading.Timer(LIFETIME_S, lambda: os._exit(0))
    lifetime.daemon = True
    lifetime.start()
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
