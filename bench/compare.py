#!/usr/bin/env python3
"""Runs an old and a new msgsift on the same inputs and checks that they give the same standard
output, standard error, exit code and written files, byte for byte.

  compare.py --old OLD_BINARY --new NEW_BINARY --gen BUILD/bench/gen_inputs --out bench/out
             [--corpus DIR] [--scratch DIR] [--keep]

The inputs: the benchmarks' 16 MB and 64 MB capture and packet (bench/gen_inputs, seed 1990, made
under --out when missing, as bench/harness.py makes them; the packet with the keys that keep every
message), the 64 MB packet zipped, deflated and stored, when bench/harness.py has made those
archives, and every packet of the corpus directory (default: ../shared/corpus beside the source
tree), each with several key sequences: every message kept, none kept, every other one, Escape at
the second message, and no keys at all. Corpus files are read where they lie: each run's
directory holds a symbolic link to the file under the name the program reads (messages.dat), and
nothing of the corpus is copied.

Each case runs in a directory of its own for each binary, under --scratch (a tmpfs such as
/dev/shm when there is one, else the output directory), with standard input a file of the keys
(or /dev/null), standard output and standard error files beside that directory. After the run,
the exit codes, the two streams and every file left in the run's directory (name, permission bits
and bytes; the input's link excepted) are compared. The directories of a case that differs are
kept (and named) for a look with cmp; the others are removed. Exits 0 when every case is the same,
1 otherwise.
"""

import argparse
import hashlib
import os
import shutil
import stat
import subprocess
import sys
import tempfile

# The inputs are made as the harness makes them, in the same directories, so that one set
# serves both.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import BBS_ID, SOURCE_DIR, prepare  # noqa: E402


class Case:
    """One run to make with both binaries: the arguments after the program's name, the input
    file linked into the run's directory under `link`, and the keys on standard input (bytes,
    or None for /dev/null)."""

    def __init__(self, name, args, source, link, keys):
        self.name, self.args, self.source, self.link, self.keys = name, args, source, link, keys


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            piece = f.read(1 << 20)
            if not piece:
                break
            h.update(piece)
    return h.hexdigest(), os.path.getsize(path)


def run_case(binary, case, where):
    """Runs binary on case in a fresh directory under where; returns what the run gave."""
    os.makedirs(where)
    run_dir = os.path.join(where, "run")
    os.makedirs(run_dir)
    os.symlink(os.path.abspath(case.source), os.path.join(run_dir, case.link))
    stdin_path = os.devnull
    if case.keys is not None:
        stdin_path = os.path.join(where, "keys")
        with open(stdin_path, "wb") as f:
            f.write(case.keys)
    out_path, err_path = os.path.join(where, "stdout"), os.path.join(where, "stderr")
    with open(stdin_path, "rb") as i, open(out_path, "wb") as o, open(err_path, "wb") as e:
        code = subprocess.run([binary] + case.args, cwd=run_dir, stdin=i, stdout=o,
                              stderr=e).returncode
    files = {}
    for name in sorted(os.listdir(run_dir)):
        if name == case.link:
            continue
        path = os.path.join(run_dir, name)
        st = os.lstat(path)
        if stat.S_ISREG(st.st_mode):
            files[name] = (stat.S_IMODE(st.st_mode),) + digest(path)
        else:
            files[name] = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode))
    with open(err_path, "rb") as f:
        stderr = f.read()
    return {"exit code": code, "standard output": digest(out_path), "standard error": stderr,
            "files": files}


