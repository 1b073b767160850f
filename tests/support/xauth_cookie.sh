#!/bin/sh
# Writes FILE, an X authority file holding one fresh random cookie, readable by this
# user alone. An X server started with "-auth FILE" then serves only clients that
# present it (XAUTHORITY=FILE), not any local user. The entry is a wildcard one, so it
# holds for whatever display number the server picks (-displayfd tells it only later).
# The cookie reaches xauth on its standard input, never in a command line.
#   xauth_cookie.sh FILE
set -eu
file=$1
umask 077
rm -f "$file"
: >"$file"
cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
[ ${#cookie} -eq 32 ]
# Family ffff (any address), no display number, "MIT-MAGIC-COOKIE-1", 16 bytes.
echo "ffff 0000  0000  0012 4d49542d4d414749432d434f4f4b49452d31 0010 $cookie" | xauth -q -f "$file" nmerge -
