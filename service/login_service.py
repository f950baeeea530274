#!/usr/bin/python3
"""Reference login service for Vaultry: answers the login dialog's GET.

    login_service.py USERS_FILE [--port PORT]

Binds 127.0.0.1 only. With port 0 a free port is chosen. Once it accepts connections it
prints "listening on PORT" and flushes, so a launcher can wait for that line.

USERS_FILE (UTF-8) holds one account per line, five fields separated by tabs:

    user name <TAB> SHA-1 of the password <TAB> FTP user <TAB> FTP password <TAB> slot limit

The SHA-1 is the 40 hex digits of the password's digest after trimming, as the login dialog
sends it. FTP user and password use only the letters A-Z, a-z, 0-9, "_" and "!". Blank lines
and lines starting with "#" are ignored. The file is read again for every request.

The query is decoded as the CGI script service/vaultrylogin.py decodes it (as CGI libraries
do: "%XX" and "+"); the answers are that script's.

A known user with the matching digest gets
    LOGIN,CAN_CONNECT_YES,<scrambled FTP user>,<scrambled FTP password>,<slot limit>
anyone else
    LOGIN,CAN_CONNECT_NO,-,-,0
"""

import argparse
import os
import socketserver
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vaultrylogin import answer as login_answer, load_users  # noqa: E402  (the CGI script's rules)

SCRIPT_PATH = "/~ziziruzezud_uvive/py-bin/vaultrylogin.py"
MAX_LINE = 8192
MAX_HEADER_LINES = 100


class LoginHandler(socketserver.StreamRequestHandler):
    timeout = 10

    def handle(self):
        try:
            request_line = self.rfile.readline(MAX_LINE)
            for _ in range(MAX_HEADER_LINES):
                header = self.rfile.readline(MAX_LINE)
                if header in (b"\r\n", b"\n", b""):
                    break
        except OSError:
            return
        status, body = self.answer(request_line.decode("utf-8", "surrogateescape").rstrip("\r\n"))
        encoded = body.encode("utf-8", "surrogateescape")
        head = (f"HTTP/1.0 {status}\r\nContent-Type: text/plain\r\n"
                f"Content-Length: {len(encoded)}\r\nConnection: close\r\n\r\n")
        try:
            self.wfile.write(head.encode("ascii") + encoded)
        except OSError:
            pass

    def answer(self, request_line):
        # An older client does not escape the user name, so the target may hold spaces: the
        # method is the first word and the version the last.
        method, _, rest = request_line.partition(" ")
        end = rest.rfind(" HTTP/")
        if not method or end < 0:
            return "400 Bad Request", "Bad request\r\n"
        target = rest[:end]
        if method != "GET":
            return "405 Method Not Allowed", "GET only\r\n"
        path, _, query = target.partition("?")
        if path != SCRIPT_PATH:
            return "404 Not Found", "Not found\r\n"
        return login_answer(query, self.server.users_file)


class LoginServer(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def main():
    parser = argparse.ArgumentParser(description="Vaultry reference login service")
    parser.add_argument("users_file")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    load_users(args.users_file)  # refuse a broken file at start, not at the first login
    with LoginServer(("127.0.0.1", args.port), LoginHandler) as server:
        server.users_file = args.users_file
        print(f"listening on {server.server_address[1]}", flush=True)
        server.serve_forever()


if __name__ == "__main__":
    main()
