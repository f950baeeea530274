"""pyftpdlib on 127.0.0.1 for the tests: one user, one root folder.

Usage: pyftpd_server.py PORT ROOT USER PASSWORD [PASV_LOW PASV_HIGH COMMAND_LOG]

With the last three, passive ports come from PASV_LOW to PASV_HIGH, and every command and reply
is written to COMMAND_LOG.
"""
import logging
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    port, root, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    if len(sys.argv) > 7:
        logging.basicConfig(filename=sys.argv[7], level=logging.DEBUG)
    else:
        logging.basicConfig(level=logging.ERROR)
    authorizer = DummyAuthorizer()
    authorizer.add_user(user, password, root, perm="elradfmwMT")
    handler = FTPHandler
    handler.authorizer = authorizer
    handler.auth_failed_timeout = 0  # a refused login answers at once
    handler.banner = "pyftpdlib ready"
    if len(sys.argv) > 6:
        handler.passive_ports = range(int(sys.argv[5]), int(sys.argv[6]) + 1)
    server = FTPServer(("127.0.0.1", port), handler)
    server.serve_forever()


if __name__ == "__main__":
    main()
