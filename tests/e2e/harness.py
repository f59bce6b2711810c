"""Shared pieces of the end-to-end tests: the built issuer as a child
process on free loopback ports, a self-signed certificate made per run, the
fake product in-process, and token checks done with joserfc only.

Every process a test starts is killed when the test ends, when the test
process exits, and (through the parent-death signal) when it is killed."""

from __future__ import annotations

import argparse
import atexit
import base64
import datetime
import errno
import http.client
import ipaddress
import json
import os
import re
import resource
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures", "product"))

SKIP = 77  # ctest's SKIP_RETURN_CODE for these tests


def _require_oracle() -> None:
    try:
        import cryptography  # noqa: F401
        import joserfc  # noqa: F401
    except ImportError as e:
        msg = "e2e: the oracle is missing (%s); install joserfc and cryptography" % e
        if os.environ.get("CI") == "true":
            print(msg, file=sys.stderr)
            sys.exit(1)
        print(msg + "; skipping", file=sys.stderr)
        sys.exit(SKIP)


_require_oracle()
warnings.filterwarnings("ignore", module="joserfc")

from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec  # noqa: E402
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID  # noqa: E402
from joserfc import jws  # noqa: E402
from joserfc.jwk import OKPKey  # noqa: E402
from joserfc.registry import HeaderParameter  # noqa: E402

import fake_product  # noqa: E402,F401

BINARY: str = os.environ.get("BRX_ISSUER_BINARY", "")
_children: list["Issuer"] = []
_children_lock = threading.Lock()


def _kill_all() -> None:
    with _children_lock:
        kids = list(_children)
    for c in kids:
        c.stop()


atexit.register(_kill_all)


def _on_signal(signum, _frame):
    _kill_all()
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)


for _sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
    signal.signal(_sig, _on_signal)


# How long a wait for something the issuer does gives up after. A wait ends
# as soon as the thing has happened, so this bounds only a failing test; it
# is long because a sanitized issuer on a busy machine is slow.
WAIT = 60.0


