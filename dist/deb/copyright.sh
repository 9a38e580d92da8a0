#!/bin/sh
# Writes the package's copyright file: the header, then LICENSE's text (from
# its first paragraph after the copyright line) as one indented paragraph,
# empty lines as " .", the form Debian's copyright format asks for.
#   copyright.sh HEADER LICENSE > copyright
set -e
cat "$1"
tail -n +5 "$2" | sed -e 's/^/ /' -e 's/^ $/ ./'
