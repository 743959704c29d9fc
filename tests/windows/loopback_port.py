"""A loopback port for a program that the checks under wine start."""
import os
import random
import socket
import time


def free_port():
    """A free loopback port below the system's range of ephemeral ports: wine takes seconds to
    start the program, and in that time a port of that range may become the source port of
    some other connection on this busy machine, which the program could then not bind."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    rng = random.Random(os.getpid() ^ time.monotonic_ns())
    for _ in range(200):
        port = rng.randrange(10000, max(low, 10001))
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
