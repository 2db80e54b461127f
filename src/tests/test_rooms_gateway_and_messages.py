"""Rooms against the local media server with the room task's own work: joining through the gateway
(and gateways that misbehave), messages between two pools, and end-to-end encryption of user data,
messages and voice."""
import asyncio
import contextlib
import json
import os
import resource
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from rooms_support import (WIDENER, TlsListener, elf_needed, join, next_call, next_item, preloading, room_name,
                           rpcs_from_now, voice_packets)
from vesk_voice import VeskCipher, VeskError, VeskCryptoPeerStatus as Status


def test_join_through_the_gateway(testbed, pools):
    async def main():
        testbed.control("CLEAR_RECORDED")
        token = testbed.generator.sign(json.dumps({"uid": "g", "rid": "gw-room", "exp": int(time.time()) + 600}))
        room = pools().join_room(testbed.info["gateway"], token)
        peer_id, media_ids = await asyncio.wait_for(room.joined(), 20)
        assert room.own_peer_id == peer_id and room.media_ids == media_ids
        requests = testbed.control("GATEWAY_REQUESTS")
        assert [r["method"] for r in requests] == ["POST"]
        assert ["authorization", f"Bearer {token}"] in requests[0]["headers"]
    asyncio.run(main())


def test_join_through_a_gateway_host_beyond_ascii(testbed, pools):
    """Fullwidth digits and full stops map to "127.0.0.1", so the testbed's gateway is reached."""
    async def main():
        testbed.control("CLEAR_RECORDED")
        port = testbed.info["gateway"].rstrip("/").rsplit(":", 1)[1]
        gateway = "http://\uff11\uff12\uff17\uff0e\uff10\uff0e\uff10\uff0e\uff11:" + port + "/"
        room = pools().join_room(gateway, gateway_token(testbed))
        await asyncio.wait_for(room.joined(), 20)
        assert [r["method"] for r in testbed.control("GATEWAY_REQUESTS")] == ["POST"]
    asyncio.run(main())


def test_gateway_refusal_closes_the_room_with_its_message(testbed, pools):
    async def main():
        token = testbed.generator.sign(json.dumps({"uid": "g", "rid": "gw-room", "exp": 1}))
        room = pools().join_room(testbed.info["gateway"], token)
        with pytest.raises(VeskError, match="^failed to join room: .*token expired"):
            await asyncio.wait_for(room.joined(), 30)
    asyncio.run(main())


def gateway_token(testbed, uid="g", rid="gw-room"):
    return testbed.gateway_token(uid, rid)


@contextlib.contextmanager
def gateway_mode(testbed, mode):
    testbed.control(f"GATEWAY {mode}")
    try:
        yield
    finally:
        testbed.control("GATEWAY normal")


class Listener:
    """A TCP listener on 127.0.0.1 that counts the connections it gets and answers none."""

    def __init__(self):
        self.socket = socket.create_server(("127.0.0.1", 0))
        self.port = self.socket.getsockname()[1]
        self.accepted = 0
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                connection, _ = self.socket.accept()
            except OSError:
                return
            self.accepted += 1
            connection.close()

    def close(self):
        self.socket.close()


def test_the_gateway_request_takes_no_proxy_from_the_environment(testbed, pools, monkeypatch):
    proxy = Listener()
    for variable in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        monkeypatch.setenv(variable, f"http://127.0.0.1:{proxy.port}")
    for variable in ("no_proxy", "NO_PROXY"):
        monkeypatch.delenv(variable, raising=False)

    async def main():
        testbed.control("CLEAR_RECORDED")
        room = pools().join_room(testbed.info["gateway"], gateway_token(testbed))
        await asyncio.wait_for(room.joined(), 20)
        assert len(testbed.control("GATEWAY_REQUESTS")) == 1
    try:
        asyncio.run(main())
    finally:
        proxy.close()
    assert proxy.accepted == 0


