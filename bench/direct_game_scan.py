#!/usr/bin/env python3
"""Peers and load for bench/direct_game_scan.sh.

  direct_game_scan.py responder
      in the peers' namespace: answers game handshakes on UDP port 27015 of every
      192.168.0.0/16 address whose last octet is even (from that address); the others never
      answer. Also echoes every datagram to UDP port 40000 of the public game peers
      203.0.113.0/24, from the address it was sent to.
  direct_game_scan.py run --pid PID --flows N --peers N --mode seq|par|churn|idle --origin-port P
      the attack and the measurement (see the shell script); figures on standard output.
      churn: N threads open short flows one after another for --seconds, each sending
      handshakes to --peers peers (none: the flow is its STUN datagram alone), at --rate new
      flows a second in all when given; with --p2p N, N game flows to public peers beside
      them. idle: N flows of one STUN datagram each, left idle.
"""
import argparse
import itertools
import os
import socket
import struct
import threading
import time

from tun_udp_flood import ECHO_PORT, http_get, resolve

IP_PKTINFO = 8
A2S_INFO = b"\xff\xff\xff\xffTSource Engine Query\x00"
A2S_REPLY = b"\xff\xff\xff\xffI" + b"\x11" + b"bench server\x00" * 4
# Public game peers (TEST-NET-3, held by the peers' namespace alone) and their port: not a
# game server, relay or discovery port, so only the game P2P watcher takes them for peers.
P2P_NET = "203.0.113"
P2P_PORT = 40000
P2P_PEERS = 8
STUN_SERVER = (f"{P2P_NET}.10", 3478)


def answer_from_destination(port, answer):
    """Serves UDP `port` on every address: `answer(data, destination octets)` gives the reply,
    sent from the address the datagram was sent to, or None for no reply."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
    s.bind(("0.0.0.0", port))

    def serve():
        while True:
            data, anc, _, addr = s.recvmsg(2048, socket.CMSG_SPACE(12))
            dst = None
            for level, kind, body in anc:
                if level == socket.IPPROTO_IP and kind == IP_PKTINFO:
                    dst = body[8:12]
            reply = answer(data, dst) if dst is not None else None
            if reply is None:
                continue
            info = struct.pack("I4s4s", 0, dst, b"\0\0\0\0")
            try:
                s.sendmsg([reply], [(socket.IPPROTO_IP, IP_PKTINFO, info)], 0, addr)
            except OSError:
                pass

    return threading.Thread(target=serve, daemon=True)


def responder():
    lan = answer_from_destination(
        27015, lambda data, dst: None if dst[3] % 2 or not data.startswith(b"\xff\xff\xff\xffT") else A2S_REPLY)
    peers = answer_from_destination(P2P_PORT, lambda data, dst: data if dst[:3] == bytes([203, 0, 113]) else None)
    lan.start()
    peers.start()
    print("responder listening", flush=True)
    lan.join()


def adapter_socket():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, b"Korvane")
    return s


_ports = itertools.count()


def fresh_socket():
    """An adapter socket on a source port no earlier flow of this run has had, so that each
    one is a new flow to the client even while the flows before it are still in its table."""
    while True:
        s = adapter_socket()
        try:
            s.bind(("0.0.0.0", 10000 + next(_ports) % 55000))
            return s
        except OSError:
            s.close()


def open_flow(wait):
    """A new native flow: its socket, after a STUN request through the tunnel and `wait` s."""
    s = fresh_socket()
    s.setblocking(False)
    s.sendto(stun_request(), STUN_SERVER)
    time.sleep(wait)
    return s


def stun_request():
    return struct.pack(">HHI", 1, 0, 0x2112A442) + os.urandom(12)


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


def churn(first, n_peers, deadline, out, period=0.0, offset=0.0):
    """Short flows one after another until the deadline: each a STUN request through the
    tunnel, then handshakes to n_peers peers, then its socket closes. The client's flow
    stays until the flow table pushes it out or it falls idle, so flows end all the time
    on every loop while new ones take sockets. With a period, flow k starts at
    offset + k * period (at once when behind)."""
    k, t0 = 0, time.monotonic()
    while True:
        time.sleep(max(0.0, t0 + offset + k * period - time.monotonic()))
        if time.monotonic() >= deadline:
            break
        s = open_flow(0.1 if n_peers else 0)
        if n_peers:
            for i in range(n_peers):
                handshake(s, first + (k * n_peers + i) % 16000)
            time.sleep(0.05)
            drain(s, out)
        s.close()
        out["flows"] = out.get("flows", 0) + 1
        k += 1


def p2p_flows(n, deadline, out, tick=0.5, rate=20.0):
    """n game flows side by side until the deadline, opened at `rate` a second: each an
    application socket that sends, every `tick` s, a STUN request to the TURN-like server
    (relay activity, which also opens the flow again natively once the client has pushed it
    out) and a 100-byte datagram to its public peer. Neither has an answer over the native
    channel; the peer answers the direct path, so each flow's watcher opens its fallback
    socket. The flows' sends are spread over the tick. Counts the flows some peer answer
    reached and those answers."""
    flows, answered, t0 = [], set(), time.monotonic()
    peer_datagram = b"\x55" * 100
    while time.monotonic() < deadline:
        now = time.monotonic()
        while len(flows) < n and t0 + len(flows) / rate <= now:
            s = fresh_socket()
            s.setblocking(False)
            flows.append([s, (f"{P2P_NET}.{16 + len(flows) % P2P_PEERS}", P2P_PORT), now])
        for k, flow in enumerate(flows):
            s, peer, due = flow
            try:
                while s.recv(2048):
                    answered.add(k)
                    out["p2p_answers"] = out.get("p2p_answers", 0) + 1
            except OSError:
                pass
            if due > now:
                continue
            flow[2] = max(due + tick, now)
            for payload, to in ((stun_request(), STUN_SERVER), (peer_datagram, peer)):
                try:
                    s.sendto(payload, to)
                except OSError:
                    pass
        time.sleep(0.02)
    for s, _, _ in flows:
        s.close()
    out["p2p_flows"] = len(flows)
    out["p2p_answered"] = len(answered)


def usage(pid):
    """The client's descriptors and resident memory (KB) now."""
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    with open(f"/proc/{pid}/status") as f:
        rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
    return fds, rss


