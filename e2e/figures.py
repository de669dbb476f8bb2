"""The figures of what the demo costs (CPU and wake-ups, see costs.py) and how soon it is heard,
beside the plainest players of the same sound through the same server. Figures are shown, never
failed; the few checks here are those that make sure a figure is of what it says. Each is a step
of drive.py's lists; what a later step uses, a step returns."""
from __future__ import annotations

import os
import statistics
import subprocess
import time

import costs
import signal_to_sound
from costs import is_output_thread
from harness import HANG, SOUND, Abort, Created, Harness, Looks

# The plainest libpulse player of the e2e (minimal_pulse_client.c), measured beside the demo.
PLAIN_PULSE = "plain libpulse client (400 ms queue)"


def div(a: float, b: float) -> float:
    return a / b if b > 0 else float("inf")


def idle_cost(run: Harness, created: Created) -> costs.Cost | None:
    """With the device created and nothing played: the output closes (a check: without it
    there is nothing to measure), and the demo then costs (nearly) nothing over 10 s. Hands on
    that cost, None when the output stayed open."""
    r = run.report
    if not r.check("the output closes while nothing plays", run.wait_output_closed(created.at),
                   f"{'no' if not run.output_threads() else 'still an'} audio thread "
                   f"{time.monotonic() - created.at:.1f} s after bCreateSoundObject"):
        return None
    before = costs.thread_stats(run.demo.pid)
    t0 = time.monotonic()
    time.sleep(10.0)
    after = costs.thread_stats(run.demo.pid)
    seconds = time.monotonic() - t0
    idle = costs.between(before, after, seconds)
    busiest = sorted(((ns, name) for name, ns, _ in costs.deltas(before, after).values()), reverse=True)[:3]
    r.figure("demo CPU idle after bCreateSoundObject (output closed)",
             f"{idle.cpu_ns / 1e6 / seconds:.3f} ms per second, {idle.wakes / seconds:.1f} wake-ups per second "
             f"over {seconds:.1f} s, {len(after)} threads"
             + (f", {idle.ended} ended meanwhile" if idle.ended else "")
             + "; busiest " + ", ".join(f"{name} {ns / 1e3:.0f} us" for ns, name in busiest))
    return idle


def paplay_cpu(run: Harness, streaming: costs.Cost) -> None:
    """paplay plays chainsw.wav: its CPU against the demo's while it streamed the same file
    (`streaming`, from checks.streaming), and the demo's meanwhile, nothing playing."""
    path = os.path.join(run.demo_dir, "chainsw.wav")
    t = time.monotonic()
    idle0 = costs.process_cpu_seconds(run.demo.pid)
    proc = subprocess.Popen(["paplay", path])
    run.register(proc.pid)
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = status  # reaped here, not by Popen
    run.unregister(proc.pid)
    seconds = time.monotonic() - t
    if status != 0:
        raise Abort(f"paplay failed with status {status}")
    paplay = (usage.ru_utime + usage.ru_stime) / seconds
    idle = (costs.process_cpu_seconds(run.demo.pid) - idle0) / seconds
    demo = streaming.cpu_ns / 1e9 / streaming.seconds
    r = run.report
    r.figure("demo CPU while streaming", f"{1000 * demo:.1f} ms per second")
    r.figure("paplay CPU playing chainsw.wav", f"{1000 * paplay:.1f} ms per second")
    r.figure("demo CPU meanwhile, nothing playing", f"{1000 * idle:.1f} ms per second")
    r.figure("CPU ratio demo / paplay", f"{div(demo, paplay):.2f}")


def idle_without_recorder(run: Harness) -> None:
    """The demo's cost once its output has closed, with nobody recording the sink."""
    if not run.wait_output_closed(time.monotonic()):
        raise Abort("the demo's output did not close after the side-by-side rounds")
    idle = costs.measure_together({"demo": run.demo.pid}, 3.0, run.alive)["demo"]
    run.report.figure("demo idle (output closed), no recorder", f"{idle.summary()} (target <= 0.10 ms CPU per second)")