class Redirecting:
    """An HTTP server on 127.0.0.1 that answers every request "302 Found" to `location`, with no body."""

    def __init__(self, location):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.location = location
        self.served = 0
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            with connection:
                head = b""
                while b"\r\n\r\n" not in head and (chunk := connection.recv(4096)):
                    head += chunk
                connection.sendall(b"HTTP/1.1 302 Found\r\nLocation: " + self.location.encode() +
                                   b"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                self.served += 1

    def close(self):
        self.listener.close()


@pytest.mark.parametrize("scheme", ["file", "ftp", "dict", "gopher", "smtp"])
def test_a_gateway_url_speaks_only_http_and_https(testbed, pools, tmp_path, scheme):
    """A gateway URL of another scheme fails each attempt before anything is read or sent, with the HTTP client's text
    that names the scheme, as any gateway request it cannot send: the first join is tried three times in all, then
    the room closes with that text."""
    reply = tmp_path / "reply.json"
    reply.write_text(json.dumps({"error": {"message": "READ FROM THE FILE"}}))
    listener = Listener()
    gateway = {"file": reply.as_uri(),
               "ftp": f"ftp://someone:PASSWORD42@127.0.0.1:{listener.port}/reply.json?key=QUERYKEY42",
               "dict": f"dict://127.0.0.1:{listener.port}/d:word",
               "gopher": f"gopher://127.0.0.1:{listener.port}/1",
               "smtp": f"smtp://127.0.0.1:{listener.port}/"}[scheme]
    refused = f'unsupported URL scheme "{scheme}" (only http and https are supported)'

    async def main():
        room = pools().join_room(gateway, gateway_token(testbed))
        statuses, reports = room.rpcs(), []
        while not reports or reports[-1]["status"] != "Closed":
            reports.append((await next_call(statuses, "RoomStatusChanged", 20))[2])
        with pytest.raises(VeskError) as failure:
            await asyncio.wait_for(room.joined(), 20)
        return reports, str(failure.value)
    try:
        reports, text = asyncio.run(main())
        time.sleep(0.1)  # a connection made would be counted by now
    finally:
        listener.close()
    assert [(r["status"], r.get("message")) for r in reports] == \
        [("Joining", None), ("Joining", refused), ("Joining", refused), ("Closed", refused)]
    assert text == "failed to join room: " + refused
    for secret in ("READ FROM THE FILE", "someone", "PASSWORD42", "QUERYKEY42"):
        assert secret not in text
    assert listener.accepted == 0


def test_a_redirect_from_the_gateway_to_a_file_is_not_followed(testbed, pools, tmp_path):
    """A guard, not a test of our code as it is: libcurl follows no redirect unless told to, and the HTTP client never
    tells it to, so this fails only if following is turned on one day. A "302 Found" to a file is read as the
    reply (an empty body, not JSON); the file is never read."""
    reply = tmp_path / "reply.json"
    reply.write_text(json.dumps({"error": {"message": "READ FROM THE FILE"}}))
    redirecting = Redirecting(reply.as_uri())

    async def main():
        room = pools().join_room(f"http://127.0.0.1:{redirecting.port}/", gateway_token(testbed))
        with pytest.raises(VeskError) as failure:
            await asyncio.wait_for(room.joined(), 20)
        return str(failure.value)
    try:
        text = asyncio.run(main())
    finally:
        redirecting.close()
    assert text == "failed to join room: gateway returned invalid json"
    assert redirecting.served == 1


def peak_rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def test_a_huge_gateway_reply_stalls_no_other_room(testbed, pools):
    """A 20 MB JSON array as the gateway's reply: the room at the gateway closes at once, a joined
    room of the same pool keeps receiving datagrams all the while, and the reply costs no memory
    to speak of (the bounds are generous liveness bounds)."""
    async def main():
        pool = pools()
        rid = room_name()
        listener, listener_peer, _ = await join(testbed, pool, rid, uid="l")
        _, _, speaker_media = await join(testbed, pools(), rid, uid="s")
        packet = voice_packets(speaker_media, 1)[0].hex()
        arrivals = []
        stop = threading.Event()

        def inject():
            host, port = testbed.info["control"].split(":")
            with socket.create_connection((host, int(port))) as control:
                lines = control.makefile("rwb")
                while not stop.is_set():
                    lines.write(f"INJECT_DATAGRAM {listener_peer} {packet}\n".encode())
                    lines.flush()
                    lines.readline()
                    time.sleep(0.02)

        async def receive():
            datagrams = listener.datagrams()
            while await datagrams.__anext__() is not None:
                arrivals.append(time.monotonic())

        injector = threading.Thread(target=inject)
        injector.start()
        receiver = asyncio.ensure_future(receive())
        try:
            while len(arrivals) < 3:
                await asyncio.sleep(0.02)
            before = peak_rss_mb()
            with gateway_mode(testbed, "huge 20000001"):
                start = time.monotonic()
                room = pool.join_room(testbed.info["gateway"], gateway_token(testbed))
                with pytest.raises(VeskError) as failure:
                    await asyncio.wait_for(room.joined(), 20)
                end = time.monotonic()
            await asyncio.sleep(0.3)
            growth = peak_rss_mb() - before
        finally:
            stop.set()
            injector.join()
            receiver.cancel()
        window = [t for t in arrivals if start - 0.1 <= t <= end + 0.3]
        assert len(window) >= 2
        assert max(b - a for a, b in zip(window, window[1:])) < 1.0
        assert growth < 200
        assert str(failure.value) == "failed to join room: gateway reply is larger than 1048576 bytes"
    asyncio.run(main())


@pytest.mark.parametrize("mode", ["huge 40000001", "huge 300000000 20000"], ids=["fast", "slowly"])
def test_shutdown_is_bounded_while_a_gateway_streams_a_huge_reply(testbed, pools, mode):
    async def main():
        pool = pools()
        with gateway_mode(testbed, mode):
            room = pool.join_room(testbed.info["gateway"], gateway_token(testbed))
            await asyncio.sleep(0.3)
            start = time.monotonic()
            pool.shutdown()
            assert time.monotonic() - start < 2
            with pytest.raises(VeskError):
                await asyncio.wait_for(room.joined(), 5)
    asyncio.run(main())


def test_a_gateway_that_never_answers_ends_the_join_once_the_retries_give_up(testbed, pools):
    """One gateway that never answers, and one reached with the wrong protocol (a gateway without a
    scheme is https, the listener plain HTTP): every exchange ends after 10 s, and after three
    attempts the room closes."""
    async def main():
        plain = testbed.info["gateway"]
        wrong_protocol = plain[len("http://"):].rstrip("/")
        pool = pools()
        with gateway_mode(testbed, "hang"):
            start = time.monotonic()
            rooms = [pool.join_room(gateway, gateway_token(testbed)) for gateway in (plain, wrong_protocol)]
            outcomes = await asyncio.gather(*(asyncio.wait_for(r.joined(), 60) for r in rooms), return_exceptions=True)
            took = time.monotonic() - start
        for outcome in outcomes:
            assert isinstance(outcome, VeskError), outcome
            assert str(outcome) == "failed to join room: gateway request timed out after 10 s"
        assert 30 <= took < 45
    asyncio.run(main())


EXIT_WHILE_THE_GATEWAY_HANGS = textwrap.dedent("""
    import asyncio, json, sys, time
    sys.path.insert(0, {tests!r})
    import vesk_voice as vv
    from rooms_support import TestbedClient
    tb = TestbedClient(json.loads(sys.argv[1]))

    async def main():
        pool = vv.VeskConnectionPool()
        room = pool.join_room(tb.info["gateway"], tb.gateway_token("g", "exit-room"))
        while not tb.control("GATEWAY_REQUESTS"):
            await asyncio.sleep(0.005)
        # A waiting request looks at its flags about 0.2 s after it went out, then once a second: leaving now, the
        # process would wait about 0.9 s for the next look, were the request not woken.
        await asyncio.sleep(0.3)
        if sys.argv[2] == "close and shutdown":
            room.close()
            pool.shutdown()
        return pool, room

    kept = asyncio.run(main())
    tb.detach()
    print(time.monotonic(), flush=True)
""")


def exit_after_last_line(testbed, gateway, ending):
    """Runs the child above with the gateway in that mode; how long its process lived after its last line."""
    tests = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    with gateway_mode(testbed, gateway):
        testbed.control("CLEAR_RECORDED")
        with subprocess.Popen([sys.executable, "-c", EXIT_WHILE_THE_GATEWAY_HANGS.format(tests=tests),
                               json.dumps(testbed.info), ending], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True) as p:
            line = p.stdout.readline()
            try:
                p.wait(timeout=30)
            finally:
                p.kill()
            gone = time.monotonic()
            err = p.stderr.read()
    assert p.returncode == 0, err
    return gone - float(line)


@pytest.mark.parametrize("ending", ["close and shutdown", "exit alone"])
def test_the_process_exits_at_once_while_a_gateway_request_is_unanswered(testbed, ending):
    """A room's gateway request waits on the network for an answer that never comes. Closed (or left to the exit),
    the request ends at once: the process is gone soon after its last line, as one whose gateway answered at once
    (measured alike in the same run), and not after the HTTP client's next look at a waiting request."""
    answered = exit_after_last_line(testbed, "error refused", ending)
    unanswered = exit_after_last_line(testbed, "hang", ending)
    print(f"{ending}: gone {unanswered * 1000:.0f} ms after the last line ({answered * 1000:.0f} ms when answered)")
    assert unanswered < answered + 0.5


HTTPS_JOIN = textwrap.dedent("""
    # No asyncio (nor anything else that loads Python's own TLS library) in this process: what it maps comes from
    # the interpreter's start, the module and what the module's https request loads.
    import ctypes, json, sys
    import vesk_voice as vv
    pool = vv.VeskConnectionPool()
    room = pool.join_room(sys.argv[1], sys.argv[2])
    sys.stdin.readline()  # the listener has seen the handshake
    with open("/proc/self/maps") as f:
        mapped = sorted({line.split()[-1].rsplit("/", 1)[-1] for line in f if ".so" in line})
    locks = ctypes.CDLL(None).vesk_widener_libcrypto_locks
    locks.restype = ctypes.c_long
    print(json.dumps({"mapped": mapped, "libcrypto locks": locks()}), flush=True)
    pool.shutdown()
""")


def test_the_https_gateway_request_takes_no_openssl_lock_and_writes_no_key_log(testbed, tmp_path):
    """A process joins through an https gateway (a loopback listener with a throwaway certificate, refused by the
    default verification after the handshake's key exchange) with SSLKEYLOGFILE set. The module links no OpenSSL
    library itself; once the listener has seen the handshake, the process has GnuTLS and no libssl mapped, has made
    no call to a lock of libcrypto on any thread but the main one (libcrypto is there only as a dependency of
    libcurl's SSH library, which sets it up at import), and no key log was written."""
    import vesk_voice
    needed = elf_needed(vesk_voice.__file__)
    assert any(n.startswith("libgnutls") for n in needed), needed
    assert [n for n in needed if n.startswith(("libssl", "libcrypto"))] == [], needed
    listener = TlsListener(tmp_path)
    key_log = tmp_path / "keys.log"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), SSLKEYLOGFILE=str(key_log),
               LD_PRELOAD=preloading(WIDENER))
    token = testbed.gateway_token("k", "https-gateway")
    try:
        with subprocess.Popen([sys.executable, "-c", HTTPS_JOIN, listener.url, token], env=env, text=True,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE) as p:
            deadline = time.monotonic() + 60
            while listener.handshakes() == 0 and time.monotonic() < deadline:
                time.sleep(0.02)
            assert listener.handshakes() > 0
            p.stdin.write("\n")
            p.stdin.flush()
            out = json.loads(p.stdout.readline())
            p.wait(timeout=30)
    finally:
        listener.close()
    print(out)
    mapped = out["mapped"]
    assert any(m.startswith("libgnutls") for m in mapped), mapped
    assert [m for m in mapped if m.startswith("libssl")] == [], mapped
    if any(m.startswith("libcrypto") for m in mapped):
        assert any(m.startswith("libssh2") for m in mapped), mapped
    assert out["libcrypto locks"] == 0, out
    assert not key_log.exists() or key_log.stat().st_size == 0, key_log.read_text()


