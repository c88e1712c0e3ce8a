#!/usr/bin/env python3
"""Whole-process benchmarks of msgsift, each side by side with the physical limit of its work.

Every benchmark runs the program and a yardstick in turn (A B A B ...) after warm-up runs that
are not counted, and prints the median, minimum and maximum of each one's wall time and of the
pair-by-pair ratio A/B. The yardstick of a conversion or a selection is cp of the same input
file (from the page cache) to a file beside it; that of the start-up is /bin/true. Peak memory
is the operating system's own figure for the finished process (the same one /usr/bin/time -v
prints; the 1 GB runs go through /usr/bin/time -v itself).

Inputs come from gen_inputs (deterministic, seeded) and are kept under the output directory;
they are made again only when missing.

  harness.py --bin BUILD/msgsift --gen BUILD/bench/gen_inputs --out bench/out [--runs N]
             [--big-runs N] [--no-big] [--no-tty] [--json FILE]

The tty benchmark runs its own timing loop inside a tmux session of 80 x 25 (the --inner-tty
form below), so that the program's standard output and input are a real terminal there.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

SEED = 1990
BBS_ID = "BENCH"


# --- Running one process ------------------------------------------------------------------------


def run_once(argv, cwd, stdin=None, stdout=None, pipe_in=None):
    """Runs argv in cwd with fds 0 and 1 taken from the given paths (None: inherited); with
    pipe_in, standard input is a pipe that a thread fills from that file.

    Returns (wall seconds, cpu seconds, peak resident kilobytes, exit status). The peak is only
    good for a child of a small process: a child spawned from here starts its count with this
    interpreter's own pages, so memory figures come from /usr/bin/time -v (time_v)."""
    actions = []
    feeder = None
    if pipe_in is not None:
        read_end, write_end = os.pipe()
        actions.append((os.POSIX_SPAWN_DUP2, read_end, 0))
        actions.append((os.POSIX_SPAWN_CLOSE, write_end))
        with open(pipe_in, "rb") as f:
            data = f.read()

        def feed():
            try:
                view = memoryview(data)
                while view:
                    view = view[os.write(write_end, view):]
            except OSError:
                pass  # the program stopped reading
            finally:
                os.close(write_end)

        feeder = threading.Thread(target=feed)
    elif stdin is not None:
        actions.append((os.POSIX_SPAWN_OPEN, 0, stdin, os.O_RDONLY, 0))
    if stdout is not None:
        actions.append((os.POSIX_SPAWN_OPEN, 1, stdout, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644))
    path = shutil.which(argv[0]) if os.sep not in argv[0] else argv[0]
    here = os.getcwd()
    os.chdir(cwd)
    try:
        start = time.perf_counter()
        pid = os.posix_spawn(path, argv, os.environ, file_actions=actions)
        if feeder is not None:
            os.close(read_end)
            feeder.start()
        _, status, usage = os.wait4(pid, 0)
        wall = time.perf_counter() - start
        if feeder is not None:
            feeder.join()
    finally:
        os.chdir(here)
    code = os.waitstatus_to_exitcode(status)
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss, code


class Figures:
    def __init__(self):
        self.wall = []
        self.cpu = []
        self.peak_kb = []

    def add(self, wall, cpu, peak_kb):
        self.wall.append(wall)
        self.cpu.append(cpu)
        self.peak_kb.append(peak_kb)


def spread(values):
    return statistics.median(values), min(values), max(values)


def paired(name, a, b, runs, warmup, check=None):
    """Runs a and b (dicts of run_once arguments) in turn; returns the result record."""
    fa, fb, ratios = Figures(), Figures(), []
    for i in range(warmup + runs):
        wa, ca, pa, xa = run_once(**a)
        if check is not None:
            check(xa)
        wb, cb, pb, xb = run_once(**b)
        if xb != 0:
            sys.exit(f"{name}: the yardstick {b['argv']} exited with {xb}")
        if i >= warmup:
            fa.add(wa, ca, pa)
            fb.add(wb, cb, pb)
            ratios.append(wa / wb)
    return {
        "name": name,
        "runs": runs,
        "a": {"argv": a["argv"], "wall": fa.wall, "cpu": fa.cpu, "peak_kb": fa.peak_kb},
        "b": {"argv": b["argv"], "wall": fb.wall, "cpu": fb.cpu, "peak_kb": fb.peak_kb},
        "ratio": ratios,
    }


