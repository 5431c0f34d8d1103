#!/usr/bin/python3
"""Reads a text exposition from standard input with prometheus_client's parser and writes what
it understood: "TYPE <family> <type>" per family, then "<sample>{<label>=<value>,...} <value>"
per sample, labels sorted. A text the parser rejects ends with status 1."""

import sys

from prometheus_client.parser import text_string_to_metric_families

try:
    for family in text_string_to_metric_families(sys.stdin.read()):
        print(f"TYPE {family.name} {family.type}")
        for s in family.samples:
            labels = ",".join(f"{k}={v}" for k, v in sorted(s.labels.items()))
            print(f"{s.name}{{{labels}}} {s.value!r}")
except Exception as e:  # the parser raises ValueError and others on malformed text
    print(f"unparsable: {e}", file=sys.stderr)
    sys.exit(1)
