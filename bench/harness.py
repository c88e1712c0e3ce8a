#!/usr/bin/env python3
"""Whole-process benchmarks of msgsift, each side by side with the physical limit of its work,
and a summary of every target beside its figure and whether it is met.

Every benchmark runs the program and a yardstick in turn (A B A B ...) after warm-up runs that
are not counted, and prints the median, minimum and maximum of each one's wall time and of the
pair-by-pair ratio A/B, with the machine's load average (1 minute) before and after the pairs. A
conversion or a selection has two yardsticks, each paired with the program in a run of its own:
the floor (bench/floor.cpp: the input read once in the windows msgsift reads, the output file
emptied as msgsift empties its message file, and as many bytes written to it and to standard
output, a whole window at a time, as msgsift wrote in a counted run just before), and cp of the
same input file (from the page cache) to a file beside it. The 64 MB and 1 GB runs are made twice:
in the output directory (on whatever file system holds it, the disk as a rule) and in a directory
of their own on a tmpfs (--tmpfs, /dev/shm by default), the inputs copied there first and the
directory removed when done. The yardstick of the start-up is /bin/true; a 3 KB capture is paired
with the floor as well. Peak memory is the operating system's own figure for the finished
process, as /usr/bin/time -v prints it, the median of three more runs under it, at 1 MB, 64 MB
and 1 GB.

Instructions per input byte come from valgrind's callgrind (the count is the same on every run,
unlike times on a shared machine): one run of each mode on the 1 MB, 16 MB and 64 MB inputs. The
binary is copied first to one path under the output directory (bin/msgsift), so that two builds
measured here are counted from the same path: the bytes of the path change the loader's count.

Inputs come from gen_inputs (deterministic, seeded) and are kept under the output directory;
they are made again only when missing.

  harness.py --bin BUILD/msgsift --gen BUILD/bench/gen_inputs --floor BUILD/bench/floor
             --out bench/out [--runs N] [--big-runs N] [--small-runs N] [--no-big] [--no-tty]
             [--no-callgrind] [--tmpfs DIR | --no-tmpfs] [--fuzz-bin DIR] [--fuzz-seconds N]
             [--json FILE]

Packet archives: the 64 MB packet zipped (deflated and stored) is checked and browsed; the
deflated one against unzip -p of its member alone, the stored one against the run on the unpacked
packet (and unzip -p, for information), with its peak memory and the space it used in its
temporary directory; a zip64 member of 4 GiB + 1 zero bytes is checked and its first message
shown; an archive of 100,000 members is opened against unzip -tq.

The tty benchmark runs its own timing loop inside a tmux session of 80 x 25 (the --inner-tty
form below), so that the program's standard output and input are a real terminal there.

The fuzzer benchmark runs the whole-run capture and packet fuzz targets of a coverage-only
build (--fuzz-bin, the fuzz directory of build-fuzz-cov) side by side for --fuzz-seconds, each
from its seed corpora into an empty corpus of its own, with the options scripts/fuzz.sh gives
them, and takes libFuzzer's own count of executions per second.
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


def run_once(argv, cwd, stdin=None, stdout=None, pipe_in=None, stderr=None, env=None):
    """Runs argv in cwd with fds 0, 1 and 2 taken from the given paths (None: inherited); with
    pipe_in, standard input is a pipe that a thread fills from that file; env is the
    environment (None: this one).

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
    if stderr is not None:
        actions.append((os.POSIX_SPAWN_OPEN, 2, stderr, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644))
    path = shutil.which(argv[0]) if os.sep not in argv[0] else argv[0]
    here = os.getcwd()
    os.chdir(cwd)
    try:
        start = time.perf_counter()
        pid = os.posix_spawn(path, argv, os.environ if env is None else env,
                             file_actions=actions)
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
    load_before = os.getloadavg()[0]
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
        "difference": [x - y for x, y in zip(fa.wall, fb.wall)],
        "load": [load_before, os.getloadavg()[0]],
    }


def time_v(argv, cwd, stdin=None, stdout=None, pipe_in=None, stderr=None):
    """Runs argv under /usr/bin/time -v; returns (elapsed seconds, peak resident kilobytes)."""
    with tempfile.NamedTemporaryFile("r", suffix=".time") as report:
        full = ["/usr/bin/time", "-v", "-o", report.name] + argv
        _, _, _, code = run_once(full, cwd, stdin, stdout, pipe_in, stderr)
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
    """A redirected run: the screen's bytes and the closing summary on standard error are both
    sent to /dev/null."""
    if kind == "capture":
        return {"argv": [binary, BBS_ID, "cap.txt"], "cwd": directory,
                "stdin": "/dev/null", "stdout": "/dev/null", "stderr": "/dev/null"}
    return {"argv": [binary, BBS_ID], "cwd": directory,
            "pipe_in": os.path.join(directory, "keys.txt"), "stdout": "/dev/null",
            "stderr": "/dev/null"}


