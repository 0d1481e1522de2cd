"""A time-stamping authority of the tests' own (RFC 3161), on 127.0.0.1:
an HTTP handler around `openssl ts -reply`, with a time-stamping
certificate that the tests' certificate authority issued."""

import contextlib
import http.server
import os
import subprocess
import threading

TSA_CONFIG = """\
[ tsa ]
default_tsa = authority
[ authority ]
dir = {folder}
serial = $dir/serial
crypto_device = builtin
signer_cert = $dir/tsa.pem
certs = $dir/ca.pem
signer_key = $dir/tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


def make_authority(folder, ca_key, ca_certificate):
    """The authority's key, certificate and openssl configuration in `folder`."""
    def run(*command):
        subprocess.run(command, check=True, capture_output=True, stdin=subprocess.DEVNULL)

    key, request = os.path.join(folder, "tsa.key"), os.path.join(folder, "tsa.csr")
    extensions = os.path.join(folder, "tsa.ext")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=Quorvane Test Time Stamps",
        "-keyout", key, "-out", request)
    with open(extensions, "w", encoding="ascii") as written:
        written.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                      "extendedKeyUsage=critical,timeStamping\n")
    run("openssl", "x509", "-req", "-in", request, "-CA", ca_certificate, "-CAkey", ca_key,
        "-CAcreateserial", "-days", "3650", "-extfile", extensions,
        "-out", os.path.join(folder, "tsa.pem"))
    with open(ca_certificate, "rb") as source, \
            open(os.path.join(folder, "ca.pem"), "wb") as copy:
        copy.write(source.read())
    with open(os.path.join(folder, "serial"), "w", encoding="ascii") as serial:
        serial.write("01\n")
    with open(os.path.join(folder, "tsa.cnf"), "w", encoding="ascii") as config:
        config.write(TSA_CONFIG.format(folder=folder))


@contextlib.contextmanager
def authority(folder, answer="time stamps"):
    """Serves the authority in `folder` on 127.0.0.1; yields its URL. With
    answer="garbage" it answers every request with bytes that are none."""
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):  # noqa: N802 (the standard library's name)
            query = self.rfile.read(int(self.headers.get("Content-Length", 0)))
            reply = b"this is no time stamp"
            if answer == "time stamps":
                with lock:
                    reply = subprocess.run(
                        ["openssl", "ts", "-reply", "-config", os.path.join(folder, "tsa.cnf"),
                         "-queryfile", "/dev/stdin", "-out", "/dev/stdout"], input=query,
                        capture_output=True, check=False).stdout
            self.send_response(200)
            self.send_header("Content-Type", "application/timestamp-reply")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

        def log_message(self, *_):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield "http://127.0.0.1:%d/" % server.server_address[1]
    finally:
        server.shutdown()
        server.server_close()
        thread.join(timeout=10)