def test_failed_joins_show_no_secret_of_the_gateway_url(testbed, pools):
    async def main():
        host_port = testbed.info["gateway"][len("http://"):].rstrip("/")
        pool = pools()
        with gateway_mode(testbed, "drop"):
            for gateway in ("http://someone:PASSWORD42@127.0.0.1:1/path?key=QUERYKEY42",
                            f"http://someone:PASSWORD42@{host_port}/path?key=QUERYKEY42#FRAGMENT42"):
                token = gateway_token(testbed)
                room = pool.join_room(gateway, token)
                with pytest.raises(VeskError) as failure:
                    await asyncio.wait_for(room.joined(), 20)
                text = str(failure.value)
                assert text.startswith("failed to join room: ")
                for secret in ("someone", "PASSWORD42", "QUERYKEY42", "FRAGMENT42", token):
                    assert secret not in text
    asyncio.run(main())



def test_an_https_gateway_whose_certificate_the_system_does_not_trust_is_refused(testbed, pools, tmp_path):
    """An https gateway with a throwaway self-signed certificate (in its URL a user, a password, a query and a
    fragment): the handshake happens, the join fails on the certificate, and the failure shows none of the URL's
    secrets nor the token."""
    listener = TlsListener(tmp_path)

    async def main():
        host_port = listener.url[len("https://"):].split("/", 1)[0]
        gateway = f"https://someone:PASSWORD42@{host_port}/session?key=QUERYKEY42#FRAGMENT42"
        token = gateway_token(testbed)
        room = pools().join_room(gateway, token)
        with pytest.raises(VeskError) as failure:
            await asyncio.wait_for(room.joined(), 60)
        return str(failure.value), token

    try:
        text, token = asyncio.run(main())
        assert listener.handshakes() > 0
    finally:
        listener.close()
    print(text)
    assert text.startswith("failed to join room: ") and "certificate" in text, text
    for secret in ("someone", "PASSWORD42", "QUERYKEY42", "FRAGMENT42", token):
        assert secret not in text


