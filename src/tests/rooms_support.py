"""What the room tests share: the local media server as a child process, a small MessagePack
writer for what they put on a room stream, and joining and reading helpers."""
import asyncio
import json
import os
import pathlib
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

import vesk_voice as vv
from vesk_voice import VeskTokenGenerator

BUILD = pathlib.Path(os.environ.get("VESK_BUILD_DIR", pathlib.Path(vv.__file__).resolve().parents[1]))
TESTBED = BUILD / "testbed" / "vesk-testbed"
# A library that tests preload to hold a library's lock longer and to count libcrypto's lock calls (fork_widener.c).
WIDENER = BUILD / "python_test" / "libvesk_fork_widener.so"


def elf_needed(path):
    """The libraries a 64-bit little-endian ELF file names as needed (its DT_NEEDED entries), read from its
    section headers: the dynamic section and the string table it links to."""
    data = pathlib.Path(path).read_bytes()
    assert data[:4] == b"\x7fELF" and data[4] == 2 and data[5] == 1, path
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
    needed = []
    for _name, kind, _flags, _addr, offset, size, link, _info, _align, entsize in sections:
        if kind != 6:  # SHT_DYNAMIC
            continue
        strings = sections[link][4]
        for at in range(offset, offset + size, entsize or 16):
            tag, value = struct.unpack_from("<qQ", data, at)
            if tag == 0:  # DT_NULL
                break
            if tag == 1:  # DT_NEEDED
                end = data.index(b"\0", strings + value)
                needed.append(data[strings + value:end].decode())
    return needed


def preloading(library):
    """LD_PRELOAD for a child process that preloads `library` after what this process preloads (a sanitizer's
    runtime must come first)."""
    return ":".join(p for p in (os.environ.get("LD_PRELOAD"), str(library)) if p)
# A module built with the address sanitizer runs slower, and the sanitizer holds freed memory back for a while, so
# the process grows regardless of what the module frees.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def pack(v):
    """A small MessagePack writer for the bytes the tests put on a room stream."""
    if v is None:
        return b"\xc0"
    if v is True or v is False:
        return b"\xc3" if v else b"\xc2"
    if isinstance(v, int):
        if 0 <= v < 128:
            return bytes([v])
        if v >= 0:
            return b"\xcf" + struct.pack(">Q", v)
        return b"\xd3" + struct.pack(">q", v)
    if isinstance(v, str):
        b = v.encode()
        return (bytes([0xa0 | len(b)]) if len(b) < 32 else b"\xd9" + bytes([len(b)])) + b
    if isinstance(v, bytes):
        return b"\xc4" + bytes([len(v)]) + v
    if isinstance(v, list):
        return bytes([0x90 | len(v)]) + b"".join(pack(x) for x in v)
    if isinstance(v, dict):
        return bytes([0x80 | len(v)]) + b"".join(pack(k) + pack(x) for k, x in v.items())
    raise TypeError(v)


def free_port(kind=socket.SOCK_DGRAM):
    """A port of 127.0.0.1 that is free at the moment (for a server started with explicit ports)."""
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class TestbedClient:
    """The control port and the token signer of a running server, from its start message (`info`): what a
    child process needs of the server its parent started."""

    def __init__(self, info):
        self._attach(info)

    def _attach(self, info):
        self.info = info
        host, port = info["control"].split(":")
        self.control_socket = socket.create_connection((host, int(port)))
        self.control_file = self.control_socket.makefile("rwb")
        self.generator = VeskTokenGenerator.from_access_key(info["access_key"])

    def control(self, line):
        """One command; `line` is text, or bytes for a command that carries any byte (a close reason)."""
        self.control_file.write((line if isinstance(line, bytes) else line.encode()) + b"\n")
        self.control_file.flush()
        answer = self.control_file.readline().decode().strip()
        assert answer.startswith("OK"), (line, answer)
        return json.loads(answer[3:]) if len(answer) > 2 else None

    def controls(self, *lines):
        """Several commands written at once, so that the server runs them one right after the other (no client's
        packet is taken in between); their answers."""
        self.control_file.write(b"".join(line.encode() + b"\n" for line in lines))
        self.control_file.flush()
        answers = [self.control_file.readline().decode().strip() for _ in lines]
        assert all(a.startswith("OK") for a in answers), (lines, answers)
        return [json.loads(a[3:]) if len(a) > 2 else None for a in answers]

    def direct_token(self, uid, rid, cid="c1"):
        return self.generator.sign(json.dumps({"uid": uid, "rid": rid, "adr": self.info["media"], "cid": cid,
                                               "aud": ["sfu"], "exp": int(time.time()) + 3600}))

    def gateway_token(self, uid, rid):
        """A token for the gateway alone: the room gets its media token from the gateway."""
        return self.generator.sign(json.dumps({"uid": uid, "rid": rid, "exp": int(time.time()) + 600}))

    def detach(self):
        self.control_file.close()
        self.control_socket.close()


