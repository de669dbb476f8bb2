"""On PipeWire, through its PulseAudio service, after the sound checks once more (drive.py's
pipewire_run has the steps): the figures that tell which of the demo's two ways to PipeWire is
better, its native output (the default, which speaks to the PulseAudio service) or SDL's own
pipewire driver.

For each of the two, started as a new demo with its own environment: CPU and wake-ups while it
streams chainsw.wav, beside paplay on the same file, with the recorder running and without it;
the server's processes (pipewire, wireplumber, pipewire-pulse) are counted with each player, as
they work for it. The players take turns, each alone over its stretch, so that the server's share
is each one's own. And click on bPlayStatic to first sound in the recording, against a plain
libpulse client of ours that keeps a long queue and writes its sound over the unplayed part of
it: what any client of the same server can get.

The demo's output is chosen by the environment: neither SOUNDPARTS_OUTPUT nor SDL_AUDIODRIVER
set gives the native output where a server answers; SOUNDPARTS_OUTPUT=sdl with
SDL_AUDIODRIVER=pipewire gives SDL's driver. Each open output shows as a thread of its own name,
which the run checks so that the figures are those of the output meant."""
from __future__ import annotations

import os
import statistics
import time
from dataclasses import dataclass, field

import numpy as np

import analysis as an
import costs
import signal_to_sound

LEAD = 1.0     # seconds of streaming before the measured stretch
WINDOW = 4.0   # seconds measured in each round
ROUNDS = 3
TRIGGERS = 20
SERVER = ("pipewire", "wireplumber", "pipewire-pulse")


@dataclass
class Output:
    label: str
    settings: dict[str, str | None]  # the demo's environment: None removes a variable
    thread: str                      # the name (or its start) of the open output's thread
    costs: dict[bool, list[tuple[dict, dict]]] = field(default_factory=dict)  # recorder: rounds
    delays: list[float] = field(default_factory=list)

    def environment(self) -> dict[str, str]:
        """The variables that choose this output, for Harness.start_demo (which leaves out any
        others of that kind)."""
        return {name: value for name, value in self.settings.items() if value is not None}


NATIVE = Output("native output (default)", {"SOUNDPARTS_OUTPUT": None, "SDL_AUDIODRIVER": None}, "SoundOutput")
SDL = Output("SDL's pipewire driver", {"SOUNDPARTS_OUTPUT": "sdl", "SDL_AUDIODRIVER": "pipewire"}, "SDLAudioP")


def server_pids(run) -> dict[str, int]:
    pids = dict(zip(SERVER, run.args.pipewire_pids))
    for name, pid in pids.items():
        try:
            with open(f"/proc/{pid}/comm") as f:
                comm = f.read().strip()
        except OSError:
            raise RuntimeError(f"the server's process {name} (pid {pid}) has ended")
        if comm != name[:15]:
            raise RuntimeError(f"pid {pid} is {comm!r}, not the server's {name}")
    return pids


def together(cost: dict[str, costs.Cost]) -> tuple[float, float]:
    """CPU (ms per second) and wake-ups per second of a player and the server's processes."""
    return (sum(c.ms_per_s for c in cost.values()), sum(c.wakes_per_s for c in cost.values()))


def describe(cost: dict[str, costs.Cost]) -> str:
    cpu, wakes = together(cost)
    return (f"{cpu:.2f} ms/s, {wakes:.0f} wake-ups/s with the server (player {cost['player'].ms_per_s:.2f} ms/s "
            f"{cost['player'].wakes_per_s:.0f}/s; " + ", ".join(f"{n} {cost[n].ms_per_s:.2f} ms/s {cost[n].wakes_per_s:.0f}/s"
                                                               for n in SERVER) + ")")


def cost_round(run, output: Output, looks) -> tuple[dict, dict]:
    """The demo streams chainsw.wav alone, then paplay plays it alone, each measured over the same
    length of time with the server's processes."""
    chainsw = os.path.join(run.demo_dir, "chainsw.wav")
    servers = server_pids(run)
    t = run.click("bPlayStream")
    time.sleep(max(0.0, t + LEAD - time.monotonic()))
    if not run.output_threads(output.thread):
        raise RuntimeError(f"the demo streams without a thread named {output.thread}*: not through the {output.label}")
    demo = costs.measure_together({"player": run.demo.pid, **servers}, WINDOW, run.alive)
    run.click("bStopStream")
    run.wait_enabled("bPlayStream", looks, "bPlayStream was not enabled again after bStopStream")
    if not run.wait_output_closed(time.monotonic(), output.thread):
        raise RuntimeError("the demo's output did not close within 5 s of bStopStream")
    with costs.Peer(["paplay", chainsw], run.register, run.unregister) as paplay:
        time.sleep(LEAD)

        def alive() -> None:
            run.alive()
            paplay.check_alive()

        played = costs.measure_together({"player": paplay.pid, **servers}, WINDOW, alive)
        alive()
    return demo, played