async def two_peers(testbed, pools, cipher_a=None, cipher_b=None):
    rid = room_name()
    a, a_peer, a_media = await join(testbed, pools(), rid, uid="a", cipher=cipher_a, user_data=b"from a")
    b, b_peer, b_media = await join(testbed, pools(), rid, uid="b", cipher=cipher_b, user_data=b"from b")
    return (a, a_peer, a_media), (b, b_peer, b_media)


def test_messages_between_two_pools(testbed, pools):
    async def main():
        (a, a_peer, _), (b, b_peer, _) = await two_peers(testbed, pools)
        b_rpcs = await rpcs_from_now(testbed, b, b_peer)
        a.send_rpc([2, "SendMessage", {"message": b"hi"}])
        got = await next_call(b_rpcs, "MessageReceived")
        assert got == [2, "MessageReceived", {"sender_peer_id": a_peer, "message": b"hi"}]
        a.send_rpc((2, "SendMessage", {"target_peer_ids": [b_peer], "message": b"only b"}))
        got = await next_call(b_rpcs, "MessageReceived")
        assert got[2]["message"] == b"only b"
    asyncio.run(main())


async def wait_status(cipher, peer, wanted, seconds=10):
    deadline = time.monotonic() + seconds
    while cipher.peer_status(peer) != wanted:
        if time.monotonic() > deadline:
            return cipher.peer_status(peer)
        await asyncio.sleep(0.02)
    return wanted