def side_by_side(run: Harness, looks: Looks, idle: costs.Cost | None = None, rounds: int = 3) -> None:
    """Rounds of the players, each alone on the sink in turn (the order turned from round to
    round), with the sound server counted beside each. Alone, because a stream with a short
    latency makes the sink render as often for every stream on it: players that played at
    once would share each other's costs, the server's most of all. With the recorder running
    (run.rec), they check that the demo streams through its native output; `idle`, what the
    demo cost idle (from idle_cost), is shown beside them."""
    recording = run.rec is not None
    label = "with the recorder" if recording else "without a recorder"
    order = ["demo", "paplay", "sdl", "pulse"]
    alone = {n: [] for n in order}
    server = {n: [] for n in order}
    both = {n: [] for n in order}
    for i in range(rounds):
        for name in order[i % len(order):] + order[: i % len(order)]:
            player, srv = measure_alone(run, looks, name)
            alone[name].append(player)
            server[name].append(srv)
            both[name].append(costs.Cost(player.seconds, player.cpu_ns + srv.cpu_ns, player.wakes + srv.wakes))
        d, p, c = alone["demo"][-1], alone["paplay"][-1], alone["sdl"][-1]
        run.report.figure(f"side by side {label}, round {i + 1}", "; ".join(
            f"{title} {alone[n][-1].summary()}, with the sound server {both[n][-1].summary()}"
            for title, n in (("demo streaming", "demo"), ("paplay", "paplay"), ("SDL2 client", "sdl"),
                             (PLAIN_PULSE, "pulse")))
            + f"; demo / paplay: CPU {div(d.ms_per_s, p.ms_per_s):.2f}, with the server "
            f"{div(both['demo'][-1].ms_per_s, both['paplay'][-1].ms_per_s):.2f}; demo / SDL2 client: CPU "
            f"{div(d.ms_per_s, c.ms_per_s):.2f}, wake-ups {div(d.wakes_per_s, c.wakes_per_s):.2f}")
        run.report.figure(f"demo threads while streaming {label}, round {i + 1}", d.threads())
    if recording:
        names = sorted({name for d in alone["demo"] for name in d.by_thread if is_output_thread(name)})
        run.report.check("with no output chosen the demo streams through the native output",
                         names == ["SoundOutput"], f"output threads {', '.join(names) or 'none'}")

    def ratio(a: list[costs.Cost], b: list[costs.Cost], wakes: bool = False) -> float:
        return statistics.median(div(x.wakes_per_s, y.wakes_per_s) if wakes else div(x.ms_per_s, y.ms_per_s)
                                 for x, y in zip(a, b))

    audio = [d.only(is_output_thread) for d in alone["demo"]]
    rest_cpu = statistics.median((d.cpu_ns - a.cpu_ns) / 1e6 / d.seconds for d, a in zip(alone["demo"], audio))
    rest_wakes = statistics.median((d.wakes - a.wakes) / d.seconds for d, a in zip(alone["demo"], audio))
    run.report.figure(f"side by side {label} over {costs.SOLO_WINDOW:.0f} s of chainsw.wav each, median of {rounds} rounds",
                      (f"demo idle (output closed) {idle.summary()}; " if idle else "")
                      + "; ".join(f"{title} {cpu:.2f} ms CPU per second, {wakes:.1f} wake-ups per second"
                                   for title, (cpu, wakes) in (
                                       ("demo streaming", costs.median_cost(alone["demo"])),
                                       ("its output thread", costs.median_cost(audio)),
                                       ("the sound server meanwhile", costs.median_cost(server["demo"])),
                                       ("paplay", costs.median_cost(alone["paplay"])),
                                       ("the sound server meanwhile", costs.median_cost(server["paplay"])),
                                       ("SDL2 client", costs.median_cost(alone["sdl"])),
                                       ("the sound server meanwhile", costs.median_cost(server["sdl"])),
                                       (PLAIN_PULSE, costs.median_cost(alone["pulse"])),
                                       ("the sound server meanwhile", costs.median_cost(server["pulse"])))))
    load = ", ".join(f"{x:.1f}" for x in os.getloadavg())
    run.report.figure(f"the machine meanwhile ({label})", f"load average {load} on {os.cpu_count()} CPUs "
                      f"(everything running on it counts, other builds too)")
    run.report.figure(f"demo / paplay while streaming {label}, median of {rounds} rounds",
                      f"CPU {ratio(alone['demo'], alone['paplay']):.2f} (target <= 1.50), wake-ups "
                      f"{ratio(alone['demo'], alone['paplay'], True):.2f}; counting the sound server on "
                      f"each side: CPU {ratio(both['demo'], both['paplay']):.2f} (target <= 1.50), wake-ups "
                      f"{ratio(both['demo'], both['paplay'], True):.2f}")
    # What a queue shorter than a second costs in itself, with nothing else to do.
    run.report.figure(f"{PLAIN_PULSE} / paplay while streaming {label}, median of {rounds} rounds",
                      f"CPU {ratio(alone['pulse'], alone['paplay']):.2f}, wake-ups "
                      f"{ratio(alone['pulse'], alone['paplay'], True):.2f}; counting the sound server on "
                      f"each side: CPU {ratio(both['pulse'], both['paplay']):.2f}; demo / {PLAIN_PULSE}: CPU "
                      f"{ratio(alone['demo'], alone['pulse']):.2f}, counting the sound server on each side "
                      f"{ratio(both['demo'], both['pulse']):.2f}")
    run.report.figure(f"demo / SDL2 client while streaming {label}, median of {rounds} rounds",
                      f"CPU {ratio(alone['demo'], alone['sdl']):.2f} (target <= 1.10), wake-ups "
                      f"{ratio(alone['demo'], alone['sdl'], True):.2f} (target <= 1.05); counting the "
                      f"sound server on each side: CPU {ratio(both['demo'], both['sdl']):.2f}, wake-ups "
                      f"{ratio(both['demo'], both['sdl'], True):.2f}; the demo's output thread alone / "
                      f"SDL2 client: CPU {ratio(audio, alone['sdl']):.2f}, wake-ups "
                      f"{ratio(audio, alone['sdl'], True):.2f}; the demo's other threads (refills, "
                      f"handlers, repaints) {rest_cpu:.2f} ms CPU per second, {rest_wakes:.1f} wake-ups per second")