class LocalTestbed(TestbedClient):
    def __init__(self, *options):
        self.options = [str(o) for o in options]
        self._start()

    @classmethod
    def on_fixed_ports(cls):
        """A server on media and gateway ports picked up front and with a fixed access key, so that
        start_again() after kill() listens where the first one did and accepts the same tokens."""
        return cls("--media-port", free_port(), "--gateway-port", free_port(socket.SOCK_STREAM),
                   "--access-key", VeskTokenGenerator.generate().access_key)

    def kill(self):
        """Ends the server at once with SIGKILL: no connection is closed, as in a crash."""
        self.control_socket.close()
        self.proc.kill()
        self.proc.wait()
        self._close_pipes()

    def start_again(self):
        """Starts the server again with the options of the first start."""
        self._start()

    def pause(self, bound=10.0):
        """Stops the server with SIGSTOP and returns once every thread of it has stopped. The signal stops one
        thread first and the others when that one gets a CPU: on a busy machine the server's I/O thread can go on
        taking and acknowledging for tens of milliseconds after kill() has returned. A pause that fails (the server
        has ended, or a thread of it has not stopped within `bound` seconds) leaves the server running, so that the
        tests that share it do not wait on it."""
        self.proc.send_signal(signal.SIGSTOP)
        deadline = time.monotonic() + bound
        while True:
            states = self.thread_states()
            ended = self.proc.poll()
            assert ended is None, f"the server has ended (exit status {ended})"
            # A thread that has ended (Z, X: the main thread stays a zombie while others run) runs nothing either.
            if states and all(state in {"T", "Z", "X"} for state in states.values()):
                return
            if time.monotonic() >= deadline:
                self.resume()
                raise AssertionError(f"the server's threads did not stop within {bound} s: {states}")
            time.sleep(0.001)

    def resume(self):
        """Continues a server that pause() stopped (nothing once the server has ended)."""
        self.proc.send_signal(signal.SIGCONT)

    def thread_states(self):
        """The scheduler state of each of the server's threads (R running, S sleeping, T stopped, ...); none once
        the server has ended and been reaped."""
        states = {}
        try:
            tasks = list(pathlib.Path(f"/proc/{self.proc.pid}/task").iterdir())
        except FileNotFoundError:
            return states
        for task in tasks:
            try:
                states[task.name] = (task / "stat").read_text().rsplit(")", 1)[1].split()[0]
            except (FileNotFoundError, ProcessLookupError):
                pass  # a thread that has just ended
        return states

    def _start(self):
        self.proc = subprocess.Popen([str(TESTBED), *self.options], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self._attach(json.loads(self.proc.stdout.readline()))

    def close(self):
        self.detach()
        self.proc.stdin.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self._close_pipes()

    def _close_pipes(self):
        self.control_file.close()
        self.proc.stdin.close()
        self.proc.stdout.close()


_room_counter = [0]


def room_name():
    _room_counter[0] += 1
    return f"room-{_room_counter[0]}"


async def join(testbed, pool, rid, uid="u", **kwargs):
    room = pool.join_room(testbed.info["gateway"], testbed.direct_token(uid, rid), **kwargs)
    peer_id, media_ids = await asyncio.wait_for(room.joined(), 20)
    return room, peer_id, media_ids


async def next_item(it, seconds=10):
    return await asyncio.wait_for(it.__anext__(), seconds)


async def next_call(it, method, seconds=10):
    """The next RPC of the stream that is a call of `method`, skipping the others."""
    while True:
        item = await next_item(it, seconds)
        assert item is not None
        if item[0] == 2 and item[1] == method:
            return item


def voice_packets(media_ids, count):
    encoder = vv.VeskEncoder(vv.VeskAudioEncoderConfig())
    packets = []
    n = 0
    while len(packets) < count:
        encoder.push([0.3 * ((i + n) % 40 - 20) / 20 for i in range(960)])
        n += 960
        while (p := encoder.pop(media_ids)) is not None:
            packets.append(p[0])
    return packets[:count]


def inject(testbed, peer, message):
    testbed.control(f"INJECT_RPC {peer} {pack(message).hex()}")


# INJECT_RPC lines are at most 8 MiB of hex: a larger message goes in pieces, which the server writes in order,
# paced (10 MB/s) so that what it holds for the peer stays well below the 8 MiB past which it drops a slow reader,
# even for a client built with sanitizers.
PIECE = 1 << 20
PACE = 0.1


def inject_pieces(testbed, peer, message, refused_midway=False):
    """Puts `message` on the peer's room stream in pieces. With `refused_midway`, a room may refuse the message
    from its first pieces on (as soon as what it has read decodes to too much) and leave before the last ones are
    given: then the server's answer that it no longer has the peer ends the injection."""
    for i in range(0, len(message), PIECE):
        testbed.control_file.write(f"INJECT_RPC {peer} ".encode() + message[i:i + PIECE].hex().encode() + b"\n")
        testbed.control_file.flush()
        answer = testbed.control_file.readline().decode().strip()
        if refused_midway and i > 0 and answer == f"ERR no peer {peer} in a room":
            return
        assert answer == "OK", f"piece {i // PIECE}: {answer}"
        time.sleep(PACE)


class MachineStalls:
    """A ticker in an idle process of its own, every 10 ms from construction to `stop()`. The longest it went
    without running is how long the machine itself held a sleeping thread up meanwhile: a busy machine can stop a
    whole process for a second. A test adds it to a bound on how long its own loop, or a room, went without
    running, so that only a stall that its own process adds counts."""

    SCRIPT = "\n".join([
        "import sys, threading, time",
        "ended = threading.Event()",
        "threading.Thread(target=lambda: (sys.stdin.read(), ended.set()), daemon=True).start()",
        "print('ticking', flush=True)",
        "longest, last = 0.0, time.monotonic()",
        "while not ended.is_set():",
        "    time.sleep(0.01)",
        "    now = time.monotonic()",
        "    longest, last = max(longest, now - last), now",
        "print(longest, flush=True)",
    ])

    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, "-c", self.SCRIPT], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline() == "ticking\n"

    def stop(self):
        """The ticker's longest gap, in seconds."""
        self.proc.stdin.close()
        longest = float(self.proc.stdout.readline())
        self.proc.wait(10)
        return longest

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        """Ends the ticker, also one that a test failing before `stop()` left ticking."""
        self.proc.kill()
        self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()