def floor_run(floor, kind, directory, output_bytes, screen_bytes):
    return {"argv": [floor, input_name(kind), "floor.out", str(output_bytes), str(screen_bytes)],
            "cwd": directory, "stdin": "/dev/null", "stdout": "/dev/null"}


def written_bytes(binary, kind, directory):
    """One run of the program with its standard output counted through a pipe; returns the
    bytes of the message file and of standard output, for the floor to write as many."""
    run = program_run(binary, kind, directory)
    stdin = open(run["stdin"], "rb") if "stdin" in run else None
    keys = open(run["pipe_in"], "rb") if "pipe_in" in run else None
    with open(os.devnull, "wb") as devnull:
        process = subprocess.Popen(run["argv"], cwd=directory, stdin=stdin or keys,
                                   stdout=subprocess.PIPE, stderr=devnull)
        screen = 0
        while True:
            piece = process.stdout.read(1 << 20)
            if not piece:
                break
            screen += len(piece)
        code = process.wait()
    for f in (stdin, keys):
        if f is not None:
            f.close()
    if code != 0:
        sys.exit(f"{kind}: msgsift exited with {code} in the counted run")
    return os.path.getsize(os.path.join(directory, f"{BBS_ID}.msg")), screen


def counted_binary(binary, out):
    """The binary copied to bin/msgsift under the output directory, where every build measured
    here is counted from: the bytes of a program's path change the loader's instructions."""
    directory = os.path.join(out, "bin")
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, "msgsift")
    shutil.copy2(binary, path + ".part")
    os.replace(path + ".part", path)
    return path


# The environment of a counted run: the start's count grows with the environment's size (an
# empty one counts some 100,000 instructions fewer), so counts are made in one environment of
# their own, the same from any shell: the search path and the locale's variables alone.
COUNT_ENV_NAMES = ("PATH", "LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE", "LC_MESSAGES")


def instructions(binary, kind, directory):
    """callgrind's count of the instructions of one redirected run."""
    with tempfile.NamedTemporaryFile("r", suffix=".log") as log:
        run = program_run(binary, kind, directory)
        stdin = run.get("stdin", run.get("pipe_in"))
        argv = ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null",
                f"--log-file={log.name}"] + run["argv"]
        env = {name: os.environ[name] for name in COUNT_ENV_NAMES if name in os.environ}
        _, _, _, code = run_once(argv, directory, stdin=stdin, stdout="/dev/null",
                                 stderr="/dev/null", env=env)
        text = log.read()
    if code != 0:
        sys.exit(f"{kind}: msgsift under callgrind exited with {code}:\n{text}")
    for line in text.splitlines():
        if "Collected :" in line:
            return int(line.split(":")[-1].strip())
    sys.exit(f"{kind}: no instruction count in callgrind's log:\n{text}")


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


# --- Packet archives ------------------------------------------------------------------------------

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ZERO_PACKET = os.path.join(SOURCE_DIR, "tests", "fixtures", "zero_packet.py")


def prepare_archives(gen, out):
    """The 64 MB packet zipped as BENCH.QWK, deflated and stored, each in a directory of its own
    with the keys that keep every message; made when missing."""
    source = prepare(gen, out, "packet", "64M")
    dirs = {}
    for method in ("deflated", "stored"):
        directory = os.path.join(out, f"archive-64m-{method}")
        os.makedirs(directory, exist_ok=True)
        archive = os.path.join(directory, f"{BBS_ID}.QWK")
        # The archive is zipped aside and then copied whole: zipfile writes in small pieces, and
        # on this kernel a file written so reads back from the page cache several milliseconds
        # slower (in system time) than one written in large pieces, as gen_inputs writes the
        # unpacked packet that the stored run is measured against. Copied, both start alike.
        whole = archive + ".whole"
        if not os.path.exists(archive) or not os.path.exists(whole):
            import zipfile
            kind = zipfile.ZIP_DEFLATED if method == "deflated" else zipfile.ZIP_STORED
            with zipfile.ZipFile(archive + ".part", "w", kind) as z:
                z.write(os.path.join(source, "messages.dat"), "MESSAGES.DAT")
            shutil.copyfile(archive + ".part", archive + ".copy")
            os.remove(archive + ".part")
            os.rename(archive + ".copy", archive)
            open(whole, "w").close()
            shutil.copy(os.path.join(source, "keys.txt"), os.path.join(directory, "keys.txt"))
        dirs[method] = directory
    return source, dirs


