"""A TCP relay on loopback that counts the connections it relays.

Usage: count_proxy.py <target port> <port file> <count file>
Listens on a free loopback port (written to the port file), relays every
connection to 127.0.0.1:<target port> and rewrites the count file with the
number of connections accepted so far.
"""
import socket
import sys
import threading


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def main():
    target, port_file, count_file = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    lsock = socket.socket()
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(64)
    count = 0
    with open(count_file, "w") as f:
        f.write("0\n")
    with open(port_file, "w") as f:
        f.write(f"{lsock.getsockname()[1]}\n")
    while True:
        client, _ = lsock.accept()
        count += 1
        with open(count_file, "w") as f:
            f.write(f"{count}\n")
        upstream = socket.create_connection(("127.0.0.1", target))
        threading.Thread(target=pump, args=(client, upstream), daemon=True).start()
        threading.Thread(target=pump, args=(upstream, client), daemon=True).start()


main()
