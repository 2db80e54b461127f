"""Voice through a lossy room: speech between two encrypted pools, clean and with 10, 20 and 30 % of the relayed
datagrams dropped (with some duplicated and some reordered), played out by a decoder popped every 20 ms.

Rows per run: the shares of the 20 ms blocks sent that the listener played, concealed and lost (the decoder's
jitter-buffer counters), the datagrams sent / received / duplicated, and the quality of what was played against
the clean run, block by block (normalised cross-correlation and SNR).
"""
import asyncio
import pathlib
import statistics
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "src" / "tests"))

from voice_support import impairment, lossy_speech, quality, voice_run  # noqa: E402

LOSSES = (0.0, 0.10, 0.20, 0.30)


async def lossy_voice(tb, row, seconds=12.0, runs=1):
    """Prints the rows of one clean run and one run at each loss rate (`runs` of each: medians are shown)."""
    samples, rate = lossy_speech(seconds)
    reference = None
    for loss in LOSSES:
        results = []
        for n in range(runs):
            impair = impairment(loss, seed=n + 1) if loss else ""
            try:
                r = await voice_run(tb, samples, rate, impair, f"voice-{int(loss * 100)}-{n}-{time.monotonic_ns()}")
            except asyncio.TimeoutError:
                # A join that did not finish within its bound: reported, and the run is left out.
                row("finding", f"{int(loss * 100)} % loss run {n + 1}: a join took over 20 s", "timeout",
                    f"at {time.strftime('%H:%M:%S')}")
                continue
            if r.statuses and r.blocks == 0:
                row("voice", f"{int(loss * 100)} % loss: no voice", "n/a", f"cipher statuses {r.statuses}")
                break
            results.append(r)
        if not results:
            continue
        if not loss:
            reference = results[0]
        label = f"{int(loss * 100):>2} % loss" if loss else "clean"

        def med(f):
            return statistics.median(f(r) for r in results)
        row("voice", f"{label}: blocks played / concealed / lost",
            f"{med(lambda r: r.share(r.played)):.3f}/{med(lambda r: r.share(r.concealed)):.3f}/"
            f"{med(lambda r: r.share(r.lost)):.3f}",
            f"of {results[0].blocks} blocks sent; silent pops {med(lambda r: r.silent):.0f}, "
            f"too late {med(lambda r: r.jitter['packets_too_late']):.0f}, "
            f"repeated {med(lambda r: r.jitter['packets_repeated']):.0f}")
        row("voice", f"{label}: datagrams sent / received / duplicates",
            f"{med(lambda r: r.blocks):.0f}/{med(lambda r: r.received):.0f}/{med(lambda r: r.duplicates):.0f}",
            f"received share {med(lambda r: r.unique / r.blocks):.3f}, out of order "
            f"{med(lambda r: r.reordered):.0f}; {results[0].impair or 'no impairment'}")
        # The clean runs after the first show the figure's floor: the same speech, heard twice.
        compared = results if loss else results[1:]
        figures = [quality(reference, r) for r in compared] if reference else []
        if figures:
            row("voice", f"{label}: quality vs clean: NCC / SNR",
                f"{statistics.median(f[0] for f in figures):.3f}/{statistics.median(f[1] for f in figures):.1f} dB",
                f"block by block over {len(reference.blocks_audio)} blocks; median of {len(figures)}")


def main():
    """Runs the voice rows alone against a testbed of its own."""
    from rooms_support import LocalTestbed

    def row(section, figure, value, note=""):
        print(f"  {section:<10} {figure:<48} {value:>20}  {note}", flush=True)
    tb = LocalTestbed()
    try:
        asyncio.run(lossy_voice(tb, row, float(sys.argv[1]) if len(sys.argv) > 1 else 12.0,
                                int(sys.argv[2]) if len(sys.argv) > 2 else 1))
    finally:
        tb.close()


if __name__ == "__main__":
    main()
