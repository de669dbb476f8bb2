"""What a process costs while it plays: CPU time and wake-ups, from the kernel's exact
accounting (/proc/PID/task/*/schedstat: the time each thread ran, in ns, and how often it was
scheduled in). A wake-up is one time a thread was scheduled; a process's figure sums its threads.

The demo is measured beside two peers on the same file through the same server: a minimal SDL2
client of ours at the demo's period, and paplay; with each alone on the sink, also beside the
plainest libpulse client of ours (minimal_pulse_client.c, a 400 ms queue of silence). In a round they play either at the same time,
sampled over the same stretch, so that the machine's load (other builds on it) weighs on all of
them alike; or one after the other, each alone on the sink with the server counted beside it,
since a player that asks for a short latency makes the sink (and so the server and every other
stream on it) work at that pace."""
from __future__ import annotations

import os
import statistics
import subprocess
import time
from dataclasses import dataclass, field

LEAD = 1.0     # seconds after the start of playing before the measured stretch begins
WINDOW = 5.0   # seconds measured
SOLO_WINDOW = 3.0  # seconds measured of each player alone in a round
# The threads that feed the sound server, by the start of their names: the native output's and
# SDL2's playback thread. One runs while the demo's output is open.
OUTPUT_THREADS = ("SoundOutput", "SDLAudioP")


def thread_stats(pid: int) -> dict[int, tuple[str, int, int]]:
    """Each thread of a process: its name, its CPU time in ns and how often it was scheduled in."""
    stats = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                run_ns, _, slices = (int(x) for x in f.read().split())
        except OSError:
            continue  # ended meanwhile
        stats[int(tid)] = (name, run_ns, slices)
    return stats


def process_cpu_seconds(pid: int) -> float:
    """The CPU time the process has had so far (user and system, at the clock tick's grain)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def is_output_thread(name: str, kinds: str | tuple[str, ...] = OUTPUT_THREADS) -> bool:
    """Whether a thread of this name feeds the sound server (of `kinds`: names or their starts)."""
    return name.startswith(kinds)


def output_threads(pid: int, kinds: str | tuple[str, ...] = OUTPUT_THREADS) -> list[str]:
    """The names of the process's output threads (of `kinds`)."""
    return [name for name, _, _ in thread_stats(pid).values() if is_output_thread(name, kinds)]


def deltas(before: dict, after: dict) -> dict[int, tuple[str, int, int]]:
    """Each thread alive at the second sample: its name, and its CPU ns and wake-ups since the
    first (a thread started meanwhile counts from its start). A thread that ended meanwhile is
    missed."""
    found = {}
    for tid, (name, run_ns, slices) in after.items():
        _, run0, slices0 = before.get(tid, ("", 0, 0))
        found[tid] = (name, run_ns - run0, slices - slices0)
    return found


@dataclass
class Cost:
    seconds: float
    cpu_ns: int
    wakes: int
    ended: int = 0  # threads that ended within the stretch (their share is missed)
    by_thread: dict[str, tuple[int, int, int]] = field(default_factory=dict)  # name: count, ns, wakes

    @property
    def ms_per_s(self) -> float:
        return self.cpu_ns / 1e6 / self.seconds

    @property
    def wakes_per_s(self) -> float:
        return self.wakes / self.seconds

    def summary(self) -> str:
        return (f"{self.ms_per_s:.2f} ms CPU per second, {self.wakes_per_s:.1f} wake-ups per second"
                + (f" ({self.ended} threads ended meanwhile)" if self.ended else ""))

    def only(self, keep) -> "Cost":
        """The share of the threads whose names `keep` accepts."""
        part = Cost(self.seconds, 0, 0)
        for name, (n, ns, wakes) in self.by_thread.items():
            if keep(name):
                part.cpu_ns += ns
                part.wakes += wakes
                part.by_thread[name] = (n, ns, wakes)
        return part

    def threads(self) -> str:
        """The threads by name, costliest first (several of one name are summed: "name xN")."""
        rows = sorted(self.by_thread.items(), key=lambda kv: (-kv[1][1], -kv[1][2], kv[0]))
        return ", ".join(f"{name}{f' x{n}' if n > 1 else ''} {ns / 1e6 / self.seconds:.2f} ms/s "
                         f"{w / self.seconds:.1f}/s" for name, (n, ns, w) in rows)


def between(before: dict, after: dict, seconds: float) -> Cost:
    """The cost from one sample to the next. A thread started meanwhile counts from its start."""
    cost = Cost(seconds, 0, 0, ended=len(before.keys() - after.keys()))
    for name, ns, wakes in deltas(before, after).values():
        cost.cpu_ns += ns
        cost.wakes += wakes
        n, ns0, w0 = cost.by_thread.get(name, (0, 0, 0))
        cost.by_thread[name] = (n + 1, ns0 + ns, w0 + wakes)
    return cost


def measure_together(pids: dict[str, int], seconds: float, alive=lambda: None) -> dict[str, Cost]:
    """Samples several processes at once, now and `seconds` later (calling `alive` every 0.1 s)."""
    before = {label: thread_stats(pid) for label, pid in pids.items()}
    t0 = time.monotonic()
    while time.monotonic() < t0 + seconds:
        alive()
        time.sleep(min(0.1, max(0.0, t0 + seconds - time.monotonic())))
    after = {label: thread_stats(pid) for label, pid in pids.items()}
    spent = time.monotonic() - t0
    return {label: between(before[label], after[label], spent) for label in pids}


class Peer:
    """A player started for a measurement and ended (SIGTERM, then SIGKILL) and reaped after it;
    `register` and `unregister` hand its process id to run.sh's clean-up meanwhile."""

    def __init__(self, command: list[str], register, unregister, env=None, stdout=subprocess.DEVNULL):
        self.name = os.path.basename(command[0])
        self.proc = subprocess.Popen(command, env=env, stdout=stdout, stderr=subprocess.PIPE)
        self.pid = self.proc.pid
        self._unregister = unregister
        register(self.pid)

    def check_alive(self) -> None:
        """Raises RuntimeError, with what the player said, when it has ended."""
        if self.proc.poll() is not None:
            said = self.proc.stderr.read().decode(errors="replace").strip()
            raise RuntimeError(f"{self.name} ended early with status {self.proc.returncode}: {said or 'no message'}")

    def __enter__(self) -> "Peer":
        return self

    def __exit__(self, *_) -> None:
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stderr.close()
        if self.proc.stdout is not None:
            self.proc.stdout.close()
        self._unregister(self.pid)


def median_cost(costs: list[Cost]) -> tuple[float, float]:
    """Median CPU (ms per second) and median wake-ups per second of several rounds."""
    return statistics.median(c.ms_per_s for c in costs), statistics.median(c.wakes_per_s for c in costs)
