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
