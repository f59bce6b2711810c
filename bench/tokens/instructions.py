"""Instructions per request of a server running under callgrind: warm
requests on one keep-alive TLS connection, then the counters zeroed, a
fixed number of requests on the same connection, and a dump, whose total
divided by the number of requests is printed. Instruction counts do not
depend on the machine's speed or load, so the figure holds from machine to
machine (the run's own CPU ratio does not).

  instructions.py PID OUT_FILE PORT CAFILE PATH [BODY_FILE] [--warm N] [--count N]

PID runs under `valgrind --tool=callgrind --callgrind-out-file=OUT_FILE`;
with BODY_FILE the requests are POSTs of its JSON, else GETs."""

import argparse
import glob
import http.client
import re
import ssl
import subprocess
import sys


def control(pid, *args):
    done = subprocess.run(["callgrind_control", *args, str(pid)], capture_output=True, text=True)
    if done.returncode != 0 or "OK." not in done.stdout:
        sys.exit("instructions: callgrind_control %s %d: %s%s"
                 % (" ".join(args), pid, done.stdout, done.stderr))


def dumps(out_file):
    return {int(m.group(1)): path for path in glob.glob(out_file + ".*")
            if (m := re.search(r"\.(\d+)$", path))}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("pid", type=int)
    ap.add_argument("out_file")
    ap.add_argument("port", type=int)
    ap.add_argument("cafile")
    ap.add_argument("path")
    ap.add_argument("body_file", nargs="?")
    ap.add_argument("--warm", type=int, default=50)
    ap.add_argument("--count", type=int, default=300)
    args = ap.parse_args()

    body = open(args.body_file, "rb").read() if args.body_file else None
    headers = {"Content-Type": "application/json"} if body is not None else {}
    conn = http.client.HTTPSConnection("127.0.0.1", args.port, timeout=300,
                                       context=ssl.create_default_context(cafile=args.cafile))

    def send(n):
        for _ in range(n):
            conn.request("POST" if body is not None else "GET", args.path, body=body,
                         headers=headers)
            answer = conn.getresponse()
            text = answer.read()
            if answer.status != 200:
                sys.exit("instructions: %s answered %d: %r" % (args.path, answer.status, text))

    control(args.pid, "--instr=on")
    send(args.warm)
    before = set(dumps(args.out_file))
    control(args.pid, "--zero")
    send(args.count)
    control(args.pid, "--dump")
    new = {n: p for n, p in dumps(args.out_file).items() if n not in before}
    if len(new) != 1:
        sys.exit("instructions: expected one new dump of %s, found %d" % (args.out_file, len(new)))
    with open(next(iter(new.values()))) as f:
        totals = next(line for line in f if line.startswith("totals:"))
    print(int(totals.split()[1]) / args.count)
    conn.close()


if __name__ == "__main__":
    main()