def eventually(probe, timeout: float = WAIT, interval: float = 0.05):
    """The first true value of `probe()`, called until it has one or
    `timeout` seconds have passed (then its last value)."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


# Ports for the issuers a test starts. A port the kernel picks (bind to 0)
# and the test closes again is free for anyone until the issuer binds it,
# seconds later on a busy machine: another process's listener or outgoing
# connection can take it first. So each test process claims a block of its
# own below the kernel's ephemeral range (which outgoing connections draw
# from) and above the service's default ports, and hands its ports out from
# there. The claim is an abstract Unix socket named after the block: like
# ports it is per network namespace, and the kernel drops it when the
# process ends, however it ends.
_BLOCK = 100
_POOL_START = 22000  # above the default ports, 20000 and 21808
_claim: socket.socket | None = None  # held until the process ends
_block: range | None = None
_next = 0
_ports_lock = threading.Lock()


def _pool() -> range:
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(v) for v in f.read().split())
    except (OSError, ValueError):
        low, high = 32768, 60999
    below = range(_POOL_START, low)
    above = range(max(high + 1, _POOL_START), 65536)
    pool = max(below, above, key=len)
    if len(pool) < _BLOCK:
        raise RuntimeError("no %d ports outside the ephemeral range %d-%d to test with"
                           % (_BLOCK, low, high))
    return pool


def _claim_block() -> range:
    global _claim
    pool = _pool()
    blocks = len(pool) // _BLOCK
    first = os.getpid() % blocks
    for i in range(blocks):
        n = (first + i) % blocks
        claim = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            claim.bind("\0brx-e2e-ports-%d-%d" % (pool.start, n))
        except OSError:
            claim.close()
            continue
        _claim = claim
        start = pool.start + n * _BLOCK
        return range(start, start + _BLOCK)
    raise RuntimeError("every block of test ports is claimed by another process")


def _bindable(port: int) -> bool:
    """Whether nothing holds `port` on any address, for TCP or UDP (the
    issuer listens on every address, IPv6 included where there is IPv6)."""
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        try:
            with socket.socket(socket.AF_INET6, kind) as s:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
                s.bind(("::", port))
            continue
        except OSError as e:
            if e.errno == errno.EADDRINUSE:
                return False
        try:  # no IPv6 here
            with socket.socket(socket.AF_INET, kind) as s:
                s.bind(("0.0.0.0", port))
        except OSError:
            return False
    return True


def free_port() -> int:
    """A loopback port (TCP and UDP) that no other test process hands out,
    free now and not handed out again by this one until its block comes
    round again; one a process outside the tests holds is passed over."""
    global _block, _next
    with _ports_lock:
        if _block is None:
            _block = _claim_block()
        for _ in range(len(_block)):
            port = _block[_next]
            _next = (_next + 1) % len(_block)
            if _bindable(port):
                return port
    raise RuntimeError("no free port left in this process's block %d-%d"
                       % (_block.start, _block.stop - 1))


def make_cert(directory: str, key=None, common_name: str = "localhost",
              valid: tuple[datetime.timedelta, datetime.timedelta] | None = None
              ) -> tuple[str, str]:
    """A self-signed certificate for 127.0.0.1 and localhost, of `key` (a
    new P-256 key when none is given), valid from now + valid[0] to now +
    valid[1] (5 minutes ago to 2 days ahead when not given), written as
    tls.crt and tls.key in `directory`."""
    key = key or ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])
    now = datetime.datetime.now(datetime.timezone.utc)
    valid = valid or (datetime.timedelta(minutes=-5), datetime.timedelta(days=2))
    cert = (x509.CertificateBuilder()
            .subject_name(name).issuer_name(name)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now + valid[0])
            .not_valid_after(now + valid[1])
            .add_extension(x509.SubjectAlternativeName([
                x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                critical=False)
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True,
                                         content_commitment=False, key_encipherment=False,
                                         data_encipherment=False, key_agreement=False,
                                         crl_sign=False, encipher_only=False,
                                         decipher_only=False), critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]),
                           critical=False)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()),
                           critical=False)
            .sign(key, hashes.SHA256()))
    cert_path = os.path.join(directory, "tls.crt")
    key_path = os.path.join(directory, "tls.key")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM,
                                  serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    os.chmod(key_path, 0o600)
    return cert_path, key_path


def can_lay_config_files() -> bool:
    """Whether this machine lets a child see a file of its own in
    /etc/brenvix (a mount namespace of its own: root, unshare)."""
    unshare = shutil.which("unshare")
    if not unshare or os.geteuid() != 0:
        return False
    return subprocess.run([unshare, "--mount", "true"], capture_output=True).returncode == 0


def config_file_wrapper(workdir: str, name: str, text: str) -> list[str]:
    """A command prefix that runs the rest in a mount namespace of its own
    where /etc (an overlay of the machine's) holds /etc/brenvix/<name> with
    `text`; the machine's /etc is left as it is."""
    base = tempfile.mkdtemp(prefix="etc-", dir=workdir)
    upper, work = os.path.join(base, "upper"), os.path.join(base, "work")
    os.mkdir(upper)
    os.mkdir(work)
    source = os.path.join(base, name)
    with open(source, "w", encoding="utf-8") as f:
        f.write(text)
    script = ('set -e; mount --make-rprivate /; '
              'mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1,workdir=$2" /etc; '
              'mkdir -p /etc/brenvix; cp "$3" "/etc/brenvix/$4"; shift 4; exec "$@"')
    return [shutil.which("unshare"), "--mount", "/bin/sh", "-c", script, "sh", upper, work,
            source, name]


def base_env(home: str) -> dict:
    """A clean environment: none of the caller's configuration leaks in."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "LANG": "C.UTF-8",
           "TMPDIR": home}
    # Sanitizer builds: leak reports at exit would change the exit status.
    env["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=0"
    env["UBSAN_OPTIONS"] = os.environ.get("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1")
    return env


class Issuer:
    """The built binary as a child process."""

    def __init__(self, env: dict, workdir: str, port: int | None = None,
                 health_port: int | None = None, cafile: str | None = None):
        self.env = env
        self.workdir = workdir
        self.port = port
        self.health_port = health_port
        self.cafile = cafile
        self.proc: subprocess.Popen | None = None
        self.log_path = os.path.join(workdir, "issuer-%d.log" % id(self))
        self._log = None
        # The child's descriptor limit, when a test sets one: soft and hard
        # alike, or a (soft, hard) pair.
        self.nofile: int | tuple[int, int] | None = None
        self.cpus: set[int] | None = None
        # A configuration file (name in /etc/brenvix, text) the child reads.
        self.config_file: tuple[str, str] | None = None
        # Shell redirections of the child's standard descriptors ("1>&-"):
        # its standard error then goes to the log, standard output as they say.
        self.redirect: str | None = None

    @classmethod
    def configured(cls, workdir: str, product_url: str, cert: tuple[str, str],
                   extra: dict | None = None) -> "Issuer":
        port, health = free_port(), free_port()
        env = base_env(workdir)
        env.update({
            "TOKEN_ISSUER_PORT": str(port),
            "TOKEN_ISSUER_HEALTH_PORT": str(health),
            "QDX_CERT": cert[0],
            "QDX_CERT_KEY": cert[1],
            "BVX_API_HOST": product_url,
            # Failures are held back a second by default; tests need no wait.
            "TOKEN_ISSUER_MIN_FAILURE_DURATION": "1ms",
        })
        env.update(extra or {})
        return cls(env, workdir, port, health, cert[0])

    def start(self) -> "Issuer":
        if not BINARY or not os.access(BINARY, os.X_OK):
            raise RuntimeError("the issuer binary is not built: %r" % BINARY)
        argv = [BINARY]
        setpriv = shutil.which("setpriv")
        if setpriv:  # the child dies with this process, however it ends
            argv = [setpriv, "--pdeathsig", "KILL", BINARY]
        if self.redirect:
            argv = ["/bin/sh", "-c", 'exec "$@" ' + self.redirect, "sh"] + argv
        if self.config_file:
            argv = config_file_wrapper(self.workdir, *self.config_file) + argv
        self._log = open(self.log_path, "wb")
        def limit(n=self.nofile, cpus=self.cpus):
            if n:
                resource.setrlimit(resource.RLIMIT_NOFILE, n if isinstance(n, tuple) else (n, n))
            if cpus:  # the process starts one I/O thread per CPU it may use
                os.sched_setaffinity(0, cpus)
        self.proc = subprocess.Popen(argv, env=self.env, cwd=self.workdir, stdin=subprocess.DEVNULL,
                                     stdout=self._log, stderr=subprocess.STDOUT, preexec_fn=limit)
        with _children_lock:
            _children.append(self)
        return self

    def alive(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    def wait_exit(self, timeout: float = 60) -> int:
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.stop()
            raise AssertionError("the issuer did not exit within %ss; log:\n%s"
                                 % (timeout, self.log_tail()))

    def stop(self) -> None:
        p = self.proc
        if p is not None and p.poll() is None:
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(5)
        if self._log:
            self._log.close()
            self._log = None
        with _children_lock:
            if self in _children:
                _children.remove(self)

    def log_text(self) -> str:
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def log_tail(self, n: int = 40) -> str:
        return "\n".join(self.log_text().splitlines()[-n:])

    def log_lines(self) -> list[dict]:
        out = []
        for line in self.log_text().splitlines():
            try:
                out.append(json.loads(line))
            except ValueError:
                pass
        return out

    def wait_log(self, message: str, timeout: float = WAIT, **attrs) -> dict:
        """The first line with message `message` (and the given attributes;
        `request_id` stands for "request-id"). Lines reach the log a few
        milliseconds after they are logged, so tests wait for them."""
        want = {("request-id" if k == "request_id" else k): v for k, v in attrs.items()}
        return self.wait_lines(lambda line: line.get("M") == message and
                               all(line.get(k) == v for k, v in want.items()),
                               timeout, what="log line %r %r" % (message, want))[0]

    def wait_lines(self, match, timeout: float = WAIT, count: int = 1,
                   what: str = "matching log line") -> list[dict]:
        """The lines `match` accepts, once there are `count` of them. The
        service writes its log on a thread of its own: a line logged before
        an answer may reach the file after the answer reaches the test."""
        deadline = time.monotonic() + timeout
        while True:
            found = [line for line in self.log_lines() if match(line)]
            if len(found) >= count:
                return found
            if time.monotonic() >= deadline:
                raise AssertionError("fewer than %d %s within %ss (%d); log:\n%s"
                                     % (count, what, timeout, len(found), self.log_tail()))
            time.sleep(0.05)

    def ready_status(self) -> int | None:
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/ready" % self.health_port,
                                        timeout=2) as r:
                return r.status
        except urllib.error.HTTPError as e:
            return e.code
        except OSError:
            return None

    def wait_ready(self, timeout: float = 60) -> "Issuer":
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not self.alive():
                raise AssertionError("the issuer exited with %s before it was ready; log:\n%s"
                                     % (self.proc.returncode, self.log_tail()))
            if self.ready_status() == 200:
                return self
            time.sleep(0.05)
        raise AssertionError("the issuer was not ready within %ss; log:\n%s"
                             % (timeout, self.log_tail()))

    def wait_serving(self, timeout: float = 60) -> "Issuer":
        """Readiness without the readiness port: a TLS handshake succeeds."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not self.alive():
                raise AssertionError("the issuer exited with %s; log:\n%s"
                                     % (self.proc.returncode, self.log_tail()))
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=2) as s:
                    with self.tls_context().wrap_socket(s, server_hostname="localhost"):
                        return self
            except OSError:
                time.sleep(0.05)
        raise AssertionError("the issuer did not serve within %ss" % timeout)

    def tls_context(self) -> ssl.SSLContext:
        return ssl.create_default_context(cafile=self.cafile)

    def request(self, method: str, path: str, body: bytes | None = None,
                headers: dict | None = None, timeout: float = 30, source: str | None = None):
        """`source`: the loopback address the client connects from."""
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=timeout,
                                           context=self.tls_context(),
                                           source_address=(source, 0) if source else None)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            r = conn.getresponse()
            data = r.read()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, data
        finally:
            conn.close()

    def issue(self, team: str, connection: str, body: dict, timeout: float = 30,
              source: str | None = None):
        """One issue-token call: (status, headers, decoded JSON body)."""
        status, headers, data = self.request(
            "POST", "/v1/teams/%s/workloads/%s/issue_token" % (team, connection),
            json.dumps(body).encode(), {"Content-Type": "application/json"}, timeout, source)
        try:
            decoded = json.loads(data)
        except ValueError:
            decoded = {"raw": data.decode("utf-8", "replace")}
        return status, headers, decoded


