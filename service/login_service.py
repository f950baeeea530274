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

A known user with the matching digest gets
    LOGIN,CAN_CONNECT_YES,<scrambled FTP user>,<scrambled FTP password>,<slot limit>
anyone else
    LOGIN,CAN_CONNECT_NO,-,-,0
"""

import argparse
import random
import socketserver
import sys

ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyz_!"
SCRIPT_PATH = "/~ziziruzezud_uvive/py-bin/vaultrylogin.py"
MAX_LINE = 8192
MAX_HEADER_LINES = 100

_rng = random.SystemRandom()


def scramble(plain):
    """The inverse of the client's Decode, with a fresh random key letter each time."""
    key = _rng.randrange(len(ALPHABET))
    out = [ALPHABET[key]]
    for i, letter in enumerate(plain):
        position = ALPHABET.index(letter)
        out.append(ALPHABET[(position + key + i + 1) % len(ALPHABET)])
    return "".join(out)


def load_users(path):
    users = {}
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\r\n")
            if not line.strip() or line.startswith("#"):
                continue
            fields = line.split("\t")
            if len(fields) != 5:
                raise ValueError(f"{path}:{number}: expected 5 tab-separated fields")
            name, digest, ftp_user, ftp_password, slots = fields
            for secret in (ftp_user, ftp_password):
                if not secret or any(c not in ALPHABET for c in secret):
                    raise ValueError(f"{path}:{number}: FTP credentials must use only {ALPHABET}")
            users[name] = (digest.lower(), ftp_user, ftp_password, int(slots))
    return users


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
        # The client does not escape the user name, so the target may hold spaces: the method
        # is the first word and the version the last.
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
        params = {}
        for pair in query.split("&"):
            key, _, value = pair.partition("=")
            params.setdefault(key, value)
        try:
            users = load_users(self.server.users_file)
        except (OSError, ValueError) as e:
            print(f"users file: {e}", file=sys.stderr, flush=True)
            return "500 Internal Server Error", "Users file unreadable\r\n"
        account = users.get(params.get("username", ""))
        if account and account[0] == params.get("hash", "").lower():
            _, ftp_user, ftp_password, slots = account
            return "200 OK", (f"LOGIN,CAN_CONNECT_YES,{scramble(ftp_user)},"
                              f"{scramble(ftp_password)},{slots}\r\n")
        return "200 OK", "LOGIN,CAN_CONNECT_NO,-,-,0\r\n"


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