def measure_alone(run: Harness, looks: Looks, name: str) -> tuple[costs.Cost, costs.Cost]:
    """One player alone on the sink, streaming chainsw.wav: its cost and the sound server's
    over the same stretch. The demo's output is closed before and after."""
    chainsw = os.path.join(run.demo_dir, "chainsw.wav")
    server = run.server_pid()
    seconds = costs.SOLO_WINDOW
    if name == "demo":
        t = run.click("bPlayStream")
        time.sleep(max(0.0, t + costs.LEAD - time.monotonic()))
        cost = costs.measure_together({"demo": run.demo.pid, "server": server}, seconds, run.alive)
        run.alive()
        run.click("bStopStream")
        run.wait_enabled("bPlayStream", looks, "bPlayStream was not enabled again after bStopStream")
        if not run.wait_output_closed(time.monotonic()):
            raise Abort("the demo's output did not close after bStopStream")
        return cost["demo"], cost["server"]
    if name == "paplay":
        command, env = ["paplay", chainsw], None
    elif name == "pulse":
        # It plays silence until signalled: the server mixes and asks for that as for sound.
        silence = os.path.join(run.args.work, "silence.raw")
        with open(silence, "wb") as f:
            f.write(bytes(4))
        command, env = [run.args.pulse_client, "--on-signal", silence], None
    else:
        command = [run.args.sdl_client, chainsw, f"{costs.LEAD + seconds + 1.0:.1f}"]
        env = dict(os.environ, SDL_AUDIODRIVER="pulseaudio")
    with costs.Peer(command, run.register, run.unregister, env) as peer:
        time.sleep(costs.LEAD)

        def alive() -> None:
            run.alive()
            peer.check_alive()

        try:
            cost = costs.measure_together({name: peer.pid, "server": server}, seconds, alive)
            alive()
        except RuntimeError as e:
            raise Abort(str(e))
    return cost[name], cost["server"]


