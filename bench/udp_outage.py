#!/usr/bin/env python3
"""The load and the upstream outage of bench/udp_outage.sh.

  udp_outage.py run --mode proxy|tun --socks HOST:PORT --origin-port P --ref-log PREFIX
                    --out JSON --pid CLIENT_PID [--outage N] [--after N] -- REF_ARGV...
      starts the reference upstream (REF_ARGV), loads the client, kills the upstream, opens
      N datagram flows during the outage, starts the upstream again on the same port and
      times N new flows; the figures go to JSON. Exit code 2 when the setup fails.
  udp_outage.py summary JSON ALIVE [JSON ALIVE ...]
      the table of the runs.

Proxy mode: 64 SOCKS5 UDP associations held first take every dedicated connection, so the
ones after them use the shared pool. TUN mode: flows are new sockets sending to the echo
peer's fake address through the adapter. A flow is served when a datagram to the echo peer
comes back.
"""
import argparse
import concurrent.futures
import ctypes
import json
import os
import select
import signal
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ beside the scripts
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tun_udp_flood import ECHO_PORT, recv_n, resolve, socks_fetch, socks_greet  # noqa: E402

DEDICATED = 64      # associations with an upstream connection of their own
FLOW_WAIT = 15.0    # past the client's 10 s wait for a stream slot
GOAL = 1.0          # a flow after the outage should be served within this


class SetupError(Exception):
    pass


CLIENT_PID = None


def client_gone():
    """Whether the client has ended (a zombie of the shell that started it counts)."""
    try:
        with open(f"/proc/{CLIENT_PID}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except OSError:
        return True


def log(text):
    print(text, flush=True)


class Phases:
    """The step the run is in, and the one in which the client ended, if it did."""

    def __init__(self, fig):
        self.fig, self.name, self.t0 = fig, "start", time.monotonic()
        threading.Thread(target=self.watch, daemon=True).start()

    def enter(self, name):
        self.name, self.t0 = name, time.monotonic()

    def watch(self):
        while not client_gone():
            time.sleep(0.1)
        self.fig["client_ended"] = f"{self.name}, after {time.monotonic() - self.t0:.1f} s"
        log(f"** the client ended: {self.fig['client_ended']}")


def die_with_parent():
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class Upstream:
    """The reference upstream, started again with the same arguments after each stop."""

    def __init__(self, argv, log_prefix):
        self.argv, self.log_prefix, self.proc, self.starts = argv, log_prefix, None, 0

    def start(self):
        self.starts += 1
        path = f"{self.log_prefix}.{self.starts}"
        with open(path, "w") as out:
            self.proc = subprocess.Popen(self.argv, stdout=out, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL, preexec_fn=die_with_parent)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            with open(path) as f:
                if "listening on" in f.read():
                    return
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        with open(path) as f:
            raise SetupError(f"reference upstream did not start:\n{f.read()}")

    def stop(self):
        self.proc.kill()
        self.proc.wait(timeout=10)


def first_echo(sock, send, deadline, resend=1.0):
    """Sends (again every `resend` s) until a datagram ending in the payload comes back;
    seconds from the first send, or None by the deadline."""
    t0 = time.monotonic()
    next_send = t0
    while True:
        now = time.monotonic()
        if now >= deadline or client_gone():
            return None
        if now >= next_send:
            try:
                send()
            except OSError:
                pass
            next_send = now + resend
        r, _, _ = select.select([sock], [], [], max(0.0, min(deadline, next_send, now + 0.5) - now))
        if r:
            try:
                data = sock.recv(65535)
            except OSError:
                continue
            if data.endswith(b"ping"):
                return time.monotonic() - t0


def socks_associate(proxy, wait, keep):
    """One SOCKS5 UDP association and one echo through it. A dict: served, seconds,
    why (a failure), and held (the sockets, when kept open)."""
    t0 = time.monotonic()
    deadline = t0 + wait
    out = {"served": False}
    tcp = udp = None
    try:
        tcp = socket.create_connection(proxy, timeout=wait)
        tcp.settimeout(wait)
        socks_greet(tcp)
        tcp.sendall(b"\x05\x03\x00\x01" + bytes(6))
        reply = recv_n(tcp, 10)
        if len(reply) < 10:
            out["why"] = "closed without a reply"
        elif reply[1] != 0:
            out["why"] = f"SOCKS5 reply {reply[1]}"
        else:
            relay = (socket.inet_ntoa(reply[4:8]), struct.unpack(">H", reply[8:10])[0])
            udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            udp.bind(("127.0.0.1", 0))
            msg = b"\x00\x00\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", ECHO_PORT) + b"ping"
            if first_echo(udp, lambda: udp.sendto(msg, relay), deadline) is None:
                out["why"] = "associated, no echo"
            else:
                out["served"] = True
    except (OSError, RuntimeError) as e:
        out["why"] = type(e).__name__ + (f": {e}" if str(e) else "")
    out["seconds"] = time.monotonic() - t0
    if out["served"] and keep:
        out["held"] = (tcp, udp)
    else:
        for s in (tcp, udp):
            if s is not None:
                s.close()
    return out


