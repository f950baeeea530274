#!/bin/sh
# Makes a private test CA and the server certificates the TLS tests need, in folder $1:
#   ca.pem            the test CA the client is told to trust
#   server.pem/.key   for localhost, 127.0.0.1 and 127.0.0.2 (the relay), signed by the test CA
#   wrongname.pem     for another.example only, signed by the test CA (same key)
#   expired.pem       for localhost, expired yesterday, signed by the test CA (same key)
#   unknown.pem       for localhost, signed by a CA the client does not know (same key)
#   selfsigned.pem    for localhost, 127.0.0.1 and 127.0.0.2, signed by itself (same key), as
#                     shared hosters have them
#   renewed.pem       the same, made again: another certificate for the same host and key
set -e
cd "$1"
quiet() { "$@" >/dev/null 2>&1; }
quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 \
    -subj "/CN=Vaultry Test CA"
quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout other-ca.key -out other-ca.pem -days 30 \
    -subj "/CN=Somebody Else's CA"
quiet openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=localhost"
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:127.0.0.2\n' > local.ext
printf 'subjectAltName=DNS:another.example\n' > other.ext
sign() { # out ca days ext
    quiet openssl x509 -req -in server.csr -CA "$2.pem" -CAkey "$2.key" -CAcreateserial \
        -out "$1" -days "$3" -extfile "$4"
}
sign server.pem ca 30 local.ext
sign wrongname.pem ca 30 other.ext
sign expired.pem ca -1 local.ext
sign unknown.pem other-ca 30 local.ext
selfsign() { # out serial
    quiet openssl req -x509 -key server.key -out "$1" -days 30 -set_serial "$2" \
        -subj "/CN=localhost/O=Shared Hoster" \
        -addext "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:127.0.0.2"
}
selfsign selfsigned.pem 101
selfsign renewed.pem 102
