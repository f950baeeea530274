#!/usr/bin/python3
"""An FTPS server that takes AUTH TLS and PBSZ 0 and refuses PROT P, as some servers
configured for clear data connections do; no real server here can be made to answer so.

    prot_refusing_ftpd.py PORT CERT KEY LOG

Listens on 127.0.0.1:PORT, runs the TLS handshake with CERT and KEY after AUTH TLS, and
appends every command it reads to LOG, one per line.
"""

import socket
import ssl
import sys
import threading

REPLIES = {
    "AUTH": "234 Proceed with negotiation.",
    "PBSZ": "200 PBSZ=0",
    "PROT": "534 Protection level refused.",
    "USER": "331 Password required.",
    "PASS": "230 Logged in.",
    "QUIT": "221 Goodbye.",
}

log_lock = threading.Lock()


def serve(conn, context, log_path):
    stream = conn
    try:
        stream.sendall(b"220 Ready.\r\n")
        reader = stream.makefile("rb")
        while True:
            line = reader.readline()
            if not line:
                return
            command = line.decode("latin-1").rstrip("\r\n")
            with log_lock, open(log_path, "a") as log:
                log.write(command + "\n")
            verb = command.split(" ", 1)[0].upper()
            stream.sendall((REPLIES.get(verb, "502 Not implemented.") + "\r\n").encode())
            if verb == "AUTH":
                stream = context.wrap_socket(conn, server_side=True)
                reader = stream.makefile("rb")
            elif verb == "QUIT":
                return
    except (OSError, ssl.SSLError):
        pass
    finally:
        conn.close()


def main():
    port, cert, key, log_path = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    listener = socket.create_server(("127.0.0.1", port))
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, context, log_path), daemon=True).start()


if __name__ == "__main__":
    main()
