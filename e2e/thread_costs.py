#!/usr/bin/python3
"""What each of the demo's threads costs while it streams chainsw.wav, beside paplay playing the
same file in the same stretch and then alone, from the kernel's exact accounting (CPU ms per
second / wake-ups per second), on a private Xvfb and a private PulseAudio with the e2e's null
sink. A tool for looking into the costs, not a check: run it on an otherwise idle machine.

  e2e/thread_costs.py BUILD_DIR [--rounds N] [--window S] [--rec] [--loop] [--perf FILE] [--strace FILE]

Threads are shown by name; "main" is the main thread, and an unnamed one carries the program's
name (the notification worker is "dsdemo"). --rec records the sink's monitor at 5 ms meanwhile,
as the e2e does; --loop also measures the loop scenario; --perf records the demo with perf
during the first stream (perf report --sort pid tells its threads apart; the main thread's id
is the process id); --strace writes the demo's system calls during the first stream to FILE
(strace -f -tt, each line starting with the thread's id; needs strace), to see what wakes which thread.
"""
from __future__ import annotations

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from costs import between, is_output_thread, output_threads, thread_stats  # noqa: E402
from layout import read_layout  # noqa: E402
from xwin import Screen, click  # noqa: E402


def sample(pid: int) -> dict:
    """The process's threads by id: name ("main" for the main thread), CPU ns, wake-ups."""
    return {tid: ("main" if tid == pid else name, ns, n) for tid, (name, ns, n) in thread_stats(pid).items()}


def per_name(before: dict, after: dict, seconds: float) -> dict[str, tuple[float, float]]:
    """CPU ms per second and wake-ups per second of the threads of each name."""
    by = between(before, after, seconds).by_thread
    return {k: (ns / 1e6 / seconds, n / seconds) for k, (_, ns, n) in by.items()}


def total(costs: dict, keep=lambda name: True) -> tuple[float, float]:
    return (sum(c for k, (c, _) in costs.items() if keep(k)), sum(w for k, (_, w) in costs.items() if keep(k)))


