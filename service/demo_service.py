#!/usr/bin/python3
"""Local demo service for Vaultry: the reference login service and an FTP storage server.

    demo_service.py ROOT [--user NAME] [--password PASSWORD] [--slots N]

Both servers bind 127.0.0.1 on free ports. ROOT receives the users file and the FTP tree:
ROOT/ftp is the storage account's home, ROOT/ftp/NAME the demo user's backup directory with
its ".limit" file. Once both servers accept connections it prints, one per line and flushed:

    login 127.0.0.1:PORT
    ftp 127.0.0.1:PORT
    user NAME
    password PASSWORD
    ftproot ROOT/ftp/NAME
    ready

and serves until it receives SIGTERM or SIGINT, then stops the login service it started.
"""

import argparse
import hashlib
import logging
import os
import signal
import subprocess
import sys
import threading

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
# The storage account the login hands out; letters of the scramble alphabet only.
FTP_USER = "vaultryStore"
FTP_PASSWORD = "Dem0Store_Pass"


def start_login_service(users_file):
    proc = subprocess.Popen(
        [sys.executable, os.path.join(HERE, "login_service.py"), users_file, "--port", "0"],
        stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline().strip()
    if not line.startswith("listening on "):
        proc.kill()
        raise SystemExit("login service did not start")
    return proc, int(line.split()[-1])


def main():
    parser = argparse.ArgumentParser(description="Vaultry local demo service")
    parser.add_argument("root")
    parser.add_argument("--user", default="demo")
    parser.add_argument("--password", default="vaultry-demo")
    parser.add_argument("--slots", type=int, default=5)
    args = parser.parse_args()

    ftp_home = os.path.join(args.root, "ftp")
    user_dir = os.path.join(ftp_home, args.user)
    os.makedirs(user_dir, exist_ok=True)
    with open(os.path.join(user_dir, ".limit"), "w") as f:
        f.write(f"{args.slots}\n")

    users_file = os.path.join(args.root, "users.txt")
    digest = hashlib.sha1(args.password.strip().encode("utf-8")).hexdigest()
    with open(users_file, "w", encoding="utf-8") as f:
        f.write(f"{args.user}\t{digest}\t{FTP_USER}\t{FTP_PASSWORD}\t{args.slots}\n")

    authorizer = DummyAuthorizer()
    authorizer.add_user(FTP_USER, FTP_PASSWORD, ftp_home, perm="elradfmwMT")
    handler = FTPHandler
    handler.authorizer = authorizer
    handler.auth_failed_timeout = 0
    handler.passive_ports = range(60000, 60200)
    logging.basicConfig(level=logging.WARNING)
    ftp = FTPServer(("127.0.0.1", 0), handler)
    ftp_port = ftp.address[1]

    login, login_port = start_login_service(users_file)

    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    server_thread = threading.Thread(target=lambda: ftp.serve_forever(timeout=0.5, blocking=True),
                                     daemon=True)
    server_thread.start()

    print(f"login 127.0.0.1:{login_port}")
    print(f"ftp 127.0.0.1:{ftp_port}")
    print(f"user {args.user}")
    print(f"password {args.password}")
    print(f"ftproot {user_dir}")
    print("ready", flush=True)
    try:
        while not stop.wait(0.5):
            if login.poll() is not None:
                print("login service ended", file=sys.stderr, flush=True)
                break
    finally:
        login.terminate()
        try:
            login.wait(5)
        except subprocess.TimeoutExpired:
            login.kill()
        ftp.close_all()


if __name__ == "__main__":
    main()
