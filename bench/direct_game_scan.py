#!/usr/bin/env python3
"""Peers and load for bench/direct_game_scan.sh.

  direct_game_scan.py responder
      in the peers' namespace: answers game handshakes on UDP port 27015 of every
      192.168.0.0/16 address whose last octet is even (from that address); the others never
      answer.
  direct_game_scan.py run --pid PID --flows N --peers N --mode seq|par|churn --origin-port P
      the attack and the measurement (see the shell script); figures on standard output.
      churn: N threads open short flows one after another for --seconds, each sending
      handshakes to --peers peers.
"""
import argparse
import os
import socket
import struct
import threading
import time

from tun_udp_flood import ECHO_PORT, http_get, resolve

IP_PKTINFO = 8
A2S_INFO = b"\xff\xff\xff\xffTSource Engine Query\x00"
A2S_REPLY = b"\xff\xff\xff\xffI" + b"\x11" + b"bench server\x00" * 4


def responder():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
    s.bind(("0.0.0.0", 27015))
    print("responder listening", flush=True)
    while True:
        data, anc, _, addr = s.recvmsg(2048, socket.CMSG_SPACE(12))
        dst = None
        for level, kind, body in anc:
            if level == socket.IPPROTO_IP and kind == IP_PKTINFO:
                dst = body[8:12]
        if dst is None or dst[3] % 2 or not data.startswith(b"\xff\xff\xff\xffT"):
            continue
        info = struct.pack("I4s4s", 0, dst, b"\0\0\0\0")
        try:
            s.sendmsg([A2S_REPLY], [(socket.IPPROTO_IP, IP_PKTINFO, info)], 0, addr)
        except OSError:
            pass


def adapter_socket():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, b"Korvane")
    return s


def open_flow(wait):
    """A new native flow: its socket, after a STUN request through the tunnel and `wait` s."""
    s = adapter_socket()
    s.setblocking(False)
    stun = struct.pack(">HHI", 1, 0, 0x2112A442) + os.urandom(12)
    s.sendto(stun, ("203.0.113.10", 3478))
    time.sleep(wait)
    return s


def handshake(s, a):
    """A game handshake to the LAN host numbered `a`."""
    try:
        s.sendto(A2S_INFO, (f"192.168.{(a >> 8) & 255}.{a & 255}", 27015))
    except BlockingIOError:
        pass


def drain(s, out):
    """Counts the answers queued on `s`."""
    try:
        while s.recv(2048):
            out["answers"] = out.get("answers", 0) + 1
    except OSError:
        pass


def scan(n_peers, first, out):
    """One flow: a STUN request through the tunnel, then a handshake to each peer."""
    s = open_flow(0.3)
    for i in range(n_peers):
        handshake(s, first + i)
        if i % 200 == 199:
            time.sleep(0.1)  # about 2,000 handshakes a second
        drain(s, out)
    s.close()


def churn(first, n_peers, deadline, out):
    """Short flows one after another until the deadline: each a STUN request through the
    tunnel, then handshakes to n_peers peers, then its socket closes. The client's flow
    stays until the flow table pushes it out or it falls idle, so flows end all the time
    on every loop while new ones take sockets."""
    k = 0
    while time.monotonic() < deadline:
        s = open_flow(0.1)
        for i in range(n_peers):
            handshake(s, first + (k * n_peers + i) % 16000)
        time.sleep(0.05)
        drain(s, out)
        s.close()
        out["flows"] = out.get("flows", 0) + 1
        k += 1


def sample(pid, stop, out):
    while not stop.is_set():
        try:
            fds = len(os.listdir(f"/proc/{pid}/fd"))
            with open(f"/proc/{pid}/status") as f:
                rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
        except (OSError, StopIteration):
            break
        out["fds"] = max(out.get("fds", 0), fds)
        out["rss_kb"] = max(out.get("rss_kb", 0), rss)
        time.sleep(0.05)


def probe_udp(echo_ip, deadline):
    """A new flow through the tunnel to the echo: seconds until served, or None."""
    t0 = time.monotonic()
    while time.monotonic() < deadline:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(1.0)
        try:
            s.sendto(b"probe", (echo_ip, ECHO_PORT))
            if s.recvfrom(64)[0] == b"probe":
                return time.monotonic() - t0
        except OSError:
            pass
        finally:
            s.close()
    return None


def probe_tcp(web_ip, origin_port, deadline):
    t0 = time.monotonic()
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((web_ip, origin_port), timeout=5) as s:
                s.settimeout(5)
                if http_get(s):
                    return time.monotonic() - t0
        except OSError:
            time.sleep(0.2)
    return None