def archive_run(binary, directory):
    return {"argv": [binary, f"{BBS_ID}.QWK"], "cwd": directory,
            "pipe_in": os.path.join(directory, "keys.txt"), "stdout": "/dev/null",
            "stderr": "/dev/null"}


def unzip_run(directory):
    return {"argv": ["unzip", "-p", f"{BBS_ID}.QWK", "MESSAGES.DAT"], "cwd": directory,
            "stdin": "/dev/null", "stdout": "/dev/null"}


# Run inside a mount namespace of its own: a fresh tmpfs as TMPDIR, the program run with it, its
# free space sampled every 2 ms until the program ends; prints the most it fell, in bytes.
SAMPLER = r"""
import os, subprocess, sys, time
tmp, cwd, stdin, argv = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8g", "tmpfs", tmp], check=True)
def free():
    v = os.statvfs(tmp)
    return v.f_bavail * v.f_frsize
before = lowest = free()
with open(stdin, "rb") as keys, open(os.devnull, "wb") as null:
    p = subprocess.Popen(argv, cwd=cwd, stdin=keys, stdout=null, stderr=null,
                         env=dict(os.environ, TMPDIR=tmp))
    while p.poll() is None:
        lowest = min(lowest, free())
        time.sleep(0.002)
print(max(0, before - lowest))
"""


