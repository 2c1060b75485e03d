#!/usr/bin/env python3
"""The answer check against a small document: what it accepts and what it
reports, one case per rule."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check_answers.py")

DOC = """
openapi: 3.0.3
info: {title: t, version: '1'}
paths:
  /items/{name}:
    get:
      responses:
        '200':
          description: ok
          content:
            application/json:
              schema: {$ref: '#/components/schemas/Envelope'}
        '400': {$ref: '#/components/responses/Bad'}
        '503': {description: refused}
  /other:
    post:
      responses:
        '200':
          description: ok
          content:
            application/json:
              schema: {type: object}
components:
  responses:
    Bad:
      description: bad
      headers:
        X-Content-Type-Options:
          schema: {type: string, enum: [nosniff]}
      content:
        text/plain; charset=utf-8:
          schema: {type: string}
  schemas:
    Envelope:
      type: object
      required: [ok, data]
      properties:
        ok: {type: boolean}
        data:
          allOf: [{$ref: '#/components/schemas/Data'}]
          nullable: true
    Data:
      type: object
      required: [n]
      properties:
        n: {type: integer}
        note: {type: string, nullable: true}
"""

JSON = "content-type: application/json\n"
TEXT = "content-type: text/plain; charset=utf-8\nx-content-type-options: nosniff\n"

# (name, answer files, expected exit status, text the report must hold)
CASES = [
    ("a valid envelope", ["GET /items/a?x=1\n200\n" + JSON + '\n{"ok":true,"data":{"n":1,"note":null}}'], 0,
     "0 mismatches"),
    ("a null through allOf", ["GET /items/a\n200\n" + JSON + '\n{"ok":false,"data":null}'], 0, "0 mismatches"),
    ("a wrong type deep inside", ["GET /items/a\n200\n" + JSON + '\n{"ok":true,"data":{"n":"1"}}'], 1,
     "at /data/n"),
    ("a missing required key", ["GET /items/a\n200\n" + JSON + '\n{"data":null}'], 1, "'ok' is a required"),
    ("a body that is not JSON", ["GET /items/a\n200\n" + JSON + "\nnope"], 1, "not JSON"),
    ("an undocumented status", ["GET /items/a\n404\n" + TEXT + "\n404 page not found\n"], 1,
     "status 404 is not documented"),
    ("a media type the document does not name", ["GET /items/a\n200\ncontent-type: text/html\n\n<p>"], 1,
     "content type 'text/html'"),
    ("a documented header missing", ["GET /items/a\n400\ncontent-type: text/plain; charset=utf-8\n\nbad\n"], 1,
     "header X-Content-Type-Options missing"),
    ("a header value outside its schema",
     ["GET /items/a\n400\ncontent-type: text/plain; charset=utf-8\nx-content-type-options: sniff\n\nbad\n"], 1,
     "header X-Content-Type-Options"),
    ("a bare refusal", ["GET /items/a\n503\n\n", "GET /items/a\n400\n\n"], 0, "0 mismatches"),
    ("untyped bytes where no content is documented", ["GET /items/a\n503\n\nRequest Timeout"], 0, "0 mismatches"),
    ("a typed body where no content is documented", ["GET /items/a\n503\n" + JSON + "\n{}"], 1,
     "describes none"),
    ("paths and methods the document leaves out", ["GET /metrics\n200\n\nx", "GET /other\n200\n\nx"], 0,
     "2 to undocumented paths left alone"),
]


def run(answers, *flags):
    with tempfile.TemporaryDirectory() as d:
        doc = os.path.join(d, "doc.yaml")
        with open(doc, "w") as f:
            f.write(DOC)
        folder = os.path.join(d, "answers")
        os.mkdir(folder)
        for i, text in enumerate(answers):
            with open(os.path.join(folder, f"{i}.answer"), "w") as f:
                f.write(text)
        p = subprocess.run([sys.executable, CHECK, doc, folder, *flags], capture_output=True, text=True)
        return p.returncode, p.stdout + p.stderr


class CheckAnswersTest(unittest.TestCase):
    def test_cases(self):
        for name, answers, status, text in CASES:
            with self.subTest(name):
                code, out = run(answers)
                self.assertEqual(code, status, out)
                self.assertIn(text, out)

    def test_every_route_wants_a_checked_200_for_each_operation(self):
        good = "GET /items/a\n200\n" + JSON + '\n{"ok":true,"data":null}'
        code, out = run([good], "--every-route")
        self.assertEqual(code, 1, out)
        self.assertIn("POST /other: no 200 answer", out)
        code, out = run([good, "POST /other\n200\n" + JSON + "\n{}"], "--every-route")
        self.assertEqual(code, 0, out)


if __name__ == "__main__":
    unittest.main()