class Stopped:
    """The testbed stopped (SIGSTOP, every thread of it) from entry; continued after `seconds` by a timer thread
    (whatever the test's thread is blocked in), or at exit."""

    def __init__(self, testbed, seconds=None):
        self.testbed, self.seconds, self.timer = testbed, seconds, None
        self.paused_at = self.resumed_at = None

    def __enter__(self):
        self.testbed.pause()
        self.paused_at = time.monotonic()
        if self.seconds is not None:
            self.timer = threading.Timer(self.seconds, self.resume)
            self.timer.start()
        return self

    def resume(self):
        if self.resumed_at is None:
            self.resumed_at = time.monotonic()
        self.testbed.resume()

    def __exit__(self, *exc):
        if self.timer:
            self.timer.join()
        self.resume()

    def times(self, **marks):
        """When the server was continued and when each of `marks` (monotonic times) came, from the pause."""
        since = {"resumed": self.resumed_at, **marks}
        return ", ".join(f"{name} {t - self.paused_at:.2f} s" for name, t in since.items() if t is not None)


def peer_in_room(testbed, room_id):
    """The newest peer of the room as the server lists it, or None."""
    peers = [p["peer_id"] for r in testbed.control("ROOMS") if r["id"] == room_id for p in r["peers"]]
    return peers[-1] if peers else None