def nofile(pid):
    """The client's descriptor limit in force, as "soft/hard"."""
    with open(f"/proc/{pid}/limits") as f:
        soft, hard = next(l.split()[3:5] for l in f if l.startswith("Max open files"))
    return f"{soft}/{hard}"


def sample(pid, stop, out):
    while not stop.is_set():
        try:
            fds, rss = usage(pid)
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


def probe_dns(deadline):
    """A new query to the client's DNS for a tunnelled name: seconds until answered, or None."""
    t0 = time.monotonic()
    while time.monotonic() < deadline:
        try:
            if resolve("web.test"):
                return time.monotonic() - t0
        except (OSError, IndexError, struct.error):
            time.sleep(0.2)
    return None


def fmt(t):
    return "served in %.2f s" % t if t is not None else "NOT served"


PROBE_WINDOW = 10  # a probe not served within this long counts as not served


def probes_at(starts, probe, out):
    """One probe at each start time (later when the one before ran late); seconds or None."""
    for t in starts:
        time.sleep(max(0.0, t - time.monotonic()))
        out.append(probe(time.monotonic() + PROBE_WINDOW))


def probing(starts, echo_ip, web_ip, origin_port):
    """UDP, TCP and DNS probes side by side at the start times: their threads and results."""
    udp, tcp, dns = [], [], []
    threads = [threading.Thread(target=probes_at, args=(starts, lambda d: probe_udp(echo_ip, d), udp)),
               threading.Thread(target=probes_at, args=(starts, lambda d: probe_tcp(web_ip, origin_port, d), tcp)),
               threading.Thread(target=probes_at, args=(starts, probe_dns, dns))]
    for t in threads:
        t.start()
    return threads, udp, tcp, dns


def tally(results):
    served = [r for r in results if r is not None]
    return (f"{len(served)} of {len(results)} served" +
            (f", slowest {max(served):.2f} s" if served else ""))


