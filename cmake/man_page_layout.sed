# Run by the build (sed -f) on a page help2man wrote from a usage of this
# program's shape: an option on its own line above its indented
# description becomes a tagged paragraph (help2man sets it as a hanging one
# with a blank line between), and the lines under "Usage:" stay lines
# instead of running into one paragraph.
/^\.HP$/{
  N
  N
  s/^\.HP\n\(.*\)\n\.IP$/.TP\n\1/
}
/^\.SS "Usage:"$/,/^\.S[HS] /{
  /^[^.]/a\
.br
}