def side_by_side_round(run: Harness, looks: Looks) -> dict[str, costs.Cost]:
    """The demo streams chainsw.wav while the minimal SDL2 client and paplay play it too;
    all three are sampled over the same stretch, nobody touching the window."""
    chainsw = os.path.join(run.demo_dir, "chainsw.wav")
    env = dict(os.environ, SDL_AUDIODRIVER="pulseaudio")
    client = [run.args.sdl_client, chainsw, f"{costs.LEAD + costs.WINDOW + 1.0:.1f}"]
    # A second, identical client shows how far two equal players differ in one round.
    with costs.Peer(client, run.register, run.unregister, env) as sdl, \
         costs.Peer(client, run.register, run.unregister, env) as sdl_b, \
         costs.Peer(["paplay", chainsw], run.register, run.unregister) as paplay:
        t = run.click("bPlayStream")
        time.sleep(max(0.0, t + costs.LEAD - time.monotonic()))

        def alive() -> None:
            run.alive()
            for peer in (sdl, sdl_b, paplay):
                peer.check_alive()

        try:
            cost = costs.measure_together({"demo": run.demo.pid, "sdl": sdl.pid, "sdl_b": sdl_b.pid,
                                           "paplay": paplay.pid}, costs.WINDOW, alive)
            alive()
        except RuntimeError as e:
            raise Abort(str(e))
    run.click("bStopStream")
    run.wait_enabled("bPlayStream", looks, "bPlayStream was not enabled again after bStopStream")
    return cost


def sdl_output_round(run: Harness, looks: Looks) -> None:
    """One round as above with a second start of the demo on the SDL2 output, so that this
    output's figures stay in view beside the native one's."""
    r = run.report
    run.start_with_sound_object(looks, {"SOUNDPARTS_OUTPUT": "sdl", "SDL_AUDIODRIVER": "pulseaudio"})
    try:
        cost = side_by_side_round(run, looks)
        alone, server = measure_alone(run, looks, "demo")
    finally:
        run.screen.close(run.window)
        run.wait_demo_end(HANG)
    code = run.demo.returncode  # killed (negative) when it had not ended
    demo, sdl, paplay = cost["demo"], cost["sdl"], cost["paplay"]
    names = sorted(name for name in demo.by_thread if is_output_thread(name))
    r.check("with SOUNDPARTS_OUTPUT=sdl the demo streams through SDL2's output and ends with exit code 0",
            names != [] and all(n.startswith("SDLAudioP") for n in names) and code == 0,
            f"output threads {', '.join(names) or 'none'}; exit code {code}")
    r.figure("side by side, the demo on the SDL2 output (SDL_AUDIODRIVER=pulseaudio), one round with the recorder",
             f"demo streaming {demo.summary()}; SDL2 client {sdl.summary()}; paplay {paplay.summary()}; "
             f"demo / paplay: CPU {div(demo.ms_per_s, paplay.ms_per_s):.2f}; demo / SDL2 client: CPU "
             f"{div(demo.ms_per_s, sdl.ms_per_s):.2f}, wake-ups {div(demo.wakes_per_s, sdl.wakes_per_s):.2f}")
    r.figure("demo threads on the SDL2 output while streaming", demo.threads())
    both = alone.cpu_ns + server.cpu_ns, alone.wakes + server.wakes
    r.figure("the demo on the SDL2 output alone on the sink, with the recorder",
             f"{alone.summary()}; with the sound server {both[0] / 1e6 / alone.seconds:.2f} ms CPU per "
             f"second, {both[1] / alone.seconds:.1f} wake-ups per second")


def sdl_client_trigger_to_sound(run: Harness, triggers: int = 20) -> None:
    """The same figure as the demo's click-to-sound for the minimal SDL2 client, its output
    kept open at the same period: from a signal to the first sound at the server."""
    if not run.wait_output_closed(time.monotonic()):
        raise Abort("the demo's output did not close after the side-by-side rounds")
    jump, jump_rate = run.wave("jump.wav")
    spacing = len(jump) / jump_rate + 0.25
    env = dict(os.environ, SDL_AUDIODRIVER="pulseaudio")
    command = [run.args.sdl_client, "--on-signal", os.path.join(run.demo_dir, "jump.wav")]
    try:
        delays = signal_to_sound.delays(run.rec, command, run.register, run.unregister, env,
                                        "minimal SDL2 client", triggers, 512, spacing, SOUND)
    except RuntimeError as e:
        raise Abort(str(e))
    run.report.figure("signal-to-sound, minimal SDL2 client kept open at the same period",
                      f"p50 {1000 * statistics.median(delays):.1f} ms, "
                      f"p90 {1000 * statistics.quantiles(delays, n=10)[-1]:.1f} ms over {triggers} signals "
                      f"(min {1000 * min(delays):.1f}, max {1000 * max(delays):.1f})")