def time_v(argv, cwd, stdin=None, stdout=None, pipe_in=None):
    """Runs argv under /usr/bin/time -v; returns (elapsed seconds, peak resident kilobytes)."""
    with tempfile.NamedTemporaryFile("r", suffix=".time") as report:
        full = ["/usr/bin/time", "-v", "-o", report.name] + argv
        _, _, _, code = run_once(full, cwd, stdin, stdout, pipe_in)
        text = report.read()
    if code != 0:
        sys.exit(f"{argv} exited with {code}:\n{text}")
    peak = elapsed = None
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("Maximum resident set size (kbytes):"):
            peak = int(line.split(":")[1])
        elif line.startswith("Elapsed (wall clock) time"):
            clock = line.split("): ")[1]
            parts = [float(p) for p in clock.split(":")]
            elapsed = sum(p * 60 ** (len(parts) - 1 - i) for i, p in enumerate(parts))
    return elapsed, peak


# --- Inputs -------------------------------------------------------------------------------------


def prepare(gen, out, kind, size):
    """A directory under out holding one generated input; made when missing."""
    directory = os.path.join(out, f"{kind}-{size.lower()}")
    os.makedirs(directory, exist_ok=True)
    stamp = os.path.join(directory, "made")
    if not os.path.exists(stamp):
        if kind == "capture":
            argv = [gen, "capture", size, str(SEED), "cap.txt"]
        else:
            argv = [gen, "packet", size, str(SEED), "messages.dat", "keys.txt"]
        subprocess.run(argv, cwd=directory, check=True, stdout=subprocess.DEVNULL)
        with open(stamp, "w") as f:
            f.write(" ".join(argv) + "\n")
    return directory


def input_name(kind):
    return "cap.txt" if kind == "capture" else "messages.dat"


def program_run(binary, kind, directory):
    if kind == "capture":
        return {"argv": [binary, BBS_ID, "cap.txt"], "cwd": directory,
                "stdin": "/dev/null", "stdout": "/dev/null"}
    return {"argv": [binary, BBS_ID], "cwd": directory,
            "pipe_in": os.path.join(directory, "keys.txt"), "stdout": "/dev/null"}


def cp_run(kind, directory):
    return {"argv": ["cp", input_name(kind), "copy.out"], "cwd": directory,
            "stdin": "/dev/null", "stdout": "/dev/null"}


def must_succeed(name):
    def check(code):
        if code != 0:
            sys.exit(f"{name}: msgsift exited with {code}")
    return check


def check_output(kind, directory):
    """The run made the message file it should: a packet with every message kept is copied
    whole; a capture gives at least the lead block and nothing left in the work file."""
    made = os.path.getsize(os.path.join(directory, f"{BBS_ID}.msg"))
    if kind == "packet":
        given = os.path.getsize(os.path.join(directory, "messages.dat"))
        if made != given:
            sys.exit(f"packet: message file of {made} bytes, packet of {given}")
    else:
        work = [n for n in os.listdir(directory) if n.lower() == "temp.rcs"]
        if made <= 128 or made % 128 != 0 or any(
                os.path.getsize(os.path.join(directory, n)) != 0 for n in work):
            sys.exit(f"capture: message file of {made} bytes, work file {work}")


# --- The tty benchmark --------------------------------------------------------------------------


