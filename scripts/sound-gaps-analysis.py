#!/usr/bin/env python3
"""Sound dropout analysis for the Player rig (scripts/sound-gaps).

Pure Python 3 (no numpy needed). Three commands:

  tone OUT.wav SECONDS [--gap AT_S:MS ...] [--jump AT_S ...]
      Writes a 48 kHz stereo s16 WAV: 0.2 x sin, 440 Hz on the left and
      660 Hz on the right (the host's fixture tone on its first two channels).
      --gap silences MS milliseconds from AT_S seconds; --jump flips the sign
      of everything after AT_S (a phase jump of pi, an abrupt discontinuity).
      Used both for the reference stream and for self-tests.

  analyse FILE [FILE ...] [--raw] [--rate R] [--channels C] [--skip S]
          [--min-gap-ms MS] [--silence FRACTION] [--jump-factor K]
          [--amplitude A] [--hertz F] [--json]
      FILE is a WAV, or raw s16le (parec output; --raw, or a .raw name).
      Per file: dropouts (silent stretches >= min-gap-ms where every channel
      carrying the tone is below silence x full scale), total and longest
      silent ms, and jumps (sample-to-sample steps larger than jump-factor x
      the tone's largest step, A * 2*pi*F / R of full scale). The first and
      last --skip seconds are ignored.

  stats PLAYER_STDOUT FROM_LINE TO_LINE
      Sums the Player's per-second `stats` event counters (audio_underruns,
      audio_concealed, audio_trimmed_ms, audio_played_ms) over the lines
      FROM_LINE+1 .. TO_LINE of the Player's standard output.
"""

import argparse
import array
import json
import math
import re
import struct
import sys
import wave

FULL_SCALE = 32768.0


# ---------------------------------------------------------------- tone ----

def write_tone(path, seconds, gaps=(), jumps=(), rate=48000, amplitude=0.2, hertz=(440.0, 660.0)):
    frames = int(round(seconds * rate))
    # 440 and 660 Hz both repeat exactly every 2400 frames at 48 kHz (20 Hz);
    # build one tile and repeat it, so long files cost next to nothing.
    period = rate // math.gcd(rate, math.gcd(int(hertz[0]), int(hertz[1])))
    tile = array.array("h")
    for n in range(period):
        for f in hertz:
            tile.append(int(round(amplitude * 32767.0 * math.sin(2 * math.pi * f * n / rate))))
    whole, rest = divmod(frames, period)
    samples = tile * whole
    samples.extend(tile[: rest * len(hertz)])
    ch = len(hertz)
    for at in jumps:
        start = int(at * rate) * ch
        for i in range(start, len(samples)):
            samples[i] = -samples[i]
    for spec in gaps:
        at, ms = spec
        start = int(at * rate) * ch
        end = min(len(samples), start + int(ms * rate / 1000.0) * ch)
        for i in range(start, end):
            samples[i] = 0
    if sys.byteorder != "little":
        samples.byteswap()
    with wave.open(path, "wb") as w:
        w.setnchannels(ch)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(samples.tobytes())


# ------------------------------------------------------------- analyse ----

def load(path, raw, rate, channels):
    if not raw and not path.endswith(".raw"):
        with wave.open(path, "rb") as w:
            if w.getsampwidth() != 2:
                raise SystemExit(f"{path}: only 16-bit WAV is read")
            rate, channels = w.getframerate(), w.getnchannels()
            data = w.readframes(w.getnframes())
    else:
        with open(path, "rb") as f:
            data = f.read()
    data = data[: len(data) - len(data) % (2 * channels)]
    samples = array.array("h")
    samples.frombytes(data)
    if sys.byteorder != "little":
        samples.byteswap()
    return samples, rate, channels