def many(n, fn):
    """n calls of fn at once, 20 ms apart; the results in order."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=n) as pool:
        futures = []
        for _ in range(n):
            futures.append(pool.submit(fn))
            time.sleep(0.02)
        return [f.result() for f in futures]


def close_held(results):
    for r in results:
        for s in r.pop("held", ()):
            s.close()


def ended_within(results, secs):
    """How many held associations see their control connection end within secs."""
    deadline = time.monotonic() + secs
    open_ = [r["held"][0] for r in results if "held" in r]
    ended = 0
    while open_ and time.monotonic() < deadline:
        ready, _, _ = select.select(open_, [], [], max(0.0, deadline - time.monotonic()))
        for s in ready:
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if not data:
                ended += 1
                open_.remove(s)
    return ended


def tunnel_back(proxy, origin_port, since, limit=30.0):
    """Seconds from `since` until a tunnelled SOCKS5 fetch is served, or None."""
    while time.monotonic() - since < limit and not client_gone():
        if socks_fetch(proxy, origin_port, 5) is not None:
            return time.monotonic() - since
        time.sleep(0.1)
    return None



def upstream_back(up, phase, proxy, origin_port, fig):
    """Starts the upstream again and times the first tunnelled fetch after it."""
    up.start()
    phase.enter("the upstream back")
    fig["tunnel_back"] = tunnel_back(proxy, origin_port, time.monotonic())
    log("upstream started again; tunnelled fetch served after "
        + (f"{fig['tunnel_back']:.2f} s" if fig["tunnel_back"] is not None else "never"))

def served_figures(results):
    times = [r["seconds"] for r in results if r["served"]]
    return {
        "served": len(times),
        "tried": len(results),
        "within_goal": sum(1 for t in times if t <= GOAL),
        "max": max(times) if times else None,
        "median": statistics.median(times) if times else None,
        "times": [round(r["seconds"], 3) if r["served"] else None for r in results],
    }


def fmt_times(results):
    return " ".join(f"{r['seconds']:.2f}" + ("" if r["served"] else "x") for r in results)


def run_proxy(args, up, proxy, fig, phase):
    up.start()
    if tunnel_back(proxy, args.origin_port, time.monotonic()) is None:
        raise SetupError("no tunnelled fetch served before the outage")
    held = many(DEDICATED, lambda: socks_associate(proxy, FLOW_WAIT, keep=True))
    ok = sum(r["served"] for r in held)
    log(f"before the outage: {ok} of {DEDICATED} associations served (dedicated connections)")
    if ok < DEDICATED:
        close_held(held)
        raise SetupError(f"only {ok} of {DEDICATED} associations served before the outage")

    up.stop()
    phase.enter("the outage")
    fig["held_ended"] = ended_within(held, 5.0)
    log(f"upstream killed; held associations ended: {fig['held_ended']} of {DEDICATED}")
    close_held(held)

    during = many(args.outage, lambda: socks_associate(proxy, FLOW_WAIT, keep=False))
    failed = [r for r in during if not r["served"]]
    fig["failed_opens"], fig["outage_tried"] = len(failed), len(during)
    fig["slowest_failure"] = max((r["seconds"] for r in failed), default=None)
    log(f"during the outage: {len(failed)} of {len(during)} associations failed; seconds each "
        f"(x: failed): {fmt_times(during)}")
    whys = sorted({r.get("why", "") for r in failed})
    if whys:
        log("  failures: " + "; ".join(whys))

    upstream_back(up, phase, proxy, args.origin_port, fig)
    refill = many(DEDICATED, lambda: socks_associate(proxy, FLOW_WAIT, keep=True))
    fig["refill_served"] = sum(r["served"] for r in refill)
    log(f"after the outage: {fig['refill_served']} of {DEDICATED} associations served to fill the dedicated places")
    phase.enter("the associations after the outage")
    after = many(args.after, lambda: socks_associate(proxy, FLOW_WAIT, keep=True))
    fig.update(served_figures(after))
    log(f"after the outage, past the dedicated ones: {fig['served']} of {len(after)} served; seconds each "
        f"(x: failed): {fmt_times(after)}")
    whys = sorted({r.get("why", "") for r in after if not r["served"]})
    if whys:
        log("  failures: " + "; ".join(whys))
    close_held(refill)
    close_held(after)


def tun_flows(n, echo_ip, wait):
    """n new flows at once through the adapter, each a new socket sending to the echo peer
    (again every second) until its echo comes back or `wait` s pass."""
    return many(n, lambda: tun_flow(echo_ip, wait))


def tun_flow(echo_ip, wait):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    t0 = time.monotonic()
    got = first_echo(sock, lambda: sock.sendto(b"ping", (echo_ip, ECHO_PORT)), t0 + wait)
    sock.close()
    return {"served": got is not None, "seconds": got if got is not None else time.monotonic() - t0}


def run_tun(args, up, proxy, fig, phase):
    up.start()
    if tunnel_back(proxy, args.origin_port, time.monotonic()) is None:
        raise SetupError("no tunnelled fetch served before the outage")
    echo_ip = resolve("echo.test")
    log(f"echo.test is {echo_ip}")
    first = tun_flows(1, echo_ip, FLOW_WAIT)[0]
    if not first["served"]:
        raise SetupError("no UDP flow through the adapter answered before the outage")
    log(f"before the outage: a flow through the adapter answered in {first['seconds']:.3f} s")

    up.stop()
    phase.enter("the outage")
    time.sleep(1.0)
    # One datagram each, all sockets kept until the client has given up on every open.
    socks = []
    for _ in range(args.outage):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            s.sendto(b"ping", (echo_ip, ECHO_PORT))
        except OSError:
            pass
        socks.append(s)
        time.sleep(0.05)
    answered = 0
    deadline = time.monotonic() + FLOW_WAIT
    while time.monotonic() < deadline and not client_gone():
        r, _, _ = select.select(socks, [], [], max(0.0, min(0.5, deadline - time.monotonic())))
        for s in r:
            try:
                answered += s.recv(65535).endswith(b"ping")
            except OSError:
                pass
    for s in socks:
        s.close()
    fig["failed_opens"], fig["outage_tried"] = args.outage - answered, args.outage
    log(f"during the outage: {args.outage - answered} of {args.outage} flows unanswered")

    upstream_back(up, phase, proxy, args.origin_port, fig)
    phase.enter("the flows after the outage")
    after = tun_flows(args.after, echo_ip, FLOW_WAIT)
    fig.update(served_figures(after))
    log(f"after the outage: {fig['served']} of {len(after)} new flows answered; seconds each "
        f"(x: unanswered): {fmt_times(after)}")


def run(args):
    global CLIENT_PID
    CLIENT_PID = args.pid
    host, port = args.socks.rsplit(":", 1)
    proxy = (host, int(port))
    up = Upstream(args.ref_argv, args.ref_log)
    fig = {"mode": args.mode}
    phase = Phases(fig)
    try:
        (run_proxy if args.mode == "proxy" else run_tun)(args, up, proxy, fig, phase)
    except SetupError as e:
        print(f"setup failed: {e}", file=sys.stderr, flush=True)
        return 2
    finally:
        with open(args.out, "w") as f:
            json.dump(fig, f)
        if up.proc is not None and up.proc.poll() is None:
            up.stop()
    return 0


def summary(pairs):
    def secs(v):
        return "-" if v is None else f"{v:.2f}"

    rows = [("mode", "failed opens (outage)", "slowest failure s", "served after", f"within {GOAL:.0f} s",
             "max s", "median s", "client alive")]
    for path, alive in zip(pairs[::2], pairs[1::2]):
        try:
            with open(path) as f:
                fig = json.load(f)
        except (OSError, ValueError):
            continue
        rows.append((fig["mode"],
                     f"{fig.get('failed_opens', '-')}/{fig.get('outage_tried', '-')}",
                     secs(fig.get("slowest_failure")),
                     f"{fig.get('served', '-')}/{fig.get('tried', '-')}",
                     f"{fig.get('within_goal', '-')}/{fig.get('tried', '-')}",
                     secs(fig.get("max")), secs(fig.get("median")), alive))
    notes = []
    for path in pairs[::2]:
        try:
            with open(path) as f:
                fig = json.load(f)
        except (OSError, ValueError):
            continue
        if "client_ended" in fig:
            notes.append(f"{fig['mode']}: the client ended in {fig['client_ended']}")
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    for r in rows:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
    for n in notes:
        print(n)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "summary":
        summary(sys.argv[2:])
        return 0
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    r = sub.add_parser("run")
    r.add_argument("--mode", choices=("proxy", "tun"), required=True)
    r.add_argument("--socks", required=True)
    r.add_argument("--origin-port", type=int, required=True)
    r.add_argument("--ref-log", required=True)
    r.add_argument("--out", required=True)
    r.add_argument("--pid", type=int, required=True)
    r.add_argument("--outage", type=int, default=24)
    r.add_argument("--after", type=int, default=16)
    r.add_argument("ref_argv", nargs="+")
    return run(p.parse_args())


if __name__ == "__main__":
    sys.exit(main())
