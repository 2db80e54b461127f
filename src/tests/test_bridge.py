"""The awaitable bridge: futures on the caller's loop, context, cancellation, errors, threads, exit.

The bodies come from _vesk_bridge_probe, a test-only extension module built beside the package
(not part of it) from the same bridge sources.
"""
import asyncio
import contextvars
import gc
import json
import os
import pathlib
import subprocess
import sys
import textwrap
import threading
import time
import weakref

import pytest

import vesk_voice

PROBE_DIR = pathlib.Path(os.environ.get("VESK_BUILD_DIR", pathlib.Path(vesk_voice.__file__).resolve().parents[1]))
PROBE_DIR = PROBE_DIR / "python_test"
sys.path.insert(0, str(PROBE_DIR))

import _vesk_bridge_probe as probe  # noqa: E402


async def wait_until(predicate, seconds=2.0):
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            return False
        await asyncio.sleep(0.01)
    return True


class Token:
    pass


@pytest.mark.parametrize("make, check", [
    (lambda: probe.echo(7), lambda v: v == 7),
    (lambda: probe.echo(-3, 5), lambda v: v == -3),
    (lambda: probe.leave(), lambda v: v is False),
])
def test_awaitables_resolve_to_the_converted_value(make, check):
    async def main():
        fut = make()
        assert isinstance(fut, asyncio.Future) and fut.get_loop() is asyncio.get_running_loop()
        return await fut
    assert check(asyncio.run(main()))


def test_a_captured_object_comes_back_itself():
    async def main():
        token = Token()
        assert await probe.enter(token) is token
    asyncio.run(main())


def test_the_result_is_set_in_the_callers_context_as_it_was_at_the_call():
    var = contextvars.ContextVar("var", default="unset")

    class RecordingFuture(asyncio.Future):
        seen = None

        def set_result(self, result):
            self.seen = var.get()
            super().set_result(result)

    class Loop(asyncio.SelectorEventLoop):
        def create_future(self):
            return RecordingFuture(loop=self)

    async def main():
        var.set("at the call")
        fut = probe.echo(1, 3)
        var.set("changed later")
        assert await fut == 1
        return fut.seen

    loop = Loop()
    try:
        assert loop.run_until_complete(main()) == "at the call"
    finally:
        loop.close()


@pytest.mark.parametrize("make", [lambda: probe.echo(1), lambda: probe.sleep(0.01), probe.leave])
def test_without_a_running_loop_the_call_raises_and_starts_no_body(make):
    before = probe.counters()["started"]
    with pytest.raises(RuntimeError, match="no running event loop"):
        make()
    # Another thread without a loop fails the same way.
    errors = []
    t = threading.Thread(target=lambda: errors.append(pytest.raises(RuntimeError, make)))
    t.start()
    t.join()
    assert errors
    assert probe.counters()["started"] == before


def test_cancelling_the_future_cancels_the_body_at_its_wait():
    async def main():
        before = probe.counters()["cancelled"]
        fut = probe.sleep(60)
        task = asyncio.ensure_future(fut)
        assert await wait_until(lambda: probe.counters()["started"] > 0)
        await asyncio.sleep(0.05)
        fut.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert await wait_until(lambda: probe.counters()["cancelled"] == before + 1)
    asyncio.run(main())


def test_a_value_made_after_cancellation_is_handed_back_and_its_references_released():
    async def main():
        before = probe.counters()["discarded"]
        token = Token()
        alive = weakref.ref(token)
        fut = probe.hold(token, 0.2)  # the body cannot be stopped: it does not wait
        del token
        fut.cancel()
        del fut
        assert await wait_until(lambda: probe.counters()["discarded"] == before + 1)
        gc.collect()
        assert await wait_until(lambda: alive() is None)
    asyncio.run(main())


def test_a_value_for_a_loop_closed_meanwhile_is_handed_back_and_released():
    before = probe.counters()["discarded"]
    token = Token()
    alive = weakref.ref(token)
    loop = asyncio.new_event_loop()

    async def call():
        return probe.hold(token, 0.2)

    fut = loop.run_until_complete(call())
    loop.close()
    del token, fut
    deadline = time.monotonic() + 2
    while probe.counters()["discarded"] == before and time.monotonic() < deadline:
        time.sleep(0.01)
    assert probe.counters()["discarded"] == before + 1
    gc.collect()
    assert alive() is None


def test_errors_of_the_body_reach_the_future():
    async def main():
        with pytest.raises(probe.VeskError) as e:
            await probe.fail("no such room")
        assert type(e.value).__name__ == "PyVeskError" and type(e.value).__module__ == "vesk_voice"
        assert e.value.args == ("failed to join room: no such room",)
        # A fatal error is the panic exception, which no handler for Exception catches.
        with pytest.raises(BaseException) as f:
            try:
                await probe.fatal("broken system time")
            except Exception:
                pytest.fail("a fatal error was caught as Exception")
        assert type(f.value) is probe.PanicException and f.value.args == ("broken system time",)
        with pytest.raises(TypeError, match="value cannot be converted"):
            await probe.bad_convert()
    asyncio.run(main())


