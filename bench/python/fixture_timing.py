"""How long a Readers of 64 readers on free ports takes to be ready and to be torn down.

    PYTHONPATH=python /usr/bin/python3 bench/python/fixture_timing.py [--runs 50] [--hosts]

Ready: the constructor has returned (every reader started, listening, its port known). Torn down: close()
has returned (every library thread ended, every callback delivered). With --hosts a plain-session host is
connected to every reader, and present, before the teardown.
"""
import argparse
import socket
import statistics
import time

from zelktcp import Readers


def connect_all(readers) -> list[socket.socket]:
    hosts = []
    for reader in readers:
        sock = socket.create_connection(reader.address, timeout=10)
        sock.recv(8)  # HELO
        sock.sendall(bytes([2, 0x50]))
        hosts.append(sock)
    for reader in readers:
        reader.wait_host_present(timeout=30)
    return hosts


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=50)
    parser.add_argument("--count", type=int, default=64)
    parser.add_argument("--hosts", action="store_true")
    arguments = parser.parse_args()
    ready, down = [], []
    for _ in range(arguments.runs):
        started = time.perf_counter()
        readers = Readers(count=arguments.count)
        ready.append(time.perf_counter() - started)
        hosts = connect_all(readers) if arguments.hosts else []
        started = time.perf_counter()
        readers.close()
        down.append(time.perf_counter() - started)
        for sock in hosts:
            sock.close()
    for name, values in (("ready", ready), ("teardown", down)):
        values_ms = sorted(v * 1000 for v in values)
        print(f"{name:8} {arguments.count} readers{' with hosts' if arguments.hosts else ''}: "
              f"median {statistics.median(values_ms):.2f} ms, "
              f"p90 {values_ms[int(len(values_ms) * 0.9) - 1]:.2f} ms, max {values_ms[-1]:.2f} ms "
              f"({arguments.runs} runs)")


if __name__ == "__main__":
    main()
