"""pyftpdlib on 127.0.0.1 with faults the stock server cannot show.

Usage: test_ftpd.py PORT ROOT USER PASSWORD [--rate BYTES_PER_SECOND] [--truncate-uploads]

--rate slows every data connection down, so a transfer can be caught in the middle.
--truncate-uploads keeps only the first half of every uploaded file: a server that lost data
while reporting success.
"""
import argparse
import logging
import os

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer


class LossyHandler(FTPHandler):
    def on_file_received(self, file):
        size = os.path.getsize(file)
        with open(file, "r+b") as f:
            f.truncate(size // 2)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("root")
    parser.add_argument("user")
    parser.add_argument("password")
    parser.add_argument("--rate", type=int, default=0)
    parser.add_argument("--truncate-uploads", action="store_true")
    args = parser.parse_args()
    logging.basicConfig(level=logging.ERROR)
    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, args.root, perm="elradfmwMT")
    handler = LossyHandler if args.truncate_uploads else FTPHandler
    handler.authorizer = authorizer
    handler.auth_failed_timeout = 0
    if args.rate > 0:
        dtp = ThrottledDTPHandler
        dtp.read_limit = args.rate
        dtp.write_limit = args.rate
        handler.dtp_handler = dtp
    FTPServer(("127.0.0.1", args.port), handler).serve_forever()


if __name__ == "__main__":
    main()