def test_many_awaitables_from_several_loops_in_several_threads_all_resolve():
    results = {}

    def run(k):
        async def main():
            futs = [probe.echo(k * 1000 + i, i % 4) for i in range(300)]
            # Every third one is cancelled at once; the others must all arrive.
            for f in futs[::3]:
                f.cancel()
            return await asyncio.wait_for(asyncio.gather(*futs, return_exceptions=True), 60)
        results[k] = asyncio.run(main())

    threads = [threading.Thread(target=run, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(90)
    assert sorted(results) == list(range(8))
    for k, values in results.items():
        for i, v in enumerate(values):
            if i % 3 == 0:
                assert isinstance(v, asyncio.CancelledError)
            else:
                assert v == k * 1000 + i


def test_the_runtime_threads_exist_after_the_first_call():
    async def main():
        await probe.echo(1)
    asyncio.run(main())
    names = [p.read_text().strip() for p in pathlib.Path("/proc/self/task").glob("*/comm")]
    assert names.count("vesk bridge") >= 4


FIRST_WAIT = textwrap.dedent("""
    import asyncio, json, os, sys
    sys.path.insert(0, {probe_dir!r})
    import _vesk_bridge_probe as probe

    def fds():
        return sorted(os.readlink(f"/proc/self/fd/" + fd) for fd in os.listdir("/proc/self/fd")
                      if os.path.exists(f"/proc/self/fd/" + fd))

    async def main():
        await probe.echo(1)  # makes the runtime; this body never waits on a timer
        made = fds()
        await probe.sleep(0.001)  # the first body that waits on a timer of the runtime
        print(json.dumps([made, fds()]))

    asyncio.run(main())
""")


def test_the_runtime_opens_every_descriptor_it_keeps_when_it_is_made():
    """The runtime lives as long as the process: whatever descriptors it keeps are opened when it is made, not
    at the first body that happens to wait on a timer, which on a busy machine can come long after (a process
    that counts its descriptors around some work would see the runtime's as left behind by that work)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    r = subprocess.run([sys.executable, "-c", FIRST_WAIT.format(probe_dir=str(PROBE_DIR))], env=env,
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    made, after_wait = json.loads(r.stdout)
    assert after_wait == made, [fd for fd in after_wait if fd not in made]


CHILD = textwrap.dedent("""
    import asyncio, atexit, sys, threading, time
    sys.path.insert(0, {probe_dir!r})
    import _vesk_bridge_probe as probe

    class Token:
        pass

    def churn():
        async def main():
            while True:
                await asyncio.gather(*[probe.echo(i, 2) for i in range(50)])
        try:
            asyncio.run(main())
        except Exception as e:
            # Once the module's exit hook has run, a daemon thread that is still scheduled gets this
            # refusal for its next call; anything else is a fault.
            if str(e) != "the interpreter is exiting: no new call can be awaited":
                raise

    async def main():
        pending = [asyncio.ensure_future(probe.sleep(30)), asyncio.ensure_future(probe.hold(Token(), 0.3))]
        threading.Thread(target=churn, daemon=True).start()
        await asyncio.sleep(0.2)
        return pending

    asyncio.run(main())
    # Bodies finish while the interpreter shuts down; a slow exit hook keeps it there a while.
    atexit.register(time.sleep, 0.5)
    print("leaving", flush=True)
""")


def test_the_interpreter_exits_cleanly_while_bodies_run():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    for _ in range(5):
        r = subprocess.run([sys.executable, "-c", CHILD.format(probe_dir=str(PROBE_DIR))], env=env,
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr
        assert r.stdout == "leaving\n"
        assert "Fatal Python error" not in r.stderr and "Traceback" not in r.stderr


EXIT_HANDLER = textwrap.dedent("""
    import asyncio, atexit, json, sys, time
    sys.path.insert(0, {tests!r})

    def cleanup():
        # As an application's clean-up at exit: a join and a send on rooms made at start-up.
        import vesk_voice as vv
        out = {{}}
        async def join_late():
            late = pool.join_room(INFO["gateway"], tb.direct_token("x", "exit-late"))
            await asyncio.wait_for(late.joined(), 5)
        for what, call in (("joined", lambda: asyncio.run(join_late())), ("send", lambda: room.send_datagram(b"bye"))):
            start = time.monotonic()
            try:
                call()
                text = "works"
            except vv.VeskError as e:
                text = "VeskError"
            except asyncio.TimeoutError:
                text = "never settled"
            out[what] = [text, time.monotonic() - start]
        print(json.dumps(out), flush=True)

    if sys.argv[2] == "before import":
        atexit.register(cleanup)
    import vesk_voice as vv
    if sys.argv[2] == "after import":
        atexit.register(cleanup)
    from rooms_support import TestbedClient, join
    INFO = json.loads(sys.argv[1])
    tb = TestbedClient(INFO)
    pool = vv.VeskConnectionPool()
    room, _, _ = asyncio.run(join(tb, pool, "exit-early"))
""")


@pytest.mark.parametrize("registered, joined", [("before import", "VeskError"), ("after import", "works")])
def test_an_exit_handler_registered_early_can_join_and_send(testbed, registered, joined):
    """An exit handler registered at start-up, before the module's first awaitable, joins and sends: registered
    after the import, it runs before the module's own exit hook and works; registered before the import, it runs
    after that hook, and the join raises VeskError at once instead of never settling. The process ends within 2 s
    of the handler's end."""
    tests = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    with subprocess.Popen([sys.executable, "-c", EXIT_HANDLER.format(tests=tests), json.dumps(testbed.info),
                           registered], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as p:
        line = p.stdout.readline()
        handler_done = time.monotonic()
        try:
            p.wait(timeout=30)
        finally:
            p.kill()
        exited_after = time.monotonic() - handler_done
        err = p.stderr.read()
    assert p.returncode == 0, err
    out = json.loads(line)
    print(registered, out, f"exited {exited_after:.2f} s after the handler")
    assert out["joined"][0] == joined and out["joined"][1] < 4.0, out
    assert out["send"][0] == "works", out
    assert exited_after < 2.0
