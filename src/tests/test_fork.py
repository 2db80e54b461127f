"""A child made by fork after the parent used the module: its own pools, rooms and ciphers work, plain and
encrypted, and what it inherited from the parent works or fails at once, never hangs."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

SCRIPT = textwrap.dedent("""
    import asyncio, json, multiprocessing, os, signal, sys, threading, time
    sys.path.insert(0, {tests!r})
    from cipher_support import peers_joined, sealed
    from rooms_support import TestbedClient, next_call, rpcs_from_now
    import vesk_voice as vv

    INFO = json.loads(sys.argv[1])
    HOW = sys.argv[2]
    PASSWORD = b"fork test password"
    JOIN_BOUND = 15.0
    INHERITED_BOUND = 5.0

    async def join(tb, pool, rid, **kwargs):
        room = pool.join_room(tb.info["gateway"], tb.direct_token("u", rid), **kwargs)
        peer, _ = await asyncio.wait_for(room.joined(), JOIN_BOUND)
        return room, peer

    def use(tb, pool, tag):
        # A plain join (timed), then a cipher room whose new peer's user data opens: a key derivation on the
        # key thread.
        async def main():
            start = time.monotonic()
            await join(tb, pool, "fork-plain" + tag)
            took = time.monotonic() - start
            room, peer = await join(tb, pool, "fork-cipher" + tag, cipher=vv.VeskCipher(PASSWORD))
            it = await rpcs_from_now(tb, room, peer)
            tb.control(f"INJECT_RPC {{peer}} {{peers_joined([(5_000_000, sealed(tag.encode(), PASSWORD))]).hex()}}")
            update = await next_call(it, "RoomUpdated", JOIN_BOUND)
            return took, update[2]["updates"][0]["peer"]["user_data"].decode()
        return asyncio.run(main())

    def bounded(call):
        # What `call` gives (or raises) within INHERITED_BOUND, or "hangs".
        out = ["hangs"]
        def run():
            try:
                out[0] = call()
            except vv.VeskError as e:
                out[0] = "VeskError: " + str(e)
            except BaseException as e:
                out[0] = repr(e)
        threading.Thread(target=run, daemon=True).start()
        time.sleep(0)
        deadline = time.monotonic() + INHERITED_BOUND
        while out[0] == "hangs" and time.monotonic() < deadline:
            time.sleep(0.01)
        return out[0]

    def joined_within_bound(room):
        async def main():
            await asyncio.wait_for(room.joined(), INHERITED_BOUND - 0.5)
            return "works"
        return asyncio.run(main())

    def next_within_bound(it):
        async def main():
            await asyncio.wait_for(it.__anext__(), INHERITED_BOUND - 0.5)
            return "works"
        return asyncio.run(main())

    def child(write_end):
        out = {{}}
        try:
            tb = TestbedClient(INFO)
            tag = "-child-" + str(os.getpid())
            out["join_s"], out["opened"] = use(tb, vv.VeskConnectionPool(), tag)
            out["tag"] = tag
            out["inherited room"] = bounded(lambda: joined_within_bound(kept_room))
            out["inherited iterator"] = bounded(lambda: next_within_bound(kept_rpcs))
            out["inherited join"] = bounded(
                lambda: joined_within_bound(inherited.join_room(INFO["gateway"], tb.direct_token("v", "fork-x" + tag))))
            out["inherited shutdown"] = bounded(lambda: inherited.shutdown() or "returned")
        except BaseException as e:
            out["error"] = repr(e)
        os.write(write_end, json.dumps(out).encode())
        os.close(write_end)

    tb = TestbedClient(INFO)
    used = vv.VeskConnectionPool()
    use(tb, used, "-parent")
    used.shutdown()
    inherited = vv.VeskConnectionPool()
    kept_room, _ = asyncio.run(join(tb, inherited, "fork-kept"))
    kept_rpcs = kept_room.rpcs()

    read_end, write_end = os.pipe()
    if HOW == "os.fork":
        pid = os.fork()
        if pid == 0:
            child(write_end)
            os._exit(0)
        os.close(write_end)
        reaped = []
        def ended():
            if not reaped and os.waitpid(pid, os.WNOHANG)[0] != 0:
                reaped.append(pid)
            return bool(reaped)
        def kill():
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
    else:
        process = multiprocessing.get_context("fork").Process(target=child, args=(write_end,))
        process.start()
        os.close(write_end)
        def ended():
            return not process.is_alive()
        def kill():
            process.kill()
            process.join()
    deadline = time.monotonic() + 60
    while not ended() and time.monotonic() < deadline:
        time.sleep(0.05)
    if not ended():
        kill()
    data = b""
    while chunk := os.read(read_end, 65536):
        data += chunk
    print(data.decode() or "{{}}", flush=True)
    inherited.shutdown()
    tb.detach()