def cost_rounds(run, output: Output, looks) -> None:
    recording = run.rec is not None
    rounds = []
    for i in range(1, ROUNDS + 1):
        demo, played = cost_round(run, output, looks)
        rounds.append((demo, played))
        run.report.figure(f"PipeWire, {output.label}, {'with' if recording else 'without'} the recorder, round {i}",
                          f"demo streaming {describe(demo)}; paplay {describe(played)}")
    output.costs[recording] = rounds


def client_trigger_to_sound(run) -> list[float]:
    """The plain libpulse client: from a signal to the first sound of jump.wav in the recording."""
    jump, jump_rate = run.wave("jump.wav")
    mono = np.clip(np.round(an.to_rate(jump, jump_rate)), -32768, 32767).astype("<i2")
    sound = os.path.join(run.args.work, "jump-22050-stereo.raw")
    with open(sound, "wb") as f:
        f.write(np.repeat(mono, 2).tobytes())
    spacing = len(jump) / jump_rate + 0.25
    command = [run.args.pulse_client, "--on-signal", sound]
    # The graph's longest cycle is 1024 frames: the signals are spread over one of those.
    return signal_to_sound.delays(run.rec, command, run.register, run.unregister, None,
                                  "minimal libpulse client", TRIGGERS, 1024, spacing, 128.0)


def percentiles(delays: list[float]) -> tuple[float, float]:
    return 1000 * statistics.median(delays), 1000 * statistics.quantiles(delays, n=10)[-1]


def summary(run, client: list[float]) -> None:
    figure = run.report.figure
    ratios = {}
    for output in (NATIVE, SDL):
        for recording in (False, True):
            rounds = output.costs.get(recording)
            if not rounds:
                continue
            demo_cpu = statistics.median(together(d)[0] for d, _ in rounds)
            demo_wakes = statistics.median(together(d)[1] for d, _ in rounds)
            paplay_cpu = statistics.median(together(p)[0] for _, p in rounds)
            paplay_wakes = statistics.median(together(p)[1] for _, p in rounds)
            ratio = statistics.median(together(d)[0] / together(p)[0] for d, p in rounds)
            alone = statistics.median(d["player"].ms_per_s for d, _ in rounds)
            ratios[output.label, recording] = (demo_cpu, ratio)
            figure(f"PipeWire, {output.label}, {'with' if recording else 'without'} the recorder, "
                   f"median of {len(rounds)} paired rounds",
                   f"demo with the server {demo_cpu:.2f} ms/s, {demo_wakes:.0f} wake-ups/s (the demo alone "
                   f"{alone:.2f} ms/s); paplay with the server {paplay_cpu:.2f} ms/s, {paplay_wakes:.0f} wake-ups/s; "
                   f"demo / paplay {ratio:.2f} (target <= 1.5)")
    if len(client) < 2:
        return  # the run ended before the client's signals: nothing to compare the clicks with
    p50_client, p90_client = percentiles(client)
    figure("PipeWire, minimal libpulse client writing over its unplayed queue, signal-to-sound",
           f"p50 {p50_client:.1f} ms, p90 {p90_client:.1f} ms over {len(client)} signals "
           f"(min {1000 * min(client):.1f}, max {1000 * max(client):.1f})")
    for output in (NATIVE, SDL):
        if len(output.delays) < 2:
            continue
        p50, p90 = percentiles(output.delays)
        figure(f"PipeWire, {output.label}, click-to-sound on bPlayStatic",
               f"p50 {p50:.1f} ms, p90 {p90:.1f} ms over {len(output.delays)} clicks "
               f"(min {1000 * min(output.delays):.1f}, max {1000 * max(output.delays):.1f}); "
               f"p50 {p50 - p50_client:+.1f} ms against the libpulse client"
               + (" (target: within 3 ms)" if output is NATIVE else ""))
    if len(NATIVE.delays) < 2 or len(SDL.delays) < 2 or not ratios:
        return
    verdicts = []
    for recording in (False, True):
        if (NATIVE.label, recording) not in ratios or (SDL.label, recording) not in ratios:
            continue
        native_cpu, sdl_cpu = ratios[NATIVE.label, recording][0], ratios[SDL.label, recording][0]
        native_p50, sdl_p50 = percentiles(NATIVE.delays)[0], percentiles(SDL.delays)[0]
        cheaper = NATIVE if native_cpu < sdl_cpu else SDL
        quicker = NATIVE if native_p50 < sdl_p50 else SDL
        verdicts.append(f"{'with' if recording else 'without'} the recorder: CPU with the server "
                        f"{native_cpu:.2f} against {sdl_cpu:.2f} ms/s, click-to-sound p50 {native_p50:.1f} against "
                        f"{sdl_p50:.1f} ms: " + (f"better on both: {cheaper.label}" if cheaper is quicker else
                                                 f"cheaper: {cheaper.label}, sooner: {quicker.label}"))
    # Click-to-sound is measured with the recorder only: it is what measures it.
    figure("PipeWire, native output against SDL's pipewire driver", "; ".join(verdicts))


def keep_stderr(run, name: str) -> None:
    """The next demo writes the same file: this one's is kept beside it."""
    os.replace(run.demo_err.name, os.path.join(run.args.work, f"demo-{name}.stderr"))