def temporary_space_used(run):
    """What the program wrote to its temporary directory, in bytes: the most that the free space
    of a tmpfs of its own, as TMPDIR, fell during one run; None when no mount namespace can be
    made here."""
    tmp = tempfile.mkdtemp(prefix="msgsift-bench-tmp-")
    try:
        namespace = ["unshare", "-m"] if os.geteuid() == 0 else ["unshare", "-Urm"]
        stdin = run.get("pipe_in") or run.get("stdin") or os.devnull
        done = subprocess.run(namespace + [sys.executable, "-c", SAMPLER, tmp, run["cwd"], stdin] +
                              run["argv"], capture_output=True, text=True)
        if done.returncode != 0:
            return None
        return int(done.stdout.strip())
    except (OSError, ValueError):
        return None
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def archive_benchmarks(args, out, results, summary):
    """The 64 MB packet as an archive, deflated and stored: the deflated run against unzip -p of
    the same member alone, the stored run against the run on the unpacked packet (and unzip -p,
    for information); the peak memory of each and the temporary space it used. Then a zip64
    member of 4 GiB + 1 byte of zeros (checked whole, the run ending at its first key wait), and
    the opening of an archive of 100,000 members."""
    source, dirs = prepare_archives(args.gen, out)
    given = os.path.getsize(os.path.join(source, "messages.dat"))
    for method, directory in dirs.items():
        def check_archive(code, directory=directory, method=method):
            if code != 0:
                sys.exit(f"archive {method}: msgsift exited with {code}")
        pairings = [("unzip", unzip_run(directory), "unzip -p of the member", "unzip -p")]
        if method == "stored":
            pairings.insert(0, ("unpacked", program_run(args.bin, "packet", source),
                                "msgsift on the unpacked packet", "the unpacked run"))
        figures = []
        for key, yardstick, label, short in pairings:
            r = paired(f"packet archive 64M {method}, check and browse, vs {label}",
                       archive_run(args.bin, directory), yardstick, args.runs, args.warmup,
                       check_archive)
            made = os.path.getsize(os.path.join(directory, f"{BBS_ID}.msg"))
            if made != given:
                sys.exit(f"archive {method}: message file of {made} bytes, packet of {given}")
            results[f"archive_64m_{method}_vs_{key}"] = r
            print_paired(r, f"msgsift ({method} BENCH.QWK)", label)
            figures.append((key, short, statistics.median(r["ratio"])))
        peak_kb = time_v(**archive_run(args.bin, directory))[1]
        extra = temporary_space_used(archive_run(args.bin, directory))
        results[f"archive_64m_{method}"] = {"peak_kb": peak_kb, "temporary_bytes": extra}
        used = "not measured (no mount namespace)" if extra is None else f"{extra:,} bytes"
        print(f"  peak resident (/usr/bin/time -v)  {peak_kb / 1024:.2f} MB;"
              f" temporary directory used {used}")
        for key, short, ratio in figures:
            # The target: deflated against unzip -p alone, stored against the unpacked run.
            aimed = (method, key) in (("deflated", "unzip"), ("stored", "unpacked"))
            summary.append((f"archive 64 MB {method}, check + browse", f"{ratio:.2f}x {short}",
                            f"<= 1.6x {short}" if aimed else "(for information)",
                            verdict(ratio <= 1.6) if aimed else ""))
        summary.append((f"archive 64 MB {method} peak memory", f"{peak_kb / 1024:.2f} MB",
                        "<= 8 MB", verdict(peak_kb <= 8 * 1024)))
        if extra is None:
            not_run_row = (f"archive 64 MB {method} temporary space", "not run", "0",
                           "(skipped: no mount namespace)")
            summary.append(not_run_row)
        else:
            summary.append((f"archive 64 MB {method} temporary space", used, "0",
                            verdict(extra == 0)))

    # A zip64 member past every 32-bit field.
    directory = os.path.join(out, "archive-4g1-zip64")
    os.makedirs(directory, exist_ok=True)
    archive = os.path.join(directory, "HUGE.QWK")
    if not os.path.exists(archive):
        subprocess.run([sys.executable, ZERO_PACKET, str((4 << 30) + 1), archive + ".part"],
                       check=True)
        os.rename(archive + ".part", archive)
    elapsed, peak_kb = time_v([args.bin, "HUGE.QWK"], directory, stdin="/dev/null",
                              stdout="/dev/null", stderr="/dev/null")
    results["archive_4g1_zip64"] = {"seconds": elapsed, "peak_kb": peak_kb}
    print(f"\npacket archive of a zip64 member of 4 GiB + 1 zero bytes: checked whole and the first"
          f" message shown in {elapsed:.2f} s, peak {peak_kb / 1024:.2f} MB")
    summary.append(("archive 4 GiB + 1 zip64 peak memory", f"{peak_kb / 1024:.2f} MB", "<= 8 MB",
                    verdict(peak_kb <= 8 * 1024)))

    # 100,000 members: the member list read and the run over (no keys).
    directory = os.path.join(out, "archive-100k-members")
    os.makedirs(directory, exist_ok=True)
    archive = os.path.join(directory, "MANY.QWK")
    if not os.path.exists(archive):
        import zipfile
        with zipfile.ZipFile(archive + ".part", "w") as z:
            for i in range(99999):
                z.writestr(f"F{i:05d}.TXT", b"")
            with open(os.path.join(prepare(args.gen, out, "packet", "1M"), "messages.dat"),
                      "rb") as f:
                z.writestr("MESSAGES.DAT", f.read())
        os.rename(archive + ".part", archive)
    many = {"argv": [args.bin, "MANY.QWK"], "cwd": directory, "stdin": "/dev/null",
            "stdout": "/dev/null", "stderr": "/dev/null"}
    tested = {"argv": ["unzip", "-tq", "MANY.QWK"], "cwd": directory, "stdin": "/dev/null",
              "stdout": "/dev/null"}
    r = paired("packet archive of 100,000 members, whole run vs unzip -tq", many, tested,
               args.runs, args.warmup, must_succeed("100,000 members"))
    results["archive_100k_members"] = r
    print_paired(r, "msgsift MANY.QWK", "unzip -tq MANY.QWK")
    opened = statistics.median(r["a"]["wall"])
    summary.append(("archive of 100,000 members, whole run", f"{opened * 1000:.1f} ms",
                    "< 200 ms", verdict(opened < 0.2)))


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
    """Milliseconds, to the hundredth below 10 ms (the small runs) and to the tenth above."""
    return f"{seconds * 1000:.2f}" if seconds < 0.01 else f"{seconds * 1000:.1f}"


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
    print(f"  load average (1 min)          {r['load'][0]:.2f} before, {r['load'][1]:.2f} after")


def verdict(ok):
    return "met" if ok else "MISSED"


# The fuzz targets measured, each with the largest input scripts/fuzz.sh gives it.
FUZZ_TARGETS = {"capture": 40000, "packet": 16384}