@pytest.mark.parametrize("password_a, password_b, a_sees_b, b_sees_a", [
    ("secret", "secret", Status.Encrypted, Status.Encrypted),
    ("secret", "other", Status.PasswordMismatch, Status.PasswordMismatch),
    ("secret", None, Status.PasswordMismatch, Status.PasswordMismatch),
    (None, None, Status.Unencrypted, Status.Unencrypted),
])
def test_encryption_status_between_two_pools(testbed, pools, password_a, password_b, a_sees_b, b_sees_a):
    async def main():
        ca, cb = VeskCipher(password_a), VeskCipher(password_b)
        assert ca.peer_status(1) == Status.Unknown
        (a, a_peer, _), (b, b_peer, _) = await two_peers(testbed, pools, ca, cb)
        assert await wait_status(ca, b_peer, a_sees_b) == a_sees_b
        assert await wait_status(cb, a_peer, b_sees_a) == b_sees_a
    asyncio.run(main())


def opened(plain):
    """A plain voice datagram as the receiving cipher hands it on: its array header as array16."""
    assert plain[0] == 0 and 0x90 <= plain[1] <= 0x9f
    return plain[:1] + b"\xdc" + (plain[1] & 0x0f).to_bytes(2, "big") + plain[2:]


def test_encrypted_voice_and_messages(testbed, pools):
    async def main():
        ca, cb = VeskCipher("secret"), VeskCipher(b"secret")
        (a, a_peer, a_media), (b, b_peer, _) = await two_peers(testbed, pools, ca, cb)
        assert await wait_status(cb, a_peer, Status.Encrypted) == Status.Encrypted
        assert await wait_status(ca, b_peer, Status.Encrypted) == Status.Encrypted
        testbed.control("CLEAR_RECORDED")
        b_rpcs = await rpcs_from_now(testbed, b, b_peer)
        packets = voice_packets(a_media, 3)
        for p in packets:
            a.send_datagram(p)
        got = [await next_item(b.datagrams()) for _ in packets]
        assert [d.data for d in got] == [opened(p) for p in packets]
        on_the_wire = [bytes.fromhex(h) for h in testbed.control(f"RECORDED_DATAGRAMS {a_peer}")]
        assert len(on_the_wire) == 3 and not set(on_the_wire) & set(packets)
        a.send_rpc([2, "SendMessage", {"message": b"sealed"}])
        got = await next_call(b_rpcs, "MessageReceived")
        assert got[2] == {"sender_peer_id": a_peer, "message": b"sealed"}
    asyncio.run(main())


