#!/usr/bin/env python3
"""The two ends of bench/socks_scale.sh.

  socks_scale_load.py origin PORT [PORT ...]
      an echo server on 127.0.0.1 at each port, until killed
  socks_scale_load.py load --proxy HOST:PORT --target HOST:PORT --clients N
      N SOCKS5 clients through the proxy to the target, all held open at once: each
      connects, sends one line and waits for its echo, then stays open until every other
      client has finished too. Prints one JSON line: served, failed, the most open at
      once, seconds taken and the kinds of failure.
"""

import argparse
import asyncio
import collections
import json
import resource
import socket
import struct
import sys
import time


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


async def echo(reader, writer):
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        writer.close()


async def origin(ports):
    servers = [await asyncio.start_server(echo, "127.0.0.1", p, backlog=4096) for p in ports]
    print("origin listening on " + ",".join(str(p) for p in ports), flush=True)
    await asyncio.gather(*(s.serve_forever() for s in servers))


def host_port(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


async def load(args):
    proxy = host_port(args.proxy)
    target_host, target_port = host_port(args.target)
    request = b"\x05\x01\x00\x01" + socket.inet_aton(target_host) + struct.pack(">H", target_port)
    # Handshakes in progress at once, below the listener's backlog of 128: the clients
    # arrive in waves and then all stay open together.
    gate = asyncio.Semaphore(args.opening)
    release = asyncio.Event()
    state = {"served": 0, "failed": 0, "open": 0, "most_open": 0, "done": 0}
    errors = collections.Counter()

    def finished():
        state["done"] += 1
        if state["done"] == args.clients:
            release.set()

    async def client(i):
        writer = None
        try:
            async with gate:
                reader, writer = await asyncio.wait_for(asyncio.open_connection(*proxy), args.timeout)
                state["open"] += 1
                state["most_open"] = max(state["most_open"], state["open"])
                writer.write(b"\x05\x01\x00")
                if await asyncio.wait_for(reader.readexactly(2), args.timeout) != b"\x05\x00":
                    raise RuntimeError("greeting refused")
                writer.write(request)
                reply = await asyncio.wait_for(reader.readexactly(10), args.timeout)
                if reply[1] != 0:
                    raise RuntimeError(f"reply {reply[1]}")
                line = f"hello {i}\n".encode()
                writer.write(line)
                if await asyncio.wait_for(reader.readexactly(len(line)), args.timeout) != line:
                    raise RuntimeError("echo differs")
            state["served"] += 1
            finished()
            await release.wait()
        except Exception as e:  # every failure is counted by kind
            state["failed"] += 1
            errors[type(e).__name__ + (": " + str(e) if str(e) else "")] += 1
            finished()
        finally:
            if writer is not None:
                state["open"] -= 1
                writer.close()

    started = time.monotonic()
    await asyncio.gather(*(client(i) for i in range(args.clients)))
    result = dict(state, seconds=round(time.monotonic() - started, 1), errors=dict(errors.most_common(5)))
    del result["open"], result["done"]
    print(json.dumps(result), flush=True)


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="mode", required=True)
    o = sub.add_parser("origin")
    o.add_argument("ports", type=int, nargs="+")
    l = sub.add_parser("load")
    l.add_argument("--proxy", required=True)
    l.add_argument("--target", required=True)
    l.add_argument("--clients", type=int, default=10000)
    l.add_argument("--opening", type=int, default=100)
    l.add_argument("--timeout", type=float, default=60.0)
    args = parser.parse_args()
    raise_fd_limit()
    asyncio.run(origin(args.ports) if args.mode == "origin" else load(args))


if __name__ == "__main__":
    sys.exit(main())
