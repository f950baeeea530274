#!/usr/bin/python3
"""Lists the tests that skipped themselves in a ctest JUnit report, one a line with the reason
the test gave (the text GoogleTest prints after "Skipped"). Prints nothing when none skipped.

Usage: skipped_tests.py REPORT.xml
"""
import sys
import xml.etree.ElementTree as ElementTree


def reason(output):
    lines = output.splitlines()
    for i, line in enumerate(lines):
        if line.endswith(": Skipped"):
            said = []
            for text in lines[i + 1:]:
                if text.startswith("[  SKIPPED ]"):
                    break
                said.append(text.strip())
            return " ".join(t for t in said if t) or "no reason given"
    return "no reason given"


def main():
    report = ElementTree.parse(sys.argv[1]).getroot()
    for case in report.iter("testcase"):
        if case.find("skipped") is None:
            continue
        output = case.findtext("system-out") or ""
        # A parameterised test's name ends in "  # GetParam() = ...", which repeats its suffix.
        name = case.get("name").split("  # GetParam()")[0]
        print(f"  {name}: {reason(output)}")


if __name__ == "__main__":
    main()