def analyse(path, raw=False, rate=48000, channels=2, skip=0.5, min_gap_ms=5.0, silence=1e-3,
            jump_factor=4.0, amplitude=0.2, hertz=660.0):
    samples, rate, channels = load(path, raw, rate, channels)
    total_frames = len(samples) // channels
    result = {"file": path, "seconds": total_frames / rate}
    cut = int(skip * rate)
    if total_frames <= 2 * cut + rate // 10:
        result["error"] = "recording too short"
        return result
    samples = samples[cut * channels: (total_frames - cut) * channels]
    frames = len(samples) // channels
    result["analysed_seconds"] = frames / rate

    silent_level = silence * FULL_SCALE
    max_step = amplitude * 2 * math.pi * hertz / rate * FULL_SCALE
    jump_level = jump_factor * max_step
    result["jump_threshold"] = round(jump_level / FULL_SCALE, 5)

    # Channels: a channel that never rises above the silence level carries no
    # tone and takes no part in the silence test (else it would make every
    # frame "silent" where the other channel plays).
    chans = [samples[c::channels] for c in range(channels)]
    info, active = [], []
    for c, ch in enumerate(chans):
        peak = max(max(ch), -min(ch))
        # Zero crossings from the sign bytes: a rough frequency check.
        signs = bytes(1 if v >= 0 else 0 for v in ch)
        crossings = signs.count(b"\x00\x01") + signs.count(b"\x01\x00")
        loud_frames = sum(1 for v in ch if v > silent_level or v < -silent_level)
        info.append({"channel": c, "peak": round(peak / FULL_SCALE, 4),
                     "hz_estimate": round(crossings / 2 / (frames / rate), 1),
                     "loud_pct": round(100.0 * loud_frames / frames, 2)})
        if peak > silent_level:
            active.append(ch)
    result["channels"] = info

    # Silence: frames where every active channel is below the level.
    if not active:
        result.update(dropouts=1, silent_ms=round(1000.0 * frames / rate, 1),
                      longest_ms=round(1000.0 * frames / rate, 1), jumps=0, jumps_off_gaps=0, no_signal=True)
        return result
    lvl = silent_level
    loud = bytes(1 if (v > lvl or v < -lvl) else 0 for v in active[0])
    for ch in active[1:]:
        other = bytes(1 if (v > lvl or v < -lvl) else 0 for v in ch)
        loud = bytes(a | b for a, b in zip(loud, other))
    min_run = max(1, int(round(min_gap_ms * rate / 1000.0)))
    runs = [(m.start(), m.end() - m.start()) for m in re.finditer(b"\x00{%d,}" % min_run, loud)]
    result["dropouts"] = len(runs)
    result["silent_ms"] = round(1000.0 * sum(n for _, n in runs) / rate, 1)
    result["longest_ms"] = round(1000.0 * max((n for _, n in runs), default=0) / rate, 1)
    result["dropout_list"] = [[round(skip + s / rate, 3), round(1000.0 * n / rate, 1)] for s, n in runs[:50]]

    # Jumps: steps beyond the level on any channel; steps within 1 ms of each
    # other are one event.
    hits = set()
    for ch in chans:
        hits.update(i for i, (a, b) in enumerate(zip(ch, ch[1:])) if (b - a > jump_level or a - b > jump_level))
    events, last = [], -10**9
    merge = rate // 1000
    for i in sorted(hits):
        if i - last > merge:
            events.append(i)
        last = i
    result["jumps"] = len(events)
    # Jumps away from any dropout's edges (within 2 ms): discontinuities with
    # no silence, e.g. dropped or repeated samples.
    edges = [e for s, n in runs for e in (s, s + n)]
    near = 2 * merge
    import bisect
    def at_edge(i):
        k = bisect.bisect_left(edges, i - near)
        return k < len(edges) and edges[k] <= i + near
    result["jumps_off_gaps"] = sum(1 for i in events if not at_edge(i))
    result["jump_list"] = [round(skip + i / rate, 4) for i in events[:50]]
    return result


def summary_line(r):
    if "error" in r:
        return f"{r['file']}: {r['error']} ({r.get('seconds', 0):.2f} s)"
    chans = ", ".join(f"ch{c['channel']} peak {c['peak']:.3f} ~{c['hz_estimate']:.0f} Hz" for c in r["channels"])
    extra = " NO SIGNAL" if r.get("no_signal") else ""
    return (f"{r['file']}: {r['analysed_seconds']:.2f} s analysed; dropouts {r['dropouts']}, "
            f"silent {r['silent_ms']:.1f} ms, longest {r['longest_ms']:.1f} ms, jumps {r['jumps']} ({r['jumps_off_gaps']} away from a dropout) "
            f"[{chans}]{extra}")


# --------------------------------------------------------------- stats ----

STAT_FIELDS = ("audio_underruns", "audio_concealed", "audio_trimmed_ms", "audio_played_ms")


def player_stats(path, from_line, to_line):
    sums = {k: 0.0 for k in STAT_FIELDS}
    lines = 0
    queue = []
    with open(path, "r", errors="replace") as f:
        for n, line in enumerate(f, start=1):
            if n <= from_line or n > to_line:
                continue
            if '"event":"stats"' not in line:
                continue
            try:
                e = json.loads(line)
            except ValueError:
                continue
            lines += 1
            for k in STAT_FIELDS:
                sums[k] += float(e.get(k, 0) or 0)
            if "audio_queue_ms" in e:
                queue.append(float(e["audio_queue_ms"]))
    out = {"stats_lines": lines}
    out.update({k: (int(v) if k in ("audio_underruns", "audio_concealed") else round(v, 1)) for k, v in sums.items()})
    if queue:
        out["audio_queue_ms_min"] = min(queue)
        out["audio_queue_ms_max"] = max(queue)
    return out


# ---------------------------------------------------------------- main ----

def main(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="cmd", required=True)
    t = sub.add_parser("tone")
    t.add_argument("out")
    t.add_argument("seconds", type=float)
    t.add_argument("--gap", action="append", default=[], help="AT_S:MS")
    t.add_argument("--jump", action="append", default=[], type=float, help="AT_S")
    a = sub.add_parser("analyse")
    a.add_argument("files", nargs="+")
    a.add_argument("--raw", action="store_true")
    a.add_argument("--rate", type=int, default=48000)
    a.add_argument("--channels", type=int, default=2)
    a.add_argument("--skip", type=float, default=0.5)
    a.add_argument("--min-gap-ms", type=float, default=5.0)
    a.add_argument("--silence", type=float, default=1e-3)
    a.add_argument("--jump-factor", type=float, default=4.0)
    a.add_argument("--amplitude", type=float, default=0.2)
    a.add_argument("--hertz", type=float, default=660.0)
    a.add_argument("--json", action="store_true", help="also one JSON line per file")
    s = sub.add_parser("stats")
    s.add_argument("file")
    s.add_argument("from_line", type=int)
    s.add_argument("to_line", type=int)
    args = p.parse_args(argv)

    if args.cmd == "tone":
        gaps = []
        for g in args.gap:
            at, ms = g.split(":")
            gaps.append((float(at), float(ms)))
        write_tone(args.out, args.seconds, gaps, args.jump)
    elif args.cmd == "analyse":
        for f in args.files:
            r = analyse(f, args.raw, args.rate, args.channels, args.skip, args.min_gap_ms, args.silence,
                        args.jump_factor, args.amplitude, args.hertz)
            print(summary_line(r))
            if args.json:
                print(json.dumps(r))
    elif args.cmd == "stats":
        print(json.dumps(player_stats(args.file, args.from_line, args.to_line)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
