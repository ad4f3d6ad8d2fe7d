"""A relay between two Unix sockets that counts the HTTP requests it carries.

Usage: count_proxy.py <upstream socket> <listen socket> <count file>
Relays every connection made to the listen socket to the upstream socket and
rewrites the count file, as JSON, with the connections accepted, the requests
seen and the container listings (GET .../containers/json) among them.
"""
import json
import os
import re
import socket
import sys
import threading

REQUEST = re.compile(rb"(?:^|\r\n)(GET|POST|PUT|DELETE|HEAD) (\S+) HTTP/1\.[01]\r\n")
counts = {"connections": 0, "requests": 0, "listings": 0}
lock = threading.Lock()


def save(count_file):
    tmp = count_file + ".tmp"
    with open(tmp, "w") as f:
        json.dump(counts, f)
    os.replace(tmp, count_file)


def pump(src, dst, count_file=None):
    seen = b""
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            if count_file is not None:
                # Keep the end of what came before, so a request line split
                # across two reads is still found exactly once.
                seen = seen[-4096:] + data
                found = list(REQUEST.finditer(seen))
                ends = [m.end() for m in found]
                new = [m for m, e in zip(found, ends) if e > len(seen) - len(data)]
                if new:
                    with lock:
                        for m in new:
                            counts["requests"] += 1
                            if m.group(1) == b"GET" and m.group(2).split(b"?")[0].endswith(
                                    b"/containers/json"):
                                counts["listings"] += 1
                        save(count_file)
                seen = seen[max(ends) if ends else 0:]
            dst.sendall(data)
    except OSError:
        pass
    finally:
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def main():
    upstream, listen, count_file = sys.argv[1], sys.argv[2], sys.argv[3]
    lsock = socket.socket(socket.AF_UNIX)
    lsock.bind(listen)
    lsock.listen(64)
    with lock:
        save(count_file)
    while True:
        client, _ = lsock.accept()
        with lock:
            counts["connections"] += 1
            save(count_file)
        up = socket.socket(socket.AF_UNIX)
        up.connect(upstream)
        threading.Thread(target=pump, args=(client, up, count_file), daemon=True).start()
        threading.Thread(target=pump, args=(up, client), daemon=True).start()


main()