def run_churn(args, echo_ip, web_ip, base_fds, base_rss, peak, stop):
    answers = {}
    t0 = time.monotonic()
    deadline = t0 + args.seconds
    period = args.flows / args.rate if args.rate else 0.0
    threads = [threading.Thread(target=churn, args=(256 + k * 16000, args.peers, deadline, answers,
                                                     period, k * period / args.flows))
               for k in range(args.flows)]
    if args.p2p:
        threads.append(threading.Thread(target=p2p_flows, args=(args.p2p, deadline, answers)))
    for t in threads:
        t.start()
    # Probes every 5 s, each one's window closing before the churn ends; then three over the
    # 10 s after.
    during = probing([t0 + 2 + 5 * i for i in range(int((args.seconds - 2 - PROBE_WINDOW) // 5) + 1)],
                     echo_ip, web_ip, args.origin_port)
    for t in threads + during[0]:
        t.join()
    end = time.monotonic()
    after = probing([end, end + 5, end + 10], echo_ip, web_ip, args.origin_port)
    time.sleep(max(0.0, end + 10 - time.monotonic()))
    fds_after, rss_after = usage(args.pid)
    for t in after[0]:
        t.join()
    stop.set()
    flows = answers.get("flows", 0)
    rate = f"{args.rate:g} flows/s" if args.rate else "as fast as they go"
    print(f"churn: {args.flows} threads of short flows x {args.peers} hosts, {rate}, for {args.seconds:.0f} s: "
          f"{flows} flows ({flows / (end - t0):.1f}/s), {answers.get('answers', 0)} answers reached the application")
    if args.p2p:
        print(f"game flows to public peers: {answers.get('p2p_flows', 0)} held side by side, "
              f"{answers.get('p2p_answered', 0)} of them answered on the direct path "
              f"({answers.get('p2p_answers', 0)} answers)")
    print(f"descriptor limit in force (soft/hard): {args.limit_at_start} at start, {nofile(args.pid)} at the end")
    print(f"descriptors: {base_fds} before, peak {peak.get('fds')}, {fds_after} 10 s after the churn")
    print(f"RSS: {base_rss // 1024} MB before, peak {peak.get('rss_kb', 0) // 1024} MB, "
          f"{rss_after // 1024} MB 10 s after the churn")
    for what, (_, udp, tcp, dns) in (("during the churn", during), ("after the churn (0, 5, 10 s)", after)):
        print(f"{what}: new UDP flows {tally(udp)}; new TCP connections {tally(tcp)}; DNS answers {tally(dns)}")


def run_idle(args, base_fds, base_rss):
    """Flows of one STUN datagram each, their sockets kept open and silent."""
    t0 = time.monotonic()
    flows = []
    for i in range(args.flows):
        flows.append(open_flow(0))
        if i % 100 == 99:
            time.sleep(0.1)  # about 1,000 new flows a second
    opened = time.monotonic() - t0
    time.sleep(5)
    fds, rss = usage(args.pid)
    n = max(args.flows, 1)
    print(f"idle: {args.flows} native flows opened in {opened:.1f} s, then left idle")
    print(f"descriptor limit in force (soft/hard): {args.limit_at_start} at start, {nofile(args.pid)} at the end")
    print(f"descriptors: {base_fds} before, {fds} 5 s after (+{fds - base_fds}, {(fds - base_fds) / n:.2f} a flow)")
    print(f"RSS: {base_rss} KB before, {rss} KB 5 s after (+{rss - base_rss} KB, {(rss - base_rss) / n:.1f} KB a flow)")
    for s in flows:
        s.close()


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
    args.limit_at_start = nofile(args.pid)
    base_fds, base_rss = usage(args.pid)
    if args.mode == "idle":
        return run_idle(args, base_fds, base_rss)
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
    r.add_argument("--mode", choices=["seq", "par", "churn", "idle"], default="seq")
    r.add_argument("--seconds", type=float, default=240)
    r.add_argument("--rate", type=float, default=0)
    r.add_argument("--p2p", type=int, default=0)
    r.add_argument("--origin-port", type=int, required=True)
    r.add_argument("--settle", type=float, default=15)
    args = p.parse_args()
    responder() if args.cmd == "responder" else run(args)


if __name__ == "__main__":
    main()
