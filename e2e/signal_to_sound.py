"""From a signal to a peer that plays a sound on SIGUSR1 to that sound's first frame in the
recording: the same figure as the demo's click-to-sound, for the minimal clients."""
from __future__ import annotations

import os
import select
import signal
import subprocess
import time

import analysis as an
import costs


def delays(rec, command: list[str], register, unregister, env: dict | None, name: str,
           triggers: int, spread_frames: int, spacing: float, sound: float) -> list[float]:
    """Starts the peer, waits for its "ready" line and for its stream to settle, then signals
    it `triggers` times, `spacing` seconds apart, and returns each delay in seconds. The waits
    between are paced by the server's clock, which also paces the peer's periods: the signals
    are spread evenly over `spread_frames` output frames instead. RuntimeError when the peer
    does not get ready, ends, or is not heard."""
    found = []
    with costs.Peer(command, register, unregister, env, stdout=subprocess.PIPE) as client:
        readable, _, _ = select.select([client.proc.stdout], [], [], 10.0)
        if not readable or client.proc.stdout.readline().strip() != b"ready":
            client.check_alive()
            raise RuntimeError(f"the {name} did not report ready")
        rec.wait_until(time.monotonic() + 1.0)  # its stream settles on the server
        for i in range(triggers):
            time.sleep((i % 10) / 10 * spread_frames / an.RATE)
            t = time.monotonic()
            os.kill(client.pid, signal.SIGUSR1)
            rec.wait_until(t + spacing)
            client.check_alive()
            at = an.first_above(rec.mono(rec.frame_at(t), rec.frame_at(t + spacing)), sound)
            if at is None:
                raise RuntimeError(f"nothing heard from the {name} after signal {i + 1}")
            found.append(at / an.RATE)
    return found