def fmt(t):
    return "served in %.2f s" % t if t is not None else "NOT served"


def run_churn(args, echo_ip, web_ip, base_fds, base_rss, peak, stop):
    answers = {}
    deadline = time.monotonic() + args.seconds
    threads = [threading.Thread(target=churn, args=(256 + k * 16000, args.peers, deadline, answers))
               for k in range(args.flows)]
    for t in threads:
        t.start()
    worst_udp, worst_tcp, missed = 0.0, 0.0, 0
    while time.monotonic() < deadline - 25:
        time.sleep(5)
        u = probe_udp(echo_ip, time.monotonic() + 20)
        w = probe_tcp(web_ip, args.origin_port, time.monotonic() + 20)
        missed += (u is None) + (w is None)
        worst_udp = max(worst_udp, u or 0)
        worst_tcp = max(worst_tcp, w or 0)
    for t in threads:
        t.join()
    settle_and_report(
        args, echo_ip, web_ip, base_fds, base_rss, peak, stop, "churn",
        f"churn: {args.flows} threads of short flows x {args.peers} peers for {args.seconds:.0f} s: "
        f"{answers.get('flows', 0)} flows, {answers.get('answers', 0)} answers reached the application",
        f"slowest new UDP flow {worst_udp:.2f} s, slowest new TCP connection {worst_tcp:.2f} s, "
        f"{missed} probes NOT served")


def settle_and_report(args, echo_ip, web_ip, base_fds, base_rss, peak, stop, what, headline, during):
    """Probes once the load has ended, lets the client settle, and prints the figures."""
    after_udp = probe_udp(echo_ip, time.monotonic() + 20)
    after_tcp = probe_tcp(web_ip, args.origin_port, time.monotonic() + 20)
    time.sleep(args.settle)
    stop.set()
    fds_settled = len(os.listdir(f"/proc/{args.pid}/fd"))
    print(headline)
    print(f"descriptors: {base_fds} before, peak {peak.get('fds')}, {fds_settled} {args.settle:.0f} s after")
    print(f"RSS: {base_rss // 1024} MB before, peak {peak.get('rss_kb', 0) // 1024} MB "
          f"(+{(peak.get('rss_kb', 0) - base_rss) // 1024} MB)")
    print(f"during the {what}: {during}")
    print(f"after the {what}: new UDP flow {fmt(after_udp)}, new TCP connection {fmt(after_tcp)}")


def run(args):
    echo_ip, web_ip = resolve("echo.test"), resolve("web.test")
    base_fds = len(os.listdir(f"/proc/{args.pid}/fd"))
    with open(f"/proc/{args.pid}/status") as f:
        base_rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
    stop = threading.Event()
    peak = {}
    threading.Thread(target=sample, args=(args.pid, stop, peak), daemon=True).start()
    if args.mode == "churn":
        return run_churn(args, echo_ip, web_ip, base_fds, base_rss, peak, stop)
    answers = {}
    flows = [threading.Thread(target=scan, args=(args.peers, 256 + k * args.peers, answers))
             for k in range(args.flows)]
    t0 = time.monotonic()
    if args.mode == "par":
        for t in flows:
            t.start()
    else:
        def one_after_another():
            for t in flows:
                t.start()
                t.join()
        runner = threading.Thread(target=one_after_another)
        runner.start()
    time.sleep(1.0)
    during_udp = probe_udp(echo_ip, time.monotonic() + 20)
    during_tcp = probe_tcp(web_ip, args.origin_port, time.monotonic() + 20)
    for t in flows:
        while t.ident is None:
            time.sleep(0.05)
        t.join()
    attack = time.monotonic() - t0
    settle_and_report(
        args, echo_ip, web_ip, base_fds, base_rss, peak, stop, "attack",
        f"attack ({args.mode}): {args.flows} flows x {args.peers} peers in {attack:.1f} s, "
        f"{answers.get('answers', 0)} answers reached the application",
        f"new UDP flow {fmt(during_udp)}, new TCP connection {fmt(during_tcp)}")


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    sub.add_parser("responder")
    r = sub.add_parser("run")
    r.add_argument("--pid", type=int, required=True)
    r.add_argument("--flows", type=int, default=3)
    r.add_argument("--peers", type=int, default=6000)
    r.add_argument("--mode", choices=["seq", "par", "churn"], default="seq")
    r.add_argument("--seconds", type=float, default=240)
    r.add_argument("--origin-port", type=int, required=True)
    r.add_argument("--settle", type=float, default=15)
    args = p.parse_args()
    responder() if args.cmd == "responder" else run(args)


if __name__ == "__main__":
    main()