def line(label: str, values: list[tuple[float, float]]) -> str:
    return (f"  {label:18s}" + "  ".join(f"{c:6.3f}/{w:5.1f}" for c, w in values)
            + f"   median {statistics.median(c for c, _ in values):.3f}/{statistics.median(w for _, w in values):.1f}")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--window", type=float, default=5.0, help="seconds measured in each round")
    ap.add_argument("--lead", type=float, default=1.5, help="seconds after the click before measuring")
    ap.add_argument("--rec", action="store_true")
    ap.add_argument("--loop", action="store_true")
    ap.add_argument("--perf", default=None)
    ap.add_argument("--strace", default=None)
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    demo, chainsw = os.path.join(build, "demo", "dsdemo"), os.path.join(build, "demo", "chainsw.wav")
    work = tempfile.mkdtemp(prefix="thread-costs.")
    procs: list[subprocess.Popen] = []
    for k in ("DISPLAY", "WAYLAND_DISPLAY", "SDL_AUDIODRIVER", "SOUNDPARTS_OUTPUT"):
        os.environ.pop(k, None)
    os.environ.update(HOME=work, XDG_RUNTIME_DIR=work, DBUS_SESSION_BUS_ADDRESS=f"unix:path={work}/no-bus",
                      PULSE_SERVER=f"unix:{work}/pulse.sock", PULSE_CLIENTCONFIG=f"{work}/client.conf")
    with open(f"{work}/client.conf", "w") as f:
        f.write("autospawn = no\n")
    try:
        r, w = os.pipe()
        procs.append(subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                                      pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        os.close(w)
        display = b""
        while not display.endswith(b"\n"):
            display += os.read(r, 16)
        os.environ["DISPLAY"] = ":" + display.decode().strip()
        procs.append(subprocess.Popen(["bash", os.path.join(HERE, "sound_server.sh")],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        for _ in range(100):
            if subprocess.run(["pactl", "info"], capture_output=True).returncode == 0:
                break
            time.sleep(0.1)
        subprocess.run(["pactl", "set-default-sink", "e2e"], check=True)
        # A fresh server keeps its first stream waiting for a while; a silent one takes that.
        subprocess.run(["paplay", "--raw", "--format=s16le", "--rate=22050", "--channels=2"], input=bytes(8820), check=True)
        if a.rec:
            procs.append(subprocess.Popen(["parec", "--raw", "--format=s16le", "--rate=22050", "--channels=2",
                                           "--device=e2e.monitor", "--latency-msec=5"], stdout=subprocess.DEVNULL))
        _, layout = read_layout(os.path.join(os.path.dirname(HERE), "demo", "dsdemoform.ui"))
        d = subprocess.Popen([demo], cwd="/", stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        procs.append(d)
        screen, window = Screen(), None
        for _ in range(200):
            window = screen.find_window("DirectSound-Demo", d.pid)
            if window:
                break
            time.sleep(0.05)
        origin = screen.origin(window)
        time.sleep(1.0)

        def press(name: str) -> None:
            click(*layout[name].moved(*origin).center())

        def output_closed() -> None:
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and output_threads(d.pid):
                time.sleep(0.1)

        def measure(pid: int) -> dict:
            before, t0 = sample(pid), time.monotonic()
            time.sleep(a.window)
            return per_name(before, sample(pid), time.monotonic() - t0)

        press("bCreateSoundObject")
        time.sleep(2.0)
        output_closed()
        if a.loop:
            press("bPlayLooping")
            time.sleep(a.lead)
            loop = measure(d.pid)
            print("loop scenario: " + ", ".join(f"{k} {c:.3f}/{w:.1f}" for k, (c, w) in sorted(loop.items())))
            press("bStopLooping")
            output_closed()
        rounds, beside, alone = [], [], []
        for rnd in range(a.rounds):
            peer = subprocess.Popen(["paplay", chainsw])
            press("bPlayStream")
            perf = None
            if rnd == 0 and a.perf:
                perf = subprocess.Popen(["perf", "record", "-e", "cpu-clock", "-F", "20000", "--call-graph", "dwarf,16384",
                                         "-p", str(d.pid), "-o", a.perf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if rnd == 0 and a.strace:
                # Stopped like perf, with SIGINT, at the end of the round's window.
                perf = subprocess.Popen(["strace", "-f", "-tt", "-p", str(d.pid), "-o", a.strace],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(a.lead)
            before_demo, before_peer, t0 = sample(d.pid), sample(peer.pid), time.monotonic()
            time.sleep(a.window)
            after_demo, after_peer, seconds = sample(d.pid), sample(peer.pid), time.monotonic() - t0
            if perf:
                perf.send_signal(signal.SIGINT)
                perf.wait()
            rounds.append(per_name(before_demo, after_demo, seconds))
            beside.append(total(per_name(before_peer, after_peer, seconds)))
            press("bStopStream")
            peer.terminate()
            peer.wait()
            time.sleep(0.5)
            output_closed()
        for _ in range(a.rounds):
            with subprocess.Popen(["paplay", chainsw]) as peer:
                time.sleep(a.lead)
                alone.append(total(measure(peer.pid)))
                peer.terminate()
        print(f"streaming chainsw.wav, {a.rounds} rounds of {a.window:.0f} s, recorder {'on' if a.rec else 'off'}:"
              " CPU ms/s / wake-ups/s per round")
        for name in sorted({k for costs in rounds for k in costs}):
            print(line(name, [costs.get(name, (0.0, 0.0)) for costs in rounds]))
        print(line("demo", [total(costs) for costs in rounds]))
        print(line("demo but output", [total(costs, lambda k: not is_output_thread(k)) for costs in rounds]))
        print(line("paplay beside it", beside))
        print(line("paplay alone", alone))
        return 0
    finally:
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
