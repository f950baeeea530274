#!/usr/bin/python3
"""Vaultry's login script as a CGI program.

Deploy it as /~USER/py-bin/vaultrylogin.py under a web server's per-user CGI folder (see the
README, "Secure connections"). The login dialog sends

    GET /~ziziruzezud_uvive/py-bin/vaultrylogin.py?username=NAME&hash=SHA1

where NAME is percent-encoded where a request line cannot carry it (spaces, control
characters, bytes above 0x7F). The query is decoded as any CGI library does.

The accounts come from the file named by the environment variable VAULTRY_USERS_FILE, or else
"vaultry_users.tsv" two folders above this script (the web user's home, outside the folders the
server publishes). One account per line, five fields separated by tabs (UTF-8):

    user name <TAB> SHA-1 of the password <TAB> FTP user <TAB> FTP password <TAB> slot limit

A known user with the matching digest gets
    LOGIN,CAN_CONNECT_YES,<scrambled FTP user>,<scrambled FTP password>,<slot limit>
anyone else
    LOGIN,CAN_CONNECT_NO,-,-,0
"""

import os
import random
import sys
import urllib.parse

ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyz_!"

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


def decode_query(query):
    """The query's keys and values, decoded as a CGI library does (%XX and "+")."""
    params = {}
    for key, value in urllib.parse.parse_qsl(query, keep_blank_values=True,
                                             encoding="utf-8", errors="surrogateescape"):
        params.setdefault(key, value)
    return params


def answer(query, users_file):
    """(status, body) for one login query."""
    params = decode_query(query)
    try:
        users = load_users(users_file)
    except (OSError, ValueError) as e:
        print(f"users file: {e}", file=sys.stderr, flush=True)
        return "500 Internal Server Error", "Users file unreadable\r\n"
    account = users.get(params.get("username", ""))
    if account and account[0] == params.get("hash", "").lower():
        _, ftp_user, ftp_password, slots = account
        return "200 OK", (f"LOGIN,CAN_CONNECT_YES,{scramble(ftp_user)},"
                          f"{scramble(ftp_password)},{slots}\r\n")
    return "200 OK", "LOGIN,CAN_CONNECT_NO,-,-,0\r\n"


def default_users_file():
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.join(os.path.dirname(os.path.dirname(here)), "vaultry_users.tsv")


def main():
    if os.environ.get("REQUEST_METHOD", "GET") != "GET":
        status, body = "405 Method Not Allowed", "GET only\r\n"
    else:
        users_file = os.environ.get("VAULTRY_USERS_FILE") or default_users_file()
        status, body = answer(os.environ.get("QUERY_STRING", ""), users_file)
    encoded = body.encode("utf-8", "surrogateescape")
    head = f"Status: {status}\r\nContent-Type: text/plain\r\nContent-Length: {len(encoded)}\r\n\r\n"
    sys.stdout.buffer.write(head.encode("ascii") + encoded)
    sys.stdout.buffer.flush()


if __name__ == "__main__":
    main()