# The server reading a joining room's stream slowly: each read takes a piece of the stream, then it pauses, while it
# acknowledges every byte that arrives at once (READ_IN_BURSTS; for connections and joins from the command on).
BURST_READERS = {
    "reads 64 KiB every 100 ms": "READ_IN_BURSTS 65536 100",
    "reads 16 KiB every 50 ms": "READ_IN_BURSTS 16384 50",
}


def room_message(n, size):
    """A "SendMessage" to the rest of the room of `size` bytes of message, numbered in its first four."""
    return [2, "SendMessage", {"message": n.to_bytes(4, "big") + bytes(size - 4)}]


def message_number(message):
    """The number of a room_message() from its message bytes."""
    return int.from_bytes(message[:4], "big")


async def received_numbers(it, sender, count, seconds=10):
    """The numbers of the room_message()s from the peer `sender` that arrive on a room's RPC iterator `it`, up to
    `count` of them; fewer when nothing comes for `seconds`."""
    numbers = []
    while len(numbers) < count:
        try:
            received = (await next_call(it, "MessageReceived", seconds))[2]
        except asyncio.TimeoutError:
            break
        if received["sender_peer_id"] == sender:
            numbers.append(message_number(received["message"]))
    return numbers


_marker = [0]


async def statuses_until_closed(room, seconds=10):
    """The room's status reports up to its "Closed"."""
    it = room.rpcs()
    statuses = [(await next_call(it, "RoomStatusChanged", seconds))[2]]
    while statuses[-1]["status"] != "Closed":
        statuses.append((await next_call(it, "RoomStatusChanged", seconds))[2])
    return statuses


async def rpcs_from_now(testbed, room, peer):
    """The room's RPC iterator, past everything queued so far (the join's own reports)."""
    _marker[0] += 1
    it = room.rpcs()
    inject(testbed, peer, [2, "Marker", {"n": _marker[0]}])
    while await next_call(it, "Marker") != [2, "Marker", {"n": _marker[0]}]:
        pass
    return it


class TlsListener:
    """A TLS listener on 127.0.0.1 with a throwaway self-signed certificate, in this process: it stands in for an
    https gateway whose certificate the system does not trust. It counts the handshakes that ended (either way)
    and answers nothing. Close it with close()."""

    def __init__(self, directory):
        import datetime
        import ssl
        import threading
        from cryptography import x509
        from cryptography.hazmat.primitives import hashes, serialization
        from cryptography.hazmat.primitives.asymmetric import ec
        from cryptography.x509.oid import NameOID
        import ipaddress

        key = ec.generate_private_key(ec.SECP256R1())
        name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
        now = datetime.datetime.now(datetime.timezone.utc)
        cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
                .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(hours=1))
                .not_valid_after(now + datetime.timedelta(days=1))
                .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                               critical=False)
                .sign(key, hashes.SHA256()))
        directory = pathlib.Path(directory)
        (directory / "listener.pem").write_bytes(
            cert.public_bytes(serialization.Encoding.PEM)
            + key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                serialization.NoEncryption()))
        self._context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._context.load_cert_chain(directory / "listener.pem")
        self._socket = socket.create_server(("127.0.0.1", 0), backlog=256)
        self.port = self._socket.getsockname()[1]
        self.url = f"https://127.0.0.1:{self.port}/session"
        self._lock = threading.Lock()
        self._handshakes = 0
        self._threads = []
        self._accepting = threading.Thread(target=self._accept, daemon=True)
        self._accepting.start()

    def handshakes(self):
        with self._lock:
            return self._handshakes

    def _accept(self):
        import threading
        while True:
            try:
                conn, _ = self._socket.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        conn.settimeout(10)
        try:
            with self._context.wrap_socket(conn, server_side=True) as tls:
                tls.recv(4096)
        except OSError:
            pass
        finally:
            conn.close()
            with self._lock:
                self._handshakes += 1

    def close(self):
        try:
            self._socket.shutdown(socket.SHUT_RDWR)  # wakes the accepting thread
        except OSError:
            pass
        self._socket.close()