def inner_tty(args):
    """Inside tmux: the program on this terminal against the same run redirected."""
    binary, directory = args.bin, args.dir
    a = {"argv": [binary, BBS_ID, "cap.txt"], "cwd": directory, "stdin": None, "stdout": None}
    b = {"argv": [binary, BBS_ID, "cap.txt"], "cwd": directory,
         "stdin": "/dev/null", "stdout": "/dev/null"}
    try:
        result = paired("capture 8M on a tty vs redirected", a, b, args.runs, args.warmup,
                        must_succeed("tty"))
        size = os.get_terminal_size(1)
        result["terminal"] = f"{size.columns}x{size.lines}"
    except BaseException as e:  # reported by the outer harness
        result = {"error": repr(e)}
    with open(args.inner_tty + ".part", "w") as f:
        json.dump(result, f)
    os.rename(args.inner_tty + ".part", args.inner_tty)


def tty_benchmark(args, directory):
    socket = f"msgsift-bench-{os.getpid()}"
    result_file = os.path.join(directory, "tty-result.json")
    if os.path.exists(result_file):
        os.remove(result_file)
    conf = os.path.join(directory, "tmux.conf")
    with open(conf, "w") as f:
        f.write("set -g status off\nset -g default-terminal xterm-256color\n")
    inner = [sys.executable, os.path.abspath(__file__), "--inner-tty", result_file,
             "--bin", args.bin, "--dir", directory, "--runs", str(args.runs),
             "--warmup", str(args.warmup)]
    env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8")
    env.pop("TMUX", None)
    subprocess.run(["tmux", "-L", socket, "-f", conf, "new-session", "-d", "-x", "80", "-y", "25",
                    " ".join(f"'{w}'" for w in inner)], check=True, env=env)
    try:
        deadline = time.monotonic() + 600
        while not os.path.exists(result_file):
            if time.monotonic() > deadline:
                sys.exit("tty benchmark: no result after 600 s")
            time.sleep(0.2)
    finally:
        subprocess.run(["tmux", "-L", socket, "kill-server"], stderr=subprocess.DEVNULL)
    with open(result_file) as f:
        result = json.load(f)
    if "error" in result:
        sys.exit(f"tty benchmark failed: {result['error']}")
    return result


# --- Report -------------------------------------------------------------------------------------


def ms(seconds):
    return f"{seconds * 1000:.1f}"


def print_paired(r, a_label, b_label):
    am, alo, ahi = spread(r["a"]["wall"])
    bm, blo, bhi = spread(r["b"]["wall"])
    rm, rlo, rhi = spread(r["ratio"])
    print(f"\n{r['name']}  ({r['runs']} runs each after warm-up, wall ms: median [min-max])")
    print(f"  {a_label:<28} {ms(am):>9} [{ms(alo)}-{ms(ahi)}]"
          f"   cpu {ms(statistics.median(r['a']['cpu']))}")
    print(f"  {b_label:<28} {ms(bm):>9} [{ms(blo)}-{ms(bhi)}]"
          f"   cpu {ms(statistics.median(r['b']['cpu']))}")
    print(f"  ratio A/B pair by pair        {rm:>8.2f}x [{rlo:.2f}-{rhi:.2f}]")


