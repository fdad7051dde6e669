#!/usr/bin/env python3
"""The two ends of bench/soak.sh.

  soak_load.py origin PORT [PORT ...]
      a loopback origin on each port, until killed. The first line a connection sends
      says what it wants: "echo" (echo everything until the end), "get N" (N bytes, then
      the end), "silent" (nothing is read, sent or closed, ever).
  soak_load.py load --proxy HOST:PORT --tunnel-target HOST:PORT --direct-target HOST:PORT
                    --udp-echo HOST:PORT --seconds S [--workers W]
      W workers through the SOCKS5 proxy for S seconds, each picking at random among:
      an echo exchange closed cleanly, a download read whole, a download abandoned with a
      reset half-way, a download abandoned by a plain close half-way, a client that sends
      its FIN to a silent target and leaves, a silent connection reset by the client, and
      a UDP association that echoes a few datagrams; each through the tunnel or Direct.
      Prints one JSON line: counts per kind, failures by kind of error.
"""

import argparse
import asyncio
import collections
import json
import random
import resource
import socket
import struct
import sys
import time


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


# ---- origin ---------------------------------------------------------------------------

BLOCK = bytes(range(256)) * 256  # 64 KiB


async def serve(reader, writer):
    try:
        line = await reader.readline()
        if line.startswith(b"echo"):
            while data := await reader.read(65536):
                writer.write(data)
                await writer.drain()
        elif line.startswith(b"get "):
            left = int(line.split()[1])
            while left > 0:
                piece = BLOCK[: min(left, len(BLOCK))]
                writer.write(piece)
                await writer.drain()
                left -= len(piece)
        elif line.startswith(b"silent"):
            await asyncio.Event().wait()  # until the connection is torn down from elsewhere
    except (ConnectionError, OSError, asyncio.CancelledError):
        pass
    finally:
        writer.close()


class UdpEcho(asyncio.DatagramProtocol):
    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        self.transport.sendto(data, addr)


async def origin(ports):
    servers = [await asyncio.start_server(serve, "127.0.0.1", p, backlog=4096) for p in ports]
    loop = asyncio.get_running_loop()
    # The UDP echo listens on the first port's number.
    await loop.create_datagram_endpoint(UdpEcho, local_addr=("127.0.0.1", ports[0]))
    print("origin listening on " + ",".join(str(p) for p in ports), flush=True)
    await asyncio.gather(*(s.serve_forever() for s in servers))


# ---- load -----------------------------------------------------------------------------