""")


@pytest.mark.parametrize("how", ["os.fork", "multiprocessing"])
def test_a_forked_child_makes_its_own_pools_and_uses_what_it_inherited(testbed, how):
    """The parent joined plain and with a cipher, shut that pool down and keeps another with a joined room, then
    forks. The child joins plain and with a cipher on a pool of its own (the new peer's user data opens there),
    and the inherited room, its iterator, the pool and its shutdown each work or fail at once."""
    tests = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    r = subprocess.run([sys.executable, "-c", SCRIPT.format(tests=tests), json.dumps(testbed.info), how],
                       env=env, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout.strip().splitlines()[-1])
    print(f"{how}: the child's plain join took {out.get('join_s')} s; {out}")
    assert "error" not in out, (out, r.stderr)
    assert out["opened"] == out["tag"]
    for what in ("inherited room", "inherited iterator", "inherited join", "inherited shutdown"):
        assert out[what] != "hangs", (what, out)
        assert out[what] in ("works", "returned") or out[what].startswith("VeskError: "), (what, out)


# What the children below have in common: a child made by os.fork runs `body` and sends back what it returns
# (as JSON); `forked` gives that, or "hangs" when the child has not ended within the bound (it is then killed).
# `fork_child` only starts the child, `outcome_of` waits for it then.
FORKED = textwrap.dedent("""
    import asyncio, json, os, signal, sys, threading, time
    sys.path.insert(0, {tests!r})
    from rooms_support import TestbedClient, join, next_call, rpcs_from_now, inject, voice_packets
    import vesk_voice as vv

    INFO = json.loads(sys.argv[1])
    POOL_TEXT = "connection pool was made in the parent process and cannot be used after fork"
    ROOM_TEXT = "room was made in the parent process and cannot be used after fork"
    CIPHER_TEXT = "cipher was made in the parent process and cannot be used after fork"

    def outcome(call):
        start = time.monotonic()
        try:
            got = call()
            text = "works" if got is None else got
        except vv.VeskError as e:
            text = "VeskError: " + str(e)
        return text, round(time.monotonic() - start, 3)

    def fork_child(body):
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read_end)
            try:
                data = json.dumps(body())
            except BaseException as e:
                data = json.dumps("error: " + repr(e))
            os.write(write_end, data.encode())
            os._exit(0)
        os.close(write_end)
        return pid, read_end

    def forked(body, bound=10.0):
        return outcome_of(fork_child(body), bound)

    def outcome_of(child, bound):
        pid, read_end = child
        deadline = time.monotonic() + bound
        while os.waitpid(pid, os.WNOHANG)[0] == 0:
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                os.close(read_end)
                return "hangs"
            time.sleep(0.01)
        data = b""
        while chunk := os.read(read_end, 65536):
            data += chunk
        os.close(read_end)
        return json.loads(data) if data else "no answer"