def fuzz_benchmark(args, out):
    """Runs the capture and packet fuzzers side by side from their seeds; per target the
    executions, the seconds and libFuzzer's executions per second."""
    source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    running = {}
    for name, max_len in FUZZ_TARGETS.items():
        directory = os.path.join(out, "fuzz", name)
        shutil.rmtree(directory, ignore_errors=True)
        corpus = os.path.join(directory, "corpus")
        os.makedirs(corpus)
        argv = [os.path.join(args.fuzz_bin, f"{name}_fuzz"), f"-max_total_time={args.fuzz_seconds}",
                "-timeout=10", "-rss_limit_mb=2048", f"-max_len={max_len}", "-print_final_stats=1",
                f"-artifact_prefix={directory}/"]
        dictionary = os.path.join(source, "fuzz", f"{name}.dict")
        if os.path.exists(dictionary):
            argv.append(f"-dict={dictionary}")
        argv.append(corpus)
        for seeds in (os.path.join(source, "fuzz", "corpus", name),
                      os.path.join(source, "..", "shared", "corpus")):
            if os.path.isdir(seeds):
                argv.append(os.path.abspath(seeds))
        log = open(os.path.join(directory, "log"), "w")
        running[name] = (subprocess.Popen(argv, cwd=directory, stdout=log, stderr=log), log)
    results = {}
    for name, (process, log) in running.items():
        code = process.wait()
        log.close()
        with open(log.name) as f:
            text = f.read()
        if code != 0:
            sys.exit(f"{name} fuzzer exited with {code}; see {log.name}")
        stats = {}
        for line in text.splitlines():
            if line.startswith("stat::"):
                key, _, value = line[len("stat::"):].partition(":")
                stats[key.strip()] = int(value)
        results[name] = {"executions": stats["number_of_executed_units"],
                         "exec_per_sec": stats["average_exec_per_sec"],
                         "seconds": args.fuzz_seconds}
    return results


def file_system(path):
    """The type of the file system that holds path, from /proc/mounts (the longest mount point
    above it), or "unknown"."""
    path = os.path.realpath(path)
    best, kind = "", "unknown"
    try:
        with open("/proc/mounts") as f:
            for line in f:
                fields = line.split()
                point = fields[1].replace("\\040", " ")
                inside = path == point or path.startswith(point.rstrip("/") + "/")
                if inside and len(point) > len(best):
                    best, kind = point, fields[2]
    except OSError:
        pass
    return kind


def prepare_at(gen, out, place, kind, size):
    """The generated input of kind and size in the directory of a place: the output directory
    itself, or a copy of the input files made in the place's own directory when missing."""
    source = prepare(gen, out, kind, size)
    if place == out:
        return source
    directory = os.path.join(place, f"{kind}-{size.lower()}")
    os.makedirs(directory, exist_ok=True)
    for name in (input_name(kind), "keys.txt"):
        given = os.path.join(source, name)
        copy = os.path.join(directory, name)
        if os.path.exists(given) and (not os.path.exists(copy) or
                                      os.path.getsize(copy) != os.path.getsize(given)):
            shutil.copyfile(given, copy)
    return directory


# What a 1 GB run takes in a place of its own: the input, the message file, the floor's output
# and cp's copy, about 4.3 GB for the packet, with room to spare.
TMPFS_1G_ROOM = 5 << 30


def free_bytes(path):
    v = os.statvfs(path)
    return v.f_bavail * v.f_frsize


