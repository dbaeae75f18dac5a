"""The exchanges of the Wine runs: sends one chunk over TCP or UDP to the
collector from a given loopback address, or finds a free port.

  peer.py free-port
  peer.py tcp SOURCE PORT TEXT
  peer.py udp SOURCE PORT TEXT
"""
import random
import socket
import sys
import time


def ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def free_port():
    # A port that neither a TCP listener nor a UDP socket holds on any address,
    # taken below the ephemeral range, so that no other program's outgoing
    # connection picks it meanwhile.
    low = ephemeral_low()
    for _ in range(200):
        port = random.randint(10000, max(10001, low - 1))
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as tcp:
                tcp.bind(("0.0.0.0", port))
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
                udp.bind(("0.0.0.0", port))
        except OSError:
            continue
        return port
    raise SystemExit("no free port")


def connect(source, port):
    # The collector may still be starting: retry a refused connection for a while.
    deadline = time.monotonic() + 20
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=10,
                                            source_address=(source, 0))
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)


def send_tcp(source, port, text):
    with connect(source, port) as s:
        s.sendall(text.encode("latin-1"))
        # Give the collector the chunk before the close, which closes the file.
        time.sleep(0.5)


def send_udp(source, port, text):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((source, 0))
        s.sendto(text.encode("latin-1"), ("127.0.0.1", port))


def main(argv):
    if argv[1:2] == ["free-port"]:
        print(free_port())
    elif len(argv) == 5 and argv[1] in ("tcp", "udp"):
        (send_tcp if argv[1] == "tcp" else send_udp)(argv[2], int(argv[3]), argv[4])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