def cases(gen, out, corpus):
    found = []
    for size in ("16M", "64M"):
        directory = prepare(gen, out, "capture", size)
        found.append(Case(f"capture {size}", [BBS_ID, "cap.txt"],
                          os.path.join(directory, "cap.txt"), "cap.txt", None))
        directory = prepare(gen, out, "packet", size)
        with open(os.path.join(directory, "keys.txt"), "rb") as f:
            keys = f.read()
        found.append(Case(f"packet {size}, every message kept", [BBS_ID],
                          os.path.join(directory, "messages.dat"), "messages.dat", keys))
        found.append(Case(f"packet {size}, every other message kept", [BBS_ID],
                          os.path.join(directory, "messages.dat"), "messages.dat",
                          b"yn" * (len(keys) // 2 + 1)))
    for method in ("deflated", "stored"):
        archive = os.path.join(out, f"archive-64m-{method}", f"{BBS_ID}.QWK")
        if os.path.exists(archive):
            with open(os.path.join(os.path.dirname(archive), "keys.txt"), "rb") as f:
                keys = f.read()
            found.append(Case(f"archive 64M {method}, every message kept", [f"{BBS_ID}.QWK"],
                              archive, f"{BBS_ID}.QWK", keys))
    if corpus is not None:
        for name in sorted(os.listdir(corpus)):
            path = os.path.join(corpus, name)
            lower = name.lower()
            # Every packet of messages: the message files and the reply files, sound or not.
            if not os.path.isfile(path) or not (lower.endswith(".dat") or lower.endswith(".msg")):
                continue
            if lower.endswith("-control.dat") or lower.endswith("-headers.dat"):
                continue
            messages = max(1, os.path.getsize(path) // 128)
            for keys_name, keys in (("every message kept", b"y" * messages),
                                    ("none kept", b"n" * messages),
                                    ("every other kept", b"yn" * messages),
                                    ("Escape at the second", b"y\x1b"),
                                    ("no keys", None)):
                found.append(Case(f"corpus {name}, {keys_name}", ["corpus"], path,
                                  "messages.dat", keys))
    return found


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    p.add_argument("--old", required=True)
    p.add_argument("--new", required=True)
    p.add_argument("--gen", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--corpus", default=os.path.join(SOURCE_DIR, "..", "shared", "corpus"))
    p.add_argument("--scratch", help="where the runs are made (default: /dev/shm, else --out)")
    p.add_argument("--keep", action="store_true", help="keep every run's directory")
    args = p.parse_args()
    old, new = os.path.abspath(args.old), os.path.abspath(args.new)
    out = os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)
    corpus = os.path.abspath(args.corpus) if os.path.isdir(args.corpus) else None
    if corpus is None:
        print(f"compare: no corpus at {args.corpus}; its packets are left out", file=sys.stderr)
    scratch = args.scratch or ("/dev/shm" if os.path.isdir("/dev/shm") else out)
    root = tempfile.mkdtemp(prefix="msgsift-compare-", dir=scratch)
    print(f"old {old}\nnew {new}\nruns under {root}")
    differing = 0
    all_cases = cases(os.path.abspath(args.gen), out, corpus)
    for number, case in enumerate(all_cases):
        where = os.path.join(root, f"{number:03d}")
        got = {}
        for label, binary in (("old", old), ("new", new)):
            got[label] = run_case(binary, case, os.path.join(where, label))
        different = [key for key in got["old"] if got["old"][key] != got["new"][key]]
        summary = (f"exit {got['new']['exit code']}, standard output"
                   f" {got['new']['standard output'][1]:,} bytes, standard error"
                   f" {len(got['new']['standard error']):,} bytes,"
                   f" {len(got['new']['files'])} files")
        if different:
            differing += 1
            print(f"DIFFERENT {case.name}: {', '.join(different)} (kept in {where})")
            for key in different:
                print(f"    old {key}: {got['old'][key]!r:.300}")
                print(f"    new {key}: {got['new'][key]!r:.300}")
        else:
            print(f"same      {case.name}: {summary}")
            if not args.keep:
                shutil.rmtree(where)
    print(f"\n{len(all_cases) - differing} of {len(all_cases)} cases the same"
          f" (standard output, standard error, exit code, written files)")
    if differing == 0 and not args.keep:
        shutil.rmtree(root, ignore_errors=True)
    sys.exit(1 if differing else 0)


if __name__ == "__main__":
    main()