def host_port(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


def socks_addr(host, port):
    return b"\x01" + socket.inet_aton(host) + struct.pack(">H", port)


async def socks_connect(proxy, target, timeout):
    reader, writer = await asyncio.wait_for(asyncio.open_connection(*proxy), timeout)
    try:
        writer.write(b"\x05\x01\x00")
        if await asyncio.wait_for(reader.readexactly(2), timeout) != b"\x05\x00":
            raise RuntimeError("greeting refused")
        writer.write(b"\x05\x01\x00" + socks_addr(*target))
        reply = await asyncio.wait_for(reader.readexactly(10), timeout)
        if reply[1] != 0:
            raise RuntimeError(f"reply {reply[1]}")
    except BaseException:
        writer.close()
        raise
    return reader, writer


def reset(writer):
    sock = writer.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    writer.close()


async def echo_exchange(reader, writer, timeout):
    writer.write(b"echo\n")
    for i in range(random.randint(1, 20)):
        line = (f"line {i} " + "x" * random.randint(0, 2000) + "\n").encode()
        writer.write(line)
        if await asyncio.wait_for(reader.readexactly(len(line)), timeout) != line:
            raise RuntimeError("echo differs")
    writer.write_eof()
    if await asyncio.wait_for(reader.read(), timeout) != b"":
        raise RuntimeError("bytes after the end")
    writer.close()


async def download(reader, writer, timeout, abandon):
    size = random.choice([64 << 10, 1 << 20, 8 << 20])
    writer.write(f"get {size}\n".encode())
    got = 0
    stop_at = size // 2 if abandon else size
    while got < stop_at:
        data = await asyncio.wait_for(reader.read(65536), timeout)
        if not data:
            raise RuntimeError("download cut short")
        got += len(data)
    if abandon == "reset":
        reset(writer)
    else:
        writer.close()


async def silent(reader, writer, how):
    writer.write(b"silent\n")
    await writer.drain()
    await asyncio.sleep(random.uniform(0.1, 2.0))
    if how == "fin":
        writer.write_eof()  # the target never answers: the connection stays half-closed
        await asyncio.sleep(random.uniform(0.1, 1.0))
        writer.close()
    else:
        reset(writer)


class UdpClient(asyncio.DatagramProtocol):
    def __init__(self):
        self.replies = asyncio.Queue()

    def datagram_received(self, data, addr):
        self.replies.put_nowait(data)


async def udp_association(proxy, udp_echo, timeout):
    reader, writer = await asyncio.wait_for(asyncio.open_connection(*proxy), timeout)
    transport = None
    try:
        writer.write(b"\x05\x01\x00")
        if await asyncio.wait_for(reader.readexactly(2), timeout) != b"\x05\x00":
            raise RuntimeError("greeting refused")
        writer.write(b"\x05\x03\x00" + socks_addr("0.0.0.0", 0))
        reply = await asyncio.wait_for(reader.readexactly(10), timeout)
        if reply[1] != 0:
            raise RuntimeError(f"udp reply {reply[1]}")
        relay = (socket.inet_ntoa(reply[4:8]), struct.unpack(">H", reply[8:10])[0])
        loop = asyncio.get_running_loop()
        transport, proto = await loop.create_datagram_endpoint(UdpClient, local_addr=("127.0.0.1", 0))
        header = b"\x00\x00\x00" + socks_addr(*udp_echo)
        for i in range(random.randint(1, 10)):
            payload = f"dgram {i}".encode() + b"y" * random.randint(0, 1200)
            transport.sendto(header + payload, relay)
            data = await asyncio.wait_for(proto.replies.get(), 5)
            if data[len(header):] != payload:
                raise RuntimeError("udp echo differs")
    finally:
        if transport is not None:
            transport.close()
        writer.close()


KINDS = ["echo", "download", "abandon_reset", "abandon_close", "silent_fin", "silent_reset", "udp"]
WEIGHTS = [30, 15, 15, 10, 10, 10, 10]


async def load(args):
    proxy = host_port(args.proxy)
    targets = {"tunnel": host_port(args.tunnel_target), "direct": host_port(args.direct_target)}
    udp_echo = host_port(args.udp_echo)
    counts = collections.Counter()
    errors = collections.Counter()
    end = time.monotonic() + args.seconds

    async def one(kind, road):
        if kind == "udp":
            return await udp_association(proxy, udp_echo, args.timeout)
        reader, writer = await socks_connect(proxy, targets[road], args.timeout)
        try:
            if kind == "echo":
                await echo_exchange(reader, writer, args.timeout)
            elif kind == "download":
                await download(reader, writer, args.timeout, None)
            elif kind == "abandon_reset":
                await download(reader, writer, args.timeout, "reset")
            elif kind == "abandon_close":
                await download(reader, writer, args.timeout, "close")
            elif kind == "silent_fin":
                await silent(reader, writer, "fin")
            elif kind == "silent_reset":
                await silent(reader, writer, "reset")
        finally:
            writer.close()

    async def worker():
        while time.monotonic() < end:
            kind = random.choices(KINDS, WEIGHTS)[0]
            road = random.choice(["tunnel", "direct"])
            name = kind if kind == "udp" else f"{kind}/{road}"
            try:
                await one(kind, road)
                counts[name] += 1
            except Exception as e:  # every failure is counted by kind
                errors[f"{name}: {type(e).__name__}" + (f": {e}" if str(e) else "")] += 1

    started = time.monotonic()
    await asyncio.gather(*(worker() for _ in range(args.workers)))
    result = {
        "seconds": round(time.monotonic() - started, 1),
        "done": sum(counts.values()),
        "failed": sum(errors.values()),
        "kinds": dict(sorted(counts.items())),
        "errors": dict(errors.most_common(8)),
    }
    print(json.dumps(result), flush=True)


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="mode", required=True)
    o = sub.add_parser("origin")
    o.add_argument("ports", type=int, nargs="+")
    l = sub.add_parser("load")
    l.add_argument("--proxy", required=True)
    l.add_argument("--tunnel-target", required=True)
    l.add_argument("--direct-target", required=True)
    l.add_argument("--udp-echo", required=True)
    l.add_argument("--seconds", type=float, required=True)
    l.add_argument("--workers", type=int, default=50)
    l.add_argument("--timeout", type=float, default=30.0)
    args = parser.parse_args()
    raise_fd_limit()
    asyncio.run(origin(args.ports) if args.mode == "origin" else load(args))


if __name__ == "__main__":
    sys.exit(main())