def peak_memory(binary, kind, directory, times=3):
    """Peak resident kilobytes of `times` runs under /usr/bin/time -v: (median, low, high)."""
    peaks = [time_v(**program_run(binary, kind, directory))[1] for _ in range(times)]
    return spread(peaks)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--bin", required=True)
    p.add_argument("--gen")
    p.add_argument("--floor")
    p.add_argument("--out")
    p.add_argument("--runs", type=int, default=15)
    p.add_argument("--warmup", type=int, default=2)
    p.add_argument("--big-runs", type=int, default=15)
    p.add_argument("--small-runs", type=int, default=400,
                   help="pairs for the start-up and the 3 KB capture")
    p.add_argument("--no-big", action="store_true", help="skip the 1 GB runs")
    p.add_argument("--no-tty", action="store_true", help="skip the tmux run")
    p.add_argument("--no-callgrind", action="store_true",
                   help="skip the instruction counts")
    p.add_argument("--tmpfs", default="/dev/shm",
                   help="a tmpfs directory for the runs on tmpfs (default /dev/shm)")
    p.add_argument("--no-tmpfs", action="store_true", help="skip the runs on tmpfs")
    p.add_argument("--fuzz-bin", help="the fuzz directory of a coverage-only build")
    p.add_argument("--fuzz-seconds", type=int, default=60)
    p.add_argument("--json", help="write every figure here")
    p.add_argument("--archives-only", action="store_true",
                   help="only the packet archive benchmarks")
    p.add_argument("--inner-tty", help=argparse.SUPPRESS)
    p.add_argument("--dir", help=argparse.SUPPRESS)
    args = p.parse_args()
    args.bin = os.path.abspath(args.bin)
    if args.fuzz_bin:
        args.fuzz_bin = os.path.abspath(args.fuzz_bin)
    if args.inner_tty:
        inner_tty(args)
        return
    if not args.gen or not args.out or not args.floor:
        p.error("--gen, --floor and --out are needed")
    if args.runs < 5:
        p.error("at least 5 counted runs")
    gen, out = os.path.abspath(args.gen), os.path.abspath(args.out)
    args.gen = gen
    floor = os.path.abspath(args.floor)
    os.makedirs(out, exist_ok=True)
    results, summary = {}, []

    def not_run(name, target, why):
        summary.append((name, "not run", target, why))

    if args.archives_only:
        archive_benchmarks(args, out, results, summary)
        print_summary(summary, results, args)
        return

    # Where the whole-process runs are made: the output directory, and a tmpfs.
    places = [("disk" if file_system(out) != "tmpfs" else "tmpfs", out)]
    tmpfs_root = None
    if args.no_tmpfs:
        pass
    elif not os.path.isdir(args.tmpfs) or file_system(args.tmpfs) != "tmpfs":
        print(f"\nbench: {args.tmpfs} is not on a tmpfs; the runs on tmpfs are left out",
              file=sys.stderr)
    elif places[0][0] != "tmpfs":
        tmpfs_root = tempfile.mkdtemp(prefix="msgsift-bench-", dir=args.tmpfs)
        places.append(("tmpfs", tmpfs_root))
    for place, directory in places:
        print(f"\n{place}: {directory} ({file_system(directory)})")
    results["places"] = {place: [directory, file_system(directory)] for place, directory in places}
    try:
        measure(args, gen, out, floor, places, results, summary, not_run)
    finally:
        if tmpfs_root is not None:
            shutil.rmtree(tmpfs_root, ignore_errors=True)
    print_summary(summary, results, args)


