#!/usr/bin/env python3
"""Sends lookups whose clients leave before the answer.

    leave_early.py HOST PORT COUNT BATCH PATH

Opens BATCH connections at a time, sends one GET PATH on each, waits a moment so that the
lookups reach the store (where the benchmark keeps them blocked), then closes them all. Prints
how many requests it sent.
"""
import socket
import sys
import time


def main():
    host, port, count, batch, path = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
    request = f"GET {path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode()
    sent = 0
    while sent < count:
        group = []
        for _ in range(min(batch, count - sent)):
            s = socket.create_connection((host, port))
            s.sendall(request)
            group.append(s)
        time.sleep(0.2)
        for s in group:
            s.close()
        sent += len(group)
    print(sent)


if __name__ == "__main__":
    main()
