#!/usr/bin/env python3
"""Checks the answers that the process tests received from the service
against docs/openapi.yaml, so that the document cannot drift from what the
service answers.

Usage: check_answers.py DOCUMENT ANSWERS_DIR [--every-route]

ANSWERS_DIR holds one file per answer (written by tests/harness.cpp and
tests/reliability/reliability.py when ACTION_TEST_ANSWERS names the folder):

    METHOD TARGET
    STATUS
    name: value        (one line per header, names in lower case)
    <empty line>
    body bytes

Each answer to a documented operation must have a documented status, the
documented media type, a body that the media type's schema accepts and the
documented headers; a failure status may come bare (no body, no media type),
and a status documented without content may carry only untyped bytes. Answers to paths or methods the document does not name
(diagnostics, metrics, refused methods) are counted and left alone. With
--every-route, each documented operation must have been answered 200 at least
once. Exit status 1 when anything does not match.
"""

import copy
import json
import os
import re
import sys

import jsonschema
import yaml

METHODS = ("get", "put", "post", "delete", "options", "head", "patch", "trace")


def to_json_schema(node):
    """OpenAPI 3.0 schema objects -> JSON Schema: `nullable: true` becomes a
    null alternative; everything else is shared."""
    if isinstance(node, list):
        return [to_json_schema(n) for n in node]
    if not isinstance(node, dict):
        return node
    out = {k: to_json_schema(v) for k, v in node.items()}
    if out.pop("nullable", False):
        if "type" in out:
            out["type"] = [out["type"], "null"]
            if "enum" in out:
                out["enum"] = list(out["enum"]) + [None]
        elif any(k in out for k in ("allOf", "anyOf", "oneOf", "$ref")):
            meta = {k: out.pop(k) for k in ("description", "example") if k in out}
            out = dict(meta, anyOf=[out, {"type": "null"}])
    return out


def resolve(doc, node):
    while isinstance(node, dict) and "$ref" in node:
        ref = node["$ref"]
        if not ref.startswith("#/"):
            raise ValueError(f"unsupported reference {ref}")
        node = doc
        for part in ref[2:].split("/"):
            node = node[part]
    return node


def path_pattern(template):
    parts = re.split(r"(\{[^}/]+\})", template)
    return re.compile("^" + "".join("[^/]+" if p.startswith("{") else re.escape(p) for p in parts) + "$")


def read_answer(path):
    with open(path, "rb") as f:
        raw = f.read()
    head, _, body = raw.partition(b"\n\n")
    lines = head.decode("utf-8", "replace").split("\n")
    method, _, target = lines[0].partition(" ")
    headers = {}
    for line in lines[2:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return method.lower(), target, int(lines[1]), headers, body


def media_matches(documented, received):
    if documented.replace(" ", "").lower() == received.replace(" ", "").lower():
        return True
    # A document key without parameters covers any parameters received.
    return ";" not in documented and received.split(";")[0].strip().lower() == documented.lower()


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[1]) as f:
        raw_doc = yaml.safe_load(f)
    doc = to_json_schema(copy.deepcopy(raw_doc))
    every_route = "--every-route" in argv[3:]
    resolver = jsonschema.RefResolver("", doc)

    operations = []  # (pattern, template, method, operation)
    for template, item in doc.get("paths", {}).items():
        for method in METHODS:
            if method in item:
                operations.append((path_pattern(template), template, method, item[method]))

    answered_ok = set()
    checked = 0
    other = 0
    failures = []
    names = sorted(os.listdir(argv[2])) if os.path.isdir(argv[2]) else []
    for name in names:
        method, target, status, headers, body = read_answer(os.path.join(argv[2], name))
        path = target.split("?", 1)[0]
        op = next(((t, o) for p, t, m, o in operations if m == method and p.match(path)), None)
        if op is None:
            other += 1
            continue
        template, operation = op
        where = f"{method.upper()} {target} -> {status} ({name})"
        checked += 1
        responses = operation.get("responses", {})
        response = responses.get(str(status), responses.get("default"))
        if response is None:
            failures.append(f"{where}: status {status} is not documented for {method.upper()} {template}")
            continue
        response = resolve(doc, response)
        received = headers.get("content-type", "")
        if status >= 300 and not body and not received:
            continue  # a bare refusal, which the status says all about
        for header, spec in response.get("headers", {}).items():
            value = headers.get(header.lower())
            if value is None:
                failures.append(f"{where}: header {header} missing")
                continue
            try:
                jsonschema.Draft7Validator(resolve(doc, spec).get("schema", {}), resolver=resolver).validate(value)
            except jsonschema.ValidationError as e:
                failures.append(f"{where}: header {header}: {e.message}")
        content = response.get("content", {})
        if not content:
            # Undescribed bytes (the refusal texts) carry no media type; one
            # that does is a body the document should describe.
            if body and received:
                failures.append(f"{where}: a {received} body where the document describes none")
            continue
        media = next((k for k in content if media_matches(k, received)), None)
        if media is None:
            failures.append(f"{where}: content type {received!r}, documented {sorted(content)}")
            continue
        schema = content[media].get("schema", {})
        if received.split(";")[0].strip().lower() == "application/json":
            try:
                value = json.loads(body)
            except ValueError as e:
                failures.append(f"{where}: body is not JSON: {e}")
                continue
        else:
            value = body.decode("utf-8", "replace")
        errors = list(jsonschema.Draft7Validator(schema, resolver=resolver).iter_errors(value))
        if errors:
            # The most specific error, also inside a nullable's alternatives.
            e = jsonschema.exceptions.best_match(errors)
            while e.context:
                e = jsonschema.exceptions.best_match(e.context)
            at = "/".join(str(p) for p in e.absolute_path)
            failures.append(f"{where}: at /{at}: {e.message}")
        elif status == 200:
            answered_ok.add((template, method))

    if every_route:
        for _, template, method, _ in operations:
            if (template, method) not in answered_ok:
                failures.append(f"{method.upper()} {template}: no 200 answer from the process tests was checked")
    for f in failures:
        print("openapi: " + f)
    print(f"openapi: {checked} answers checked against {argv[1]}, {other} to undocumented paths left alone, "
          f"{len(answered_ok)} of {len(operations)} operations answered 200, {len(failures)} mismatches")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