def served_common_name(port: int) -> str | None:
    """The common name of the certificate a new handshake on `port`
    presents, or None when the handshake fails. Nothing is checked, so that
    expired and foreign certificates can be looked at."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
            with ctx.wrap_socket(raw, server_hostname="localhost") as s:
                der = s.getpeercert(binary_form=True)
    except (OSError, ssl.SSLError):
        return None
    cert = x509.load_der_x509_certificate(der)
    return cert.subject.get_attributes_for_oid(NameOID.COMMON_NAME)[0].value


def readme_blocks(section: str) -> list[str]:
    """The ```sh blocks of one section ("## <section>") of the README."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    part = text.split("## " + section + "\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```sh\n(.*?)```", part, re.S)


def readme_commands(block: str) -> list[str]:
    """The commands of a README block, one per paragraph, without comments."""
    out = []
    for para in block.strip().split("\n\n"):
        lines = [l for l in para.splitlines() if not l.lstrip().startswith("#")]
        if lines:
            out.append("\n".join(lines))
    return out


def run_shell(command: str, env: dict, cwd: str) -> subprocess.CompletedProcess:
    """`command` under bash with only PATH, HOME and `env` set."""
    full = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": cwd}
    full.update(env)
    return subprocess.run(["bash", "-euo", "pipefail", "-c", command], env=full, cwd=cwd,
                          capture_output=True, text=True, timeout=60)


# Raw HTTP on a socket, for what a stock client's library would not send.

def maximal_head(path=b"/nope"):
    """A head of just under 1 MiB (the limit), nearly all of it empty-valued
    fields: the most a head can make the server keep per field."""
    start = b"GET " + path + b" HTTP/1.1\r\nHost: x\r\n"
    return start + b"a:\r\n" * (((1 << 20) - len(start) - 2) // 4) + b"\r\n"


def read_whole_answer(sock, timeout=20):
    """(status, head, body) of the first answer on `sock`, body by its
    Content-Length; (None, b"", b"") when the server closes first."""
    sock.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return None, b"", b""
        data += chunk
    head_bytes, body = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head_bytes.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        body += chunk
    return int(head_bytes.split(b" ", 2)[1]), head_bytes, body


def rss(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def b64url_decode(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def verify_token(token: str, public_jwk: dict) -> tuple[bytes, dict]:
    """Checks the signature with joserfc and the issuer's Ed25519 key;
    returns the raw header bytes and the claims."""
    registry = jws.JWSRegistry(
        header_registry={"jwk_proof": HeaderParameter("the product's proof", "str", True)},
        algorithms=["EdDSA"])
    obj = jws.deserialize_compact(token, OKPKey.import_key(public_jwk), registry=registry)
    header_raw = b64url_decode(token.split(".")[0])
    return header_raw, json.loads(obj.payload)


class IssuerTestCase(unittest.TestCase):
    """A test class with a temp dir, a certificate and a fake product; the
    class starts its issuer in setUpClass through start_issuer."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="brx-e2e-")
        cls.cert = make_cert(cls.tmp)
        cls.product = fake_product.FakeProduct().start()
        cls.addClassCleanup(cls._cleanup)

    @classmethod
    def _cleanup(cls):
        for c in list(_children):
            c.stop()
        cls.product.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def start_issuer(cls, extra: dict | None = None, product=None) -> Issuer:
        product = product or cls.product
        return Issuer.configured(cls.tmp, product.url, cls.cert, extra).start().wait_ready()

    def configured_issuer(self, extra: dict | None = None) -> Issuer:
        """An issuer of the class's product and certificate, not started,
        stopped when the test ends."""
        issuer = Issuer.configured(self.tmp, self.product.url, self.cert, extra)
        self.addCleanup(issuer.stop)
        return issuer

    def issue_static(self, issuer: Issuer, name: str) -> None:
        """A new static-key JWT connection `name` of team "edge" gets a
        token from `issuer` that the product's key verifies."""
        c = self.product.add_connection("edge", name, fake_product.JWT_STATIC)
        status, _, answer = issuer.issue("edge", c.name, {"credential_type": "jwt",
                                                          "jwt": c.mint_jwt()})
        self.assertEqual(status, 200, answer)
        verify_token(answer["token"], self.product.issuer_public_key())

    def assertExits(self, issuer: Issuer, status: int, message: str) -> dict:
        """Starts `issuer`, which must end with `status` after an Error line
        `message` that carries its error; returns that line."""
        issuer.start()
        self.assertEqual(issuer.wait_exit(60), status, issuer.log_tail())
        line = next((l for l in issuer.log_lines() if l.get("M") == message), None)
        self.assertIsNotNone(line, "no %r in:\n%s" % (message, issuer.log_tail()))
        self.assertEqual(line.get("L"), "ERROR")
        self.assertTrue(line.get("error"), line)
        return line


def main() -> None:
    global BINARY
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=BINARY)
    args, rest = ap.parse_known_args()
    BINARY = os.path.abspath(args.binary) if args.binary else ""
    # Our own filters stay: joserfc warns about the algorithms the product uses.
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, warnings=False)
