#!/usr/bin/env bash
# Finds one-definition-rule breaks between translation units: an inline
# variable or a class's vtable that two object files define with different
# sizes under one name. The linker keeps one of them silently, and the other
# files then read its bytes as their own (a test's API key once became the
# bytes of a pointer this way). Only our own namespace is checked; names in
# anonymous namespaces are local to their file and can't collide.
#
#   scripts/check-odr.sh BUILD_DIR
set -euo pipefail
dir=${1:?usage: $0 BUILD_DIR}
find "$dir" -name '*.o' -print0 |
  xargs -0 -r nm -S -C --defined-only 2>/dev/null |
  awk '
    /^[^ ]+\.o:$/ { next }
    NF >= 4 && ($3 == "u" || $3 == "V") && /vantorelm::/ && !/anonymous namespace/ {
      size = $2
      name = $0
      sub(/^[^ ]+ [^ ]+ [^ ]+ /, "", name)
      if (name in seen && seen[name] != size) bad[name] = seen[name] " and " size
      else seen[name] = size
    }
    END {
      n = 0
      for (name in bad) { print "defined with two sizes (" bad[name] "): " name; n++ }
      exit n > 0
    }'
