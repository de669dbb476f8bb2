#!/usr/bin/env python3
"""Checks a run of the console example against what it must have played and printed.

  check_output.py OUTPUT.raw STATIC.wav STREAM.wav LOG.txt

OUTPUT.raw is what SDL's disk driver wrote (the mixer's output, 16-bit stereo at 22050 Hz),
the two wave files are the ones the example played, LOG.txt is its standard output.

The sounds are 16-bit stereo at 22050 Hz, the output format, and play at full volume one after
the other, so the mixer passes their samples through unchanged: the output must be exactly
silence, the static sound's data, silence, the stream's whole data, silence. The printed lines
must be the notifications that follow from the sizes: three positions and the stop entry of the
static sound, one refill per half played of the stream, its stop.
"""
import struct
import sys

BUFFER_TIME_MS = 2000  # the example's streaming buffer


def wave_data(path):
    """Returns (format fields, data bytes) of a PCM wave file."""
    with open(path, "rb") as f:
        raw = f.read()
    if raw[0:4] != b"RIFF" or raw[8:12] != b"WAVE":
        raise SystemExit(f"{path}: not a RIFF/WAVE file")
    pos, fmt, data = 12, None, None
    while pos + 8 <= len(raw):
        chunk, size = raw[pos:pos + 4], struct.unpack_from("<I", raw, pos + 4)[0]
        body = raw[pos + 8:pos + 8 + size]
        if chunk == b"fmt ":
            fmt = struct.unpack_from("<HHIIHH", body)
        elif chunk == b"data":
            data = body
        pos += 8 + size + (size & 1)
    if fmt is None or data is None:
        raise SystemExit(f"{path}: no fmt or data chunk")
    return fmt, data


def expected_lines(static_path, static_fmt, static_data, stream_path, stream_fmt, stream_data):
    static_bytes = len(static_data)
    frame = static_fmt[4]
    lines = [f"Playing {static_path.rsplit('/', 1)[-1]} once (static buffer, {static_bytes} bytes)"]
    for quarter in (1, 2, 3):
        lines.append(f"static: passed byte {static_bytes // 4 * quarter // frame * frame} of {static_bytes}")
    lines.append("static: ended (stop entry)")
    lines.append(f"Streaming {stream_path.rsplit('/', 1)[-1]} (buffer of {BUFFER_TIME_MS} ms, refilled half by half)")
    # The buffer: BufferTime of bytes in halves of whole frames, at most the whole data. After
    # the load the buffer holds its first B bytes; each refill reads a half, and the third refill
    # that comes up short stops the buffer.
    avg, align = stream_fmt[3], stream_fmt[4]
    buffer = avg * BUFFER_TIME_MS // 1000
    buffer -= buffer % (2 * align)
    buffer = min(buffer, len(stream_data))
    half = buffer // 2
    refills = (len(stream_data) - buffer) // half + 3
    for k in range(1, refills + 1):
        lines.append(f"stream: refill {k} ({'first' if k % 2 else 'second'} half)")
    lines.append(f"stream: stopped at its end after {refills} refills")
    lines.append("done")
    return lines


def main():
    if len(sys.argv) != 5:
        raise SystemExit(__doc__)
    output_path, static_path, stream_path, log_path = sys.argv[1:]
    with open(output_path, "rb") as f:
        out = f.read()
    static_fmt, static_data = wave_data(static_path)
    stream_fmt, stream_data = wave_data(stream_path)
    for path, fmt in ((static_path, static_fmt), (stream_path, stream_fmt)):
        if fmt[:4] != (1, 2, 22050, 88200) or fmt[5] != 16:
            raise SystemExit(f"{path}: the check needs 16-bit stereo PCM at 22050 Hz, got {fmt}")

    failures = []
    at_static = out.find(static_data)
    at_stream = out.find(stream_data, at_static + len(static_data)) if at_static >= 0 else -1
    if at_static < 0:
        failures.append("the static sound's data are not in the output")
    elif out.find(static_data, at_static + 1) >= 0:
        failures.append("the static sound played more than once")
    if at_static >= 0 and at_stream < 0:
        failures.append("the stream's whole data are not in the output after the static sound, in order "
                        f"(longest matching start: {matching_prefix(out, stream_data)} of {len(stream_data)} bytes)")
    if at_stream >= 0:
        gaps = {"before the static sound": out[:at_static],
                "between the two sounds": out[at_static + len(static_data):at_stream],
                "after the stream": out[at_stream + len(stream_data):]}
        for where, gap in gaps.items():
            if gap.count(0) != len(gap):
                failures.append(f"something other than silence plays {where} ({len(gap)} bytes)")
        frame = 4
        print(f"output: {len(out)} bytes; static sound at byte {at_static} ({len(static_data)} bytes), "
              f"stream at byte {at_stream} ({len(stream_data)} bytes), "
              f"{(len(out) - at_stream - len(stream_data)) // frame} frames of silence after it")

    with open(log_path, encoding="utf-8", errors="replace") as f:
        printed = [line.rstrip("\n") for line in f]
    wanted = expected_lines(static_path, static_fmt, static_data, stream_path, stream_fmt, stream_data)
    if printed != wanted:
        failures.append("the printed lines differ:\n  expected:\n    " + "\n    ".join(wanted) +
                        "\n  printed:\n    " + "\n    ".join(printed))

    for failure in failures:
        print("FAIL:", failure)
    sys.exit(1 if failures else 0)


def matching_prefix(out, data):
    """How many leading bytes of `data` occur somewhere in `out` (binary search on the length)."""
    low, high = 0, len(data)
    while low < high:
        mid = (low + high + 1) // 2
        if out.find(data[:mid]) >= 0:
            low = mid
        else:
            high = mid - 1
    return low


if __name__ == "__main__":
    main()