def measure(args, gen, out, floor, places, results, summary, not_run):
    # Instructions per input byte at 1, 16 and 64 MB; the target is at 16 MB.
    ipb_targets = {"capture": 3.0, "packet": 1.2}
    counted = None
    for kind in ("capture", "packet"):
        for size in ("1M", "16M", "64M"):
            name = f"{kind} {size[:-1]} MB, instructions per input byte"
            target = f"<= {ipb_targets[kind]:.1f}" if size == "16M" else "(for information)"
            if args.no_callgrind or shutil.which("valgrind") is None:
                not_run(name, target, "(skipped: no callgrind)")
                continue
            if counted is None:
                counted = counted_binary(args.bin, out)
            directory = prepare(gen, out, kind, size)
            count = instructions(counted, kind, directory)
            per_byte = count / os.path.getsize(os.path.join(directory, input_name(kind)))
            results[f"{kind}_{size.lower()}_instructions"] = {"instructions": count,
                                                              "per_byte": per_byte}
            print(f"\n{kind} {size} under callgrind: {count:,} instructions,"
                  f" {per_byte:.2f} per input byte")
            summary.append((name, f"{per_byte:.2f} ({count:,})", target,
                            verdict(per_byte <= ipb_targets[kind]) if size == "16M" else ""))

    # Capture conversion and packet selection at 64 MB and 1 GB, redirected, against the floor
    # and against cp, in each place. On a tmpfs the 1 GB inputs and outputs (about 4 GB a kind)
    # are removed as soon as their runs are done.
    sizes = ["64M"] if args.no_big else ["64M", "1G"]
    cp_targets = {("capture", "64M"): 2.0, ("capture", "1G"): 1.6,
                  ("packet", "64M"): 1.3, ("packet", "1G"): 1.1}
    floor_targets = {"capture": 1.5, "packet": 1.2}
    for place, root in places:
        floor_ratio_64m = {}
        for size in ("64M", "1G"):
            for kind in ("capture", "packet"):
                label = f"{kind} {size[:-1]} {'MB' if size == '64M' else 'GB'} on {place}"
                cp_target = f"<= {cp_targets[(kind, size)]:.1f}x cp (earlier)"
                floor_target = (f"<= {floor_targets[kind]:.1f}x floor" if size == "64M"
                                else "<= the 64 MB ratio")
                if size not in sizes:
                    not_run(f"{label}, redirected", floor_target, "(skipped: --no-big)")
                    not_run(f"{label}, redirected", cp_target, "(skipped: --no-big)")
                    continue
                if size == "1G" and root != out and free_bytes(root) < TMPFS_1G_ROOM:
                    why = f"(skipped: under {TMPFS_1G_ROOM >> 30} GiB free on {place})"
                    not_run(f"{label}, redirected", floor_target, why)
                    not_run(f"{label}, redirected", cp_target, why)
                    continue
                directory = prepare_at(gen, out, root, kind, size)
                big = size == "1G"
                runs, warmup = (args.big_runs, 1) if big else (args.runs, args.warmup)
                output_bytes, screen_bytes = written_bytes(args.bin, kind, directory)
                rf = paired(f"{kind} {size} on {place}, redirected vs the floor",
                            program_run(args.bin, kind, directory),
                            floor_run(floor, kind, directory, output_bytes, screen_bytes),
                            runs, warmup, must_succeed(kind))
                check_output(kind, directory)
                rc = paired(f"{kind} {size} on {place}, redirected vs cp",
                            program_run(args.bin, kind, directory), cp_run(kind, directory), runs,
                            warmup, must_succeed(kind))
                check_output(kind, directory)
                rf["output_bytes"], rf["screen_bytes"] = output_bytes, screen_bytes
                results[f"{kind}_{size.lower()}_{place}_floor"] = rf
                results[f"{kind}_{size.lower()}_{place}_cp"] = rc
                print(f"\n{label}: {output_bytes:,} bytes to the message file, {screen_bytes:,}"
                      " to standard output (the floor writes as many)")
                print_paired(rf, f"msgsift ({kind})", "the floor")
                print_paired(rc, f"msgsift ({kind})", "cp of the same input")
                ratio_floor = statistics.median(rf["ratio"])
                ratio_cp = statistics.median(rc["ratio"])
                if big:
                    ok = kind in floor_ratio_64m and ratio_floor <= floor_ratio_64m[kind]
                else:
                    floor_ratio_64m[kind] = ratio_floor
                    ok = ratio_floor <= floor_targets[kind]
                load = f"load {rf['load'][0]:.1f}-{rc['load'][1]:.1f}"
                summary.append((f"{label}, redirected",
                                f"{ratio_floor:.2f}x floor [{min(rf['ratio']):.2f}-"
                                f"{max(rf['ratio']):.2f}] {load}", floor_target, verdict(ok)))
                summary.append((f"{label}, redirected",
                                f"{ratio_cp:.2f}x cp [{min(rc['ratio']):.2f}-"
                                f"{max(rc['ratio']):.2f}]", cp_target,
                                verdict(ratio_cp <= cp_targets[(kind, size)])))
                if big and root != out:
                    shutil.rmtree(directory, ignore_errors=True)

    # Peak memory at 1 MB, 64 MB and 1 GB: at most 3 MB at every size, and flat (the largest
    # median no more than a quarter of a megabyte above the smallest).
    peaks = {"capture": {}, "packet": {}}
    for kind in ("capture", "packet"):
        for size in ("1M", "64M", "1G"):
            if size not in sizes and size != "1M":
                not_run(f"{kind} {size[:-1]} GB peak memory", "<= 3 MB", "(skipped: --no-big)")
                continue
            directory = prepare(gen, out, kind, size)
            median, low, high = peak_memory(args.bin, kind, directory)
            peaks[kind][size] = [median, low, high]
            print(f"\n{kind} {size} peak resident (/usr/bin/time -v, 3 runs):"
                  f" {median / 1024:.2f} MB [{low / 1024:.2f}-{high / 1024:.2f}]")
        figures = peaks[kind]
        shown = ", ".join(f"{size} {m / 1024:.2f}" for size, (m, _, _) in figures.items())
        medians = [m for m, _, _ in figures.values()]
        ok = max(medians) <= 3 * 1024 and max(medians) - min(medians) <= 256
        summary.append((f"{kind} peak memory by input size", f"{shown} MB",
                        "<= 3 MB, flat (0.25 MB)", verdict(ok)))
    results["peaks_kb"] = peaks

    # Packet archives, read where they lie.
    if shutil.which("unzip") is None:
        not_run("packet archives", "", "(skipped: no unzip)")
    else:
        archive_benchmarks(args, out, results, summary)

    # Small runs: a 3 KB capture against the floor, in each place; --version against /bin/true;
    # the usage text (a whole run) for information. The gigabytes written above are flushed
    # first: their writeback would otherwise run during these sub-millisecond runs and time the
    # disk instead of the start.
    os.sync()
    for place, root in places:
        directory = prepare_at(gen, out, root, "capture", "3K")
        output_bytes, screen_bytes = written_bytes(args.bin, "capture", directory)
        r = paired(f"capture 3 KB on {place} vs the floor", program_run(args.bin, "capture",
                                                                         directory),
                   floor_run(floor, "capture", directory, output_bytes, screen_bytes),
                   args.small_runs, max(args.warmup, 20), must_succeed("capture 3 KB"))
        check_output("capture", directory)
        results[f"capture_3k_{place}_floor"] = r
        print_paired(r, "msgsift (capture 3 KB)", "the floor")
        extra = statistics.median(r["difference"])
        print(f"  median pair-by-pair difference   {extra * 1000:+.2f} ms")
        summary.append((f"capture 3 KB on {place}", f"{extra * 1000:+.2f} ms over the floor",
                        "<= +0.4 ms", verdict(extra <= 0.0004)))
    directory = os.path.join(out, "startup")
    os.makedirs(directory, exist_ok=True)
    yardstick = {"argv": ["/bin/true"], "cwd": directory, "stdin": "/dev/null",
                 "stdout": "/dev/null"}
    for key, argv, label in (("startup", [args.bin, "--version"], "msgsift --version"),
                             ("usage", [args.bin], "msgsift (usage text)")):
        r = paired(f"{label} vs /bin/true",
                   {"argv": argv, "cwd": directory, "stdin": "/dev/null", "stdout": "/dev/null",
                    "stderr": "/dev/null"},
                   yardstick, args.small_runs, max(args.warmup, 20), must_succeed(label))
        results[key] = r
        print_paired(r, label, "/bin/true")
        extra = statistics.median(r["difference"])
        print(f"  median pair-by-pair difference   {extra * 1000:+.2f} ms")
        if key == "startup":
            summary.append(("start-up, msgsift --version", f"{extra * 1000:+.2f} ms over /bin/true",
                            "<= +0.1 ms", verdict(extra <= 0.0001)))

    # The whole-run fuzzers, coverage-only build.
    if args.fuzz_bin:
        fuzz = fuzz_benchmark(args, out)
        results["fuzz"] = fuzz
        print(f"\nfuzzers, coverage-only build, side by side for {args.fuzz_seconds} s"
              " from their seeds")
        for name, f in fuzz.items():
            print(f"  {name + '_fuzz':<28} {f['executions']:>9} executions"
                  f"   {f['exec_per_sec']:>6} exec/s")
            summary.append((f"{name} fuzzer, coverage-only", f"{f['exec_per_sec']} exec/s",
                            ">= 2000 exec/s", verdict(f["exec_per_sec"] >= 2000)))
    else:
        for name in FUZZ_TARGETS:
            not_run(f"{name} fuzzer, coverage-only", ">= 2000 exec/s", "(skipped: no --fuzz-bin)")

    # The same 8 MB capture on a real terminal and redirected.
    if not args.no_tty:
        directory = prepare(gen, out, "capture", "8M")
        r = tty_benchmark(args, directory)
        results["tty_8m"] = r
        print_paired(r, f"msgsift on tmux {r.get('terminal')}", "msgsift redirected")
        ratio = statistics.median(r["ratio"])
        summary.append(("capture 8 MB on tmux 80x25", f"{ratio:.2f}x redirected",
                        "<= 1.2x redirected", verdict(ratio <= 1.2)))
    else:
        not_run("capture 8 MB on tmux 80x25", "<= 1.2x redirected", "(skipped: --no-tty)")


def print_summary(summary, results, args):
    print("\nTargets (medians; ranges pair by pair)")
    width = max(len(s[0]) for s in summary)
    figure_width = max(len(s[1]) for s in summary)
    target_width = max(len(s[2]) for s in summary)
    for name, figure, target, ok in summary:
        print(f"  {name:<{width}}  {figure:<{figure_width}}  target {target:<{target_width}}  {ok}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


if __name__ == "__main__":
    main()
