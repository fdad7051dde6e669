#!/usr/bin/env python3
"""Peers and load for bench/tun_udp_flood.sh.

  tun_udp_flood.py peers ORIGIN_PORT
      silent UDP peers on 127.0.0.1:9000-9003, a UDP echo on 127.0.0.1:9100, and on
      127.0.0.1:ORIGIN_PORT a TCP origin that answers one request with a short HTTP reply.
  tun_udp_flood.py run --pid PID --socks HOST:PORT --origin-port P --count N --flood-secs S
      the measurement (see the shell script); figures on standard output.
"""
import argparse
import os
import socket
import struct
import sys
import threading
import time

SINK_PORTS = [9000, 9001, 9002, 9003]
ECHO_PORT = 9100
REPLY = b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"


def peers(origin_port):
    sinks = []
    for p in SINK_PORTS:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", p))
        sinks.append(s)  # never read: the flood's datagrams are dropped at its buffer

    echo = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    echo.bind(("127.0.0.1", ECHO_PORT))

    def echo_loop():
        while True:
            data, addr = echo.recvfrom(65535)
            echo.sendto(data, addr)

    threading.Thread(target=echo_loop, daemon=True).start()

    origin = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    origin.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    origin.bind(("127.0.0.1", origin_port))
    origin.listen(1024)

    def serve(c):
        try:
            c.settimeout(30)
            buf = b""
            while b"\r\n\r\n" not in buf:
                chunk = c.recv(4096)
                if not chunk:
                    return
                buf += chunk
            c.sendall(REPLY)
        except OSError:
            pass
        finally:
            c.close()

    print("peers listening", flush=True)
    while True:
        c, _ = origin.accept()
        threading.Thread(target=serve, args=(c,), daemon=True).start()


def resolve(name, server=("127.0.0.1", 53)):
    """An A query to the client's split DNS; the first address."""
    qid = os.getpid() & 0xFFFF
    q = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    for label in name.split("."):
        q += bytes([len(label)]) + label.encode()
    q += b"\x00" + struct.pack(">HH", 1, 1)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(5)
    s.sendto(q, server)
    data, _ = s.recvfrom(4096)
    s.close()
    # Skip the header and the question, then read answers until an A record.
    pos = 12
    while data[pos] != 0:
        pos += 1 + data[pos]
    pos += 5
    ancount = struct.unpack(">H", data[6:8])[0]
    for _ in range(ancount):
        if data[pos] & 0xC0 == 0xC0:
            pos += 2
        else:
            while data[pos] != 0:
                pos += 1 + data[pos]
            pos += 1
        rtype, _, _, rdlen = struct.unpack(">HHIH", data[pos:pos + 10])
        pos += 10
        if rtype == 1 and rdlen == 4:
            return socket.inet_ntoa(data[pos:pos + 4])
        pos += rdlen
    raise RuntimeError(f"no A record for {name}")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def http_get(sock):
    sock.sendall(b"GET / HTTP/1.0\r\nHost: web.test\r\n\r\n")
    buf = b""
    while True:
        chunk = sock.recv(4096)
        if not chunk:
            break
        buf += chunk
    return buf.endswith(b"ok")


def socks_greet(sock):
    sock.sendall(b"\x05\x01\x00")
    if sock.recv(2) != b"\x05\x00":
        raise RuntimeError("greeting refused")


def recv_n(sock, n):
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            return buf
        buf += chunk
    return buf


def socks_fetch(proxy, origin_port, timeout):
    """A SOCKS5 CONNECT to web.test and one request; seconds taken, or None on failure."""
    t0 = time.monotonic()
    try:
        s = socket.create_connection(proxy, timeout=timeout)
        s.settimeout(timeout)
        socks_greet(s)
        name = b"web.test"
        s.sendall(b"\x05\x01\x00\x03" + bytes([len(name)]) + name + struct.pack(">H", origin_port))
        reply = recv_n(s, 10)
        if len(reply) != 10 or reply[1] != 0:
            s.close()
            return None
        ok = http_get(s)
        s.close()
        return time.monotonic() - t0 if ok else None
    except OSError:
        return None


