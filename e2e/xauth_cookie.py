"""Writes an X authority file with one fresh MIT-MAGIC-COOKIE-1 for the private display.

The server reads it through -auth, the clients through XAUTHORITY. The entries carry no display
number, so they hold for whichever number the server picks. Two entries with the same cookie:
a wildcard one for libxcb/libX11 clients and a local-host one for python-xlib, which does not
match wildcard entries.
"""
import os
import secrets
import socket
import struct
import sys

FAMILY_LOCAL = 256
FAMILY_WILD = 65535
SCHEME = b"MIT-MAGIC-COOKIE-1"


def entry(family: int, address: bytes, cookie: bytes) -> bytes:
    def counted(field: bytes) -> bytes:
        return struct.pack(">H", len(field)) + field

    return struct.pack(">H", family) + counted(address) + counted(b"") + counted(SCHEME) + counted(cookie)


def main() -> int:
    if len(sys.argv) != 2:
        print("usage: xauth_cookie.py FILE", file=sys.stderr)
        return 2
    cookie = secrets.token_bytes(16)
    data = entry(FAMILY_WILD, b"", cookie) + entry(FAMILY_LOCAL, socket.gethostname().encode(), cookie)
    fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as out:
        out.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
