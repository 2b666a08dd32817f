#!/usr/bin/env python3
"""Reads what kespatch-server wrote with the parsers an operator's tools would use.

    server_output.py metrics < TEXT   Prometheus text format: one line "NAME LABELS VALUE"
                                      per sample (labels as k=v,k=v sorted, "-" for none)
    server_output.py json < LINES     every line one JSON object: one line "KEY=VALUE ..."
                                      per object, keys sorted
Exits 1 with the parser's error when the input does not parse.
"""

import json
import sys


def metrics(text):
    from prometheus_client.parser import text_string_to_metric_families
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            labels = ",".join(f"{k}={v}" for k, v in sorted(sample.labels.items())) or "-"
            print(f"{sample.name} {labels} {sample.value:g}")


def objects(text):
    for line in text.splitlines():
        value = json.loads(line)
        if not isinstance(value, dict):
            raise ValueError(f"not an object: {line}")
        print(" ".join(f"{k}={json.dumps(value[k])}" for k in sorted(value)))


def main():
    text = sys.stdin.read()
    try:
        {"metrics": metrics, "json": objects}[sys.argv[1]](text)
    except Exception as e:  # the parser's own message is the report
        print(f"{type(e).__name__}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