def verdict(ok):
    return "met" if ok else "MISSED"


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--bin", required=True)
    p.add_argument("--gen")
    p.add_argument("--out")
    p.add_argument("--runs", type=int, default=7)
    p.add_argument("--warmup", type=int, default=2)
    p.add_argument("--big-runs", type=int, default=5)
    p.add_argument("--no-big", action="store_true", help="skip the 1 GB runs")
    p.add_argument("--no-tty", action="store_true", help="skip the tmux run")
    p.add_argument("--json", help="write every figure here")
    p.add_argument("--inner-tty", help=argparse.SUPPRESS)
    p.add_argument("--dir", help=argparse.SUPPRESS)
    args = p.parse_args()
    args.bin = os.path.abspath(args.bin)
    if args.inner_tty:
        inner_tty(args)
        return
    if not args.gen or not args.out:
        p.error("--gen and --out are needed")
    if args.runs < 5:
        p.error("at least 5 counted runs")
    gen, out = os.path.abspath(args.gen), os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)
    results, summary = {}, []

    # Capture conversion and packet selection at 64 MB, redirected, against cp.
    for kind, target in (("capture", 4.0), ("packet", 2.0)):
        directory = prepare(gen, out, kind, "64M")
        r = paired(f"{kind} 64M redirected vs cp", program_run(args.bin, kind, directory),
                   cp_run(kind, directory), args.runs, args.warmup, must_succeed(kind))
        check_output(kind, directory)
        r["peak_kb"] = time_v(**program_run(args.bin, kind, directory))[1]
        results[f"{kind}_64m"] = r
        print_paired(r, f"msgsift ({kind})", "cp of the same input")
        print(f"  peak resident (/usr/bin/time -v)  {r['peak_kb'] / 1024:.2f} MB")
        ratio = statistics.median(r["ratio"])
        summary.append((f"{kind} 64 MB, redirected", f"{ratio:.2f}x cp", f"<= {target:g}x cp",
                        verdict(ratio <= target)))

    # Peak memory at 1 GB, against the same figure at 64 MB.
    if not args.no_big:
        for kind in ("capture", "packet"):
            directory = prepare(gen, out, kind, "1G")
            program, cp = program_run(args.bin, kind, directory), cp_run(kind, directory)
            time_v(**program)  # warm-up
            big, cps = [], []
            for _ in range(args.big_runs):
                big.append(time_v(**program))
                cps.append(time_v(**cp))
            check_output(kind, directory)
            peak_small = results[f"{kind}_64m"]["peak_kb"]
            peak_big = max(p for _, p in big)
            r = {"elapsed": [e for e, _ in big], "peak_kb": [p for _, p in big],
                 "cp_elapsed": [e for e, _ in cps], "peak_kb_64m": peak_small}
            results[f"{kind}_1g"] = r
            em, elo, ehi = spread(r["elapsed"])
            cm = statistics.median(r["cp_elapsed"])
            print(f"\n{kind} 1G under /usr/bin/time -v ({args.big_runs} runs after a warm-up)")
            print(f"  elapsed s: median {em:.2f} [{elo:.2f}-{ehi:.2f}]   cp {cm:.2f}"
                  f"   ratio of medians {em / cm:.2f}x")
            print(f"  peak resident: {peak_big / 1024:.2f} MB at 1 GB,"
                  f" {peak_small / 1024:.2f} MB at 64 MB")
            ok = peak_big < 8 * 1024 and abs(peak_big - peak_small) <= 1024
            summary.append((f"{kind} 1 GB peak memory",
                            f"{peak_big / 1024:.2f} MB (64 MB: {peak_small / 1024:.2f} MB)",
                            "< 8 MB, within 1 MB of 64 MB", verdict(ok)))

    # The same 8 MB capture on a real terminal and redirected.
    if not args.no_tty:
        directory = prepare(gen, out, "capture", "8M")
        r = tty_benchmark(args, directory)
        results["tty_8m"] = r
        print_paired(r, f"msgsift on tmux {r.get('terminal')}", "msgsift redirected")
        ratio = statistics.median(r["ratio"])
        summary.append(("capture 8 MB on tmux 80x25", f"{ratio:.2f}x redirected",
                        "<= 1.5x redirected", verdict(ratio <= 1.5)))

    # Start-up: the usage text against /bin/true.
    directory = os.path.join(out, "startup")
    os.makedirs(directory, exist_ok=True)
    r = paired("usage text vs /bin/true",
               {"argv": [args.bin], "cwd": directory, "stdin": "/dev/null", "stdout": "/dev/null"},
               {"argv": ["/bin/true"], "cwd": directory, "stdin": "/dev/null",
                "stdout": "/dev/null"},
               max(args.runs, 21), args.warmup, must_succeed("usage"))
    results["startup"] = r
    print_paired(r, "msgsift (usage text)", "/bin/true")
    extra = statistics.median(r["a"]["wall"]) - statistics.median(r["b"]["wall"])
    summary.append(("start-up (usage text)", f"+{extra * 1000:.2f} ms over /bin/true",
                    "<= +2 ms", verdict(extra <= 0.002)))

    print("\nSummary (medians)")
    width = max(len(s[0]) for s in summary)
    for name, figure, target, ok in summary:
        print(f"  {name:<{width}}  {figure:<36} target {target:<30} {ok}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
