"""pyftpdlib on 127.0.0.1 with faults the stock server cannot show.

Usage: test_ftpd.py PORT ROOT USER PASSWORD [--rate BYTES_PER_SECOND] [--truncate-uploads]
                   [--refuse-passive] [--no-rename-over]
                   [--refuse-naming-uploads] [--refuse-naming-back]
                   [--refuse-deleting-aside] [--refuse-first-upload]

--rate slows every data connection down, so a transfer can be caught in the middle.
--truncate-uploads keeps only the first half of every uploaded file: a server that lost data
while reporting success.
--refuse-passive answers PASV and EPSV with 502, so every listing and transfer fails.
--no-rename-over refuses RNTO onto an existing file, as some servers do.
--refuse-naming-uploads (with --no-rename-over) also refuses every RNTO of an upload's
temporary name, so an upload can never take its backup's name.
--refuse-naming-back also refuses to give a backup that was moved aside ("-previous-") its
name back.
--refuse-deleting-aside refuses to delete a backup that was moved aside ("-previous-").
--refuse-first-upload answers the first STOR of the server's life with 451, as a server that
met a local error does; every later one works.
"""
import argparse
import logging
import os

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer


class SteadyThrottledDTPHandler(ThrottledDTPHandler):
    # A data connection the client has already closed (after a 550 to RETR, say) is closed
    # again while it is being set up, before the throttled handler has made its timer; the
    # missing attribute then ended the whole server, and the client met "Connection refused".
    _throttler = None


class LossyHandler(FTPHandler):
    def on_file_received(self, file):
        size = os.path.getsize(file)
        with open(file, "r+b") as f:
            f.truncate(size // 2)


def make_handler(base, refuse_passive, no_rename_over, refuse_naming_uploads=False,
                 refuse_naming_back=False, refuse_deleting_aside=False, refuse_first_upload=False):
    uploads_refused = []

    class Handler(base):
        def ftp_PASV(self, line):
            if refuse_passive:
                self.respond("502 Passive mode refused.")
            else:
                base.ftp_PASV(self, line)

        def ftp_EPSV(self, line):
            if refuse_passive:
                self.respond("502 Passive mode refused.")
            else:
                base.ftp_EPSV(self, line)

        def ftp_RNTO(self, path):
            source = os.path.basename(getattr(self, "_rnfr", None) or "")
            if refuse_naming_uploads and source.startswith("vaultry-upload-"):
                self.respond("550 Renaming refused.")
            elif refuse_naming_back and "-previous-" in source:
                self.respond("550 Renaming back refused.")
            elif no_rename_over and os.path.exists(path):
                self.respond("553 Target exists.")
            else:
                base.ftp_RNTO(self, path)

        def ftp_DELE(self, path):
            if refuse_deleting_aside and "-previous-" in os.path.basename(path):
                self.respond("550 Deleting refused.")
            else:
                base.ftp_DELE(self, path)

        def ftp_STOR(self, file, mode="w"):
            if refuse_first_upload and not uploads_refused:
                uploads_refused.append(file)
                self.respond("451 Local error in processing.")
            else:
                base.ftp_STOR(self, file, mode)

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int)
    parser.add_argument("root")
    parser.add_argument("user")
    parser.add_argument("password")
    parser.add_argument("--rate", type=int, default=0)
    parser.add_argument("--truncate-uploads", action="store_true")
    parser.add_argument("--refuse-passive", action="store_true")
    parser.add_argument("--no-rename-over", action="store_true")
    parser.add_argument("--refuse-naming-uploads", action="store_true")
    parser.add_argument("--refuse-naming-back", action="store_true")
    parser.add_argument("--refuse-deleting-aside", action="store_true")
    parser.add_argument("--refuse-first-upload", action="store_true")
    # Seconds a session may sit idle before the server says 421 and closes it, as servers do.
    parser.add_argument("--idle-timeout", type=int, default=0)
    args = parser.parse_args()
    logging.basicConfig(level=logging.ERROR)
    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, args.root, perm="elradfmwMT")
    handler = make_handler(LossyHandler if args.truncate_uploads else FTPHandler,
                           args.refuse_passive, args.no_rename_over, args.refuse_naming_uploads,
                           args.refuse_naming_back, args.refuse_deleting_aside,
                           args.refuse_first_upload)
    handler.authorizer = authorizer
    handler.auth_failed_timeout = 0
    if args.idle_timeout > 0:
        handler.timeout = args.idle_timeout
    if args.rate > 0:
        dtp = SteadyThrottledDTPHandler
        dtp.read_limit = args.rate
        dtp.write_limit = args.rate
        handler.dtp_handler = dtp
    FTPServer(("127.0.0.1", args.port), handler).serve_forever()


if __name__ == "__main__":
    main()