def test_the_state_follows_a_rejoin(testbed, pools):
    async def main():
        room, peer, _ = await join(testbed, pools(), room_name())
        it = await rpcs_from_now(testbed, room, peer)
        testbed.control(f"KICK {peer}")
        status = await next_call(it, "RoomStatusChanged", 20)
        assert status[2]["status"] == "Joining"
        while True:
            update = await next_call(it, "RoomUpdated", 20)
            if any(u["kind"] == "Joined" for u in update[2]["updates"]):
                break
        new_peer = room.own_peer_id
        assert new_peer is not None and new_peer != peer
        assert (await asyncio.wait_for(room.joined(), 5))[0] == new_peer
    asyncio.run(main())


def test_rpcs_give_the_room_updates_with_the_fields_the_readme_names(testbed, pools):
    """What the README's reference of rpcs() shows: the statuses, the Joined update with the room and its peers,
    PeerJoined and PeerLeft, and a cipher that no longer knows a peer who left."""
    async def main():
        rid = room_name()
        ca, cb = VeskCipher("shared"), VeskCipher("shared")
        a = pools().join_room(testbed.info["gateway"], testbed.direct_token("alice", rid), cipher=ca)
        it = a.rpcs()
        a_peer, a_media = await asyncio.wait_for(a.joined(), 20)
        statuses = []
        while (item := await next_item(it))[1] == "RoomStatusChanged":
            statuses.append(item[2])
        assert statuses[-2:] == [{"status": "Joining"}, {"status": "Joined"}]
        [joined] = item[2]["updates"]
        assert item[:2] == [2, "RoomUpdated"] and set(joined) == {"kind", "room", "media_ids", "own_peer_id"}
        assert (joined["kind"], joined["own_peer_id"], joined["media_ids"]) == ("Joined", a_peer, a_media)
        assert set(joined["room"]) == {"id", "customer", "user_data", "peers"} and joined["room"]["id"] == rid
        [me] = joined["room"]["peers"]
        assert me == {"id": a_peer, "user_id": "alice", "user_data": b"",
                      "medias": [{"id": a_media[0], "properties": {}, "paused": False}], "tags": []}

        b, b_peer, _ = await join(testbed, pools(), rid, uid="bob", cipher=cb)
        came = (await next_call(it, "RoomUpdated"))[2]["updates"]
        assert [(u["kind"], u["peer"]["id"], u["peer"]["user_id"]) for u in came] == [("PeerJoined", b_peer, "bob")]
        assert set(came[0]["peer"]) == {"id", "user_id", "user_data", "medias", "tags"}
        assert await wait_status(ca, b_peer, Status.Encrypted) == Status.Encrypted
        b.close()
        assert (await next_call(it, "RoomUpdated"))[2]["updates"] == [{"kind": "PeerLeft", "peer_id": b_peer}]
        assert ca.peer_status(b_peer) == Status.Unknown
        a.close()
        assert await next_call(it, "RoomStatusChanged") == [
            2, "RoomStatusChanged", {"status": "Closed", "message": "room closed by user request"}]
    asyncio.run(main())
