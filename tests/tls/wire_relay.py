#!/usr/bin/python3
"""A loopback relay that records every byte it passes on, in both directions.

    wire_relay.py RECORD READY_PORT PORT[:TO]...

Listens on 127.0.0.2 at each PORT and passes each connection on to 127.0.0.1 at the same
port, or at port TO when one is given, appending everything that crosses to the file RECORD.
It also listens on 127.0.0.1:READY_PORT, only so that a launcher can see that it is up.
"""

import selectors
import socket
import sys
import threading

record_lock = threading.Lock()


def pump(source, sink, record):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            with record_lock:
                record.write(data)
                record.flush()
            sink.sendall(data)
    except OSError:
        pass
    for s, how in ((sink, socket.SHUT_WR), (source, socket.SHUT_RD)):
        try:
            s.shutdown(how)
        except OSError:
            pass


def relay(client, port, record):
    try:
        server = socket.create_connection(("127.0.0.1", port), timeout=10)
        server.settimeout(None)
    except OSError:
        client.close()
        return
    threads = [threading.Thread(target=pump, args=(client, server, record), daemon=True),
               threading.Thread(target=pump, args=(server, client, record), daemon=True)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    client.close()
    server.close()


def main():
    record = open(sys.argv[1], "ab")
    selector = selectors.DefaultSelector()
    ready = socket.create_server(("127.0.0.1", int(sys.argv[2])))
    selector.register(ready, selectors.EVENT_READ, None)
    for spec in sys.argv[3:]:
        port, _, target = spec.partition(":")
        listener = socket.create_server(("127.0.0.2", int(port)), reuse_port=False)
        selector.register(listener, selectors.EVENT_READ, int(target or port))
    while True:
        for key, _ in selector.select():
            conn, _ = key.fileobj.accept()
            if key.data is None:
                conn.close()
                continue
            threading.Thread(target=relay, args=(conn, key.data, record), daemon=True).start()


if __name__ == "__main__":
    main()