""")


def run_forked(testbed, script, timeout=180):
    tests = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    r = subprocess.run([sys.executable, "-c", FORKED.format(tests=tests) + textwrap.dedent(script),
                        json.dumps(testbed.info)], env=env, capture_output=True, text=True, timeout=timeout)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1])


def test_what_a_child_inherited_fails_at_once_with_the_readmes_texts(testbed):
    """A pool made just before the fork (its thread may not have run yet) is inherited like any other: its
    join_room raises the README's error at once, 10 times of 10. So do an inherited room and a cipher that a room
    of the parent uses; an inherited cipher that no room uses serves a room of the child. The parent's rooms
    and its cipher go on undisturbed once the children have ended."""
    out = run_forked(testbed, """
        tb = TestbedClient(INFO)
        results = {"fresh pool": []}
        for i in range(10):
            pool = vv.VeskConnectionPool()
            results["fresh pool"].append(forked(lambda: outcome(
                lambda: pool.join_room(INFO["gateway"], tb.direct_token("f", "fork-fresh")))))
            pool.shutdown()
        pool = vv.VeskConnectionPool()
        cipher = vv.VeskCipher(b"fork password")
        room, peer, _ = asyncio.run(join(tb, pool, "fork-undisturbed", cipher=cipher))
        unused = vv.VeskCipher(b"fork password")

        def child():
            tb = TestbedClient(INFO)
            got = {"room": outcome(lambda: room.send_rpc([2, "Nothing", {}])),
                   "cipher": outcome(lambda: cipher.peer_status(peer)),
                   "cipher password": outcome(lambda: cipher.set_password(b"other")),
                   "pool": outcome(lambda: pool.join_room(INFO["gateway"], tb.direct_token("c", "fork-c")))}
            own = vv.VeskConnectionPool()
            got["unused cipher"] = outcome(
                lambda: asyncio.run(join(tb, own, "fork-unused-" + str(os.getpid()), cipher=unused))[1] and None)
            got["unused cipher status"] = outcome(lambda: str(unused.peer_status(1)))
            own.shutdown()
            return got
        results["child"] = forked(child)

        async def parent_after():
            it = await rpcs_from_now(tb, room, peer)
            inject(tb, peer, [2, "AfterChild", {}])
            await next_call(it, "AfterChild")
            return str(cipher.peer_status(peer))
        results["parent after"] = outcome(lambda: asyncio.run(parent_after()))
        pool.shutdown()
        print(json.dumps(results))
    """)
    print(out)
    for got in out["fresh pool"]:
        assert got != "hangs" and got[0] == (
            "VeskError: connection pool was made in the parent process and cannot be used after fork"), out
        assert got[1] < 1.0
    child = out["child"]
    assert child != "hangs", out
    assert child["room"][0] == "VeskError: room was made in the parent process and cannot be used after fork"
    for what in ("cipher", "cipher password"):
        assert child[what][0] == "VeskError: cipher was made in the parent process and cannot be used after fork"
    assert child["pool"][0] == "VeskError: connection pool was made in the parent process and cannot be used after fork"
    for what, (text, took) in child.items():
        if text.startswith("VeskError"):
            assert took < 1.0, (what, took)
    assert child["unused cipher"][0] == "works", child
    assert child["unused cipher status"][0] == "VeskCryptoPeerStatus.Unknown", child
    assert out["parent after"][0] == "VeskCryptoPeerStatus.Encrypted", out


def test_each_process_uses_gateway_connections_of_its_own(testbed):
    """The parent has used the gateway (its HTTP client keeps the connection), then forks four children; the five
    processes each join five rooms through the gateway, one after the other, at the same moments. Every join lands as the process's own
    user, and none fails."""
    out = run_forked(testbed, """
        def gateway_token(tb, uid, rid):
            # No media address: the join asks the gateway for one.
            return tb.generator.sign(json.dumps({"uid": uid, "rid": rid, "exp": int(time.time()) + 600}))

        async def join_through_gateway(tb, pool, uid, rid):
            room = pool.join_room(INFO["gateway"], gateway_token(tb, uid, rid))
            peer, _ = await asyncio.wait_for(room.joined(), 20)
            return room, peer

        tb = TestbedClient(INFO)
        warm = vv.VeskConnectionPool()
        asyncio.run(join_through_gateway(tb, warm, "parent", "gw-warm"))
        warm.shutdown()

        def joins(who):
            tb = TestbedClient(INFO)
            pool = vv.VeskConnectionPool()
            async def main():
                # One join after the other, each on the connection that the last one left, and each at the same
                # moment in every process.
                rooms, got = [], []
                for i in range(5):
                    time.sleep(max(0.0, start_at + 0.3 * i - time.time()))
                    try:
                        room, peer = await join_through_gateway(tb, pool, who, f"gw-{i}")
                        rooms.append(room)
                        got.append([f"gw-{i}", peer])
                    except Exception as e:
                        got.append([f"gw-{i}", repr(e)])
                return got, rooms
            got, rooms = asyncio.run(main())
            # Each process looks the peers up itself, while its rooms are still there.
            users = {(r["id"], p["peer_id"]): p["user_id"] for r in tb.control("ROOMS") for p in r["peers"]}
            pool.shutdown()
            return [[rid, peer, users.get((rid, peer)) if isinstance(peer, int) else None] for rid, peer in got]

        # The children are forked from the main thread while the parent's other threads are idle, before the
        # parent's own pool starts its threads: the address sanitizer's runtime (GCC 12's) locks nothing of its
        # allocator around fork, so a child forked while another thread is inside it (as a thread that starts is)
        # would find one of its locks held for good and hang at its first new thread.
        start_at = time.time() + 1.0  # every process starts its joins then
        children = {f"child{n}": fork_child(lambda: joins(f"child{n}")) for n in range(4)}
        results = {"parent": joins("parent")}
        results.update({who: outcome_of(child, bound=60) for who, child in children.items()})
        print(json.dumps(results))
    """)
    print(out)
    for who, joins in out.items():
        assert joins != "hangs", out
        for rid, peer, user in joins:
            assert isinstance(peer, int), (who, rid, peer)
            assert user == who, (who, rid, peer, user)


def test_children_drop_inherited_rooms_while_the_parent_receives(testbed):
    """The parent's pool receives voice in several rooms (its thread routes every datagram under the registry
    lock) while it forks children one after another; each child drops every inherited room, its iterators and
    the pools, and ends. None hangs, and the parent goes on receiving."""
    out = run_forked(testbed, """
        import gc
        tb = TestbedClient(INFO)
        sender, receiver = vv.VeskConnectionPool(), vv.VeskConnectionPool()
        async def rooms():
            pairs = []
            for i in range(6):
                a, _, media = await join(tb, sender, f"drop-{i}", uid="s")
                b, _, _ = await join(tb, receiver, f"drop-{i}", uid="r")
                pairs.append((a, b, media))
            return pairs
        pairs = asyncio.run(rooms())
        packets = voice_packets(pairs[0][2], 5)
        stop = threading.Event()
        def send():
            while not stop.is_set():
                for a, _, _ in pairs:
                    for p in packets:
                        a.send_datagram(p)
                time.sleep(0.001)
        sending = threading.Thread(target=send)
        sending.start()
        iterators = [b.datagrams() for _, b, _ in pairs]
        def child():
            global pairs, iterators, receiver, sender
            del pairs, iterators, receiver, sender
            gc.collect()
            return "dropped"
        results = [forked(child, bound=10) for _ in range(40)]
        stop.set()
        sending.join()
        async def next_datagram():
            return await asyncio.wait_for(iterators[0].__anext__(), 5)
        received = asyncio.run(next_datagram()) is not None
        sender.shutdown()
        receiver.shutdown()
        print(json.dumps({"children": results, "parent still receives": received}))
    """)
    assert out["parent still receives"]
    hung = [r for r in out["children"] if r != "dropped"]
    assert not hung, (len(hung), hung[:3])