def socks_phase(proxy, origin_port, n=96):
    assocs = []
    for _ in range(n):
        s = socket.create_connection(proxy, timeout=5)
        socks_greet(s)
        s.sendall(b"\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00")
        assocs.append(s)
    # Those past the pool's share wait; the fetch runs meanwhile.
    time.sleep(1.0)
    fetch = socks_fetch(proxy, origin_port, 30)
    held = 0
    for s in assocs:
        s.settimeout(15)
        try:
            r = recv_n(s, 10)
            held += 1 if len(r) == 10 and r[1] == 0 else 0
        except OSError:
            pass
    for s in assocs:
        s.close()
    return held, fetch


def tcp_probe(web_ip, origin_port, t_end, out):
    while time.monotonic() - t_end < 120:
        try:
            s = socket.create_connection((web_ip, origin_port), timeout=15)
            s.settimeout(15)
            if http_get(s):
                out["tcp"] = time.monotonic() - t_end
                s.close()
                return
            s.close()
        except OSError:
            pass
        out["tcp_attempts"] = out.get("tcp_attempts", 0) + 1
        time.sleep(0.2)


def udp_probe(echo_ip, t_end, out):
    while time.monotonic() - t_end < 120:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # a new socket: a new flow
        s.settimeout(1.0)
        try:
            s.sendto(b"probe", (echo_ip, ECHO_PORT))
            data, _ = s.recvfrom(64)
            if data == b"probe":
                out["udp"] = time.monotonic() - t_end
                s.close()
                return
        except OSError:
            pass
        s.close()
        out["udp_attempts"] = out.get("udp_attempts", 0) + 1


def run(args):
    host, port = args.socks.rsplit(":", 1)
    proxy = (host, int(port))
    sink_ip = resolve("sink.test")
    echo_ip = resolve("echo.test")
    web_ip = resolve("web.test")
    print(f"fake addresses: sink {sink_ip}, echo {echo_ip}, web {web_ip}")

    base = socks_fetch(proxy, args.origin_port, 30)
    print(f"socks fetch, idle client: {base:.3f} s" if base is not None else "socks fetch, idle client: failed")
    held, fetch = socks_phase(proxy, args.origin_port)
    print(f"socks: {held} of 96 associations confirmed; fetch meanwhile: "
          + (f"{fetch:.3f} s" if fetch is not None else "failed"))
    time.sleep(2.0)  # the associations' streams are reset and their places given back

    # The flood: one datagram from each new socket; sockets are closed at once, so a
    # source port may come back, with another destination port.
    t0 = time.monotonic()
    for i in range(args.count):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            s.sendto(b"flood", (sink_ip, SINK_PORTS[i % len(SINK_PORTS)]))
        except OSError:
            pass
        s.close()
        ahead = t0 + args.flood_secs * (i + 1) / args.count - time.monotonic()
        if ahead > 0:
            time.sleep(ahead)
    t_end = time.monotonic()
    cpu0 = cpu_seconds(args.pid)
    print(f"flood: {args.count} datagrams in {t_end - t0:.2f} s")

    out = {}
    probes = [threading.Thread(target=tcp_probe, args=(web_ip, args.origin_port, t_end, out)),
              threading.Thread(target=udp_probe, args=(echo_ip, t_end, out))]
    for p in probes:
        p.start()
    time.sleep(max(0.0, t_end + 20 - time.monotonic()))
    cpu20 = cpu_seconds(args.pid)
    for p in probes:
        p.join()
    tcp = out.get("tcp")
    udp = out.get("udp")
    print("new TCP connection served after the flood: "
          + (f"{tcp:.2f} s" if tcp is not None else "never") + f" ({out.get('tcp_attempts', 0)} failed attempts)")
    print("new UDP flow answered after the flood: "
          + (f"{udp:.2f} s" if udp is not None else "never") + f" ({out.get('udp_attempts', 0)} unanswered attempts)")
    print(f"client CPU time in the 20 s after the flood: {cpu20 - cpu0:.2f} s")


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    pe = sub.add_parser("peers")
    pe.add_argument("origin_port", type=int)
    r = sub.add_parser("run")
    r.add_argument("--pid", type=int, required=True)
    r.add_argument("--socks", required=True)
    r.add_argument("--origin-port", type=int, required=True)
    r.add_argument("--count", type=int, default=100000)
    r.add_argument("--flood-secs", type=float, default=3.0)
    args = p.parse_args()
    if args.cmd == "peers":
        peers(args.origin_port)
    else:
        run(args)


if __name__ == "__main__":
    sys.exit(main())
