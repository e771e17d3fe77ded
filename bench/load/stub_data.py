#!/usr/bin/env python3
"""Writes a data file for the Discord stand-in: the bundled accounts and applications plus COUNT
generated applications whose ids are FIRST with its last seven digits replaced by 0 .. COUNT-1,
the ids that submit.lua hands out.

    stub_data.py BUNDLED_DATA_JSON FIRST COUNT OUT
"""
import json
import sys


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__.strip())
    bundled, first, count, out = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    if not first.isdigit() or not first.endswith("0000000") or not 0 <= count <= 10_000_000:
        sys.exit("stub_data.py: FIRST must be digits ending in seven zeros, COUNT at most 10^7")
    with open(bundled, encoding="utf-8") as f:
        data = json.load(f)
    head = first[:-7]
    apps = data.setdefault("applications", [])
    for i in range(count):
        apps.append({
            "id": f"{head}{i:07d}", "name": f"Loadbot {i}", "icon": f"{i:032x}",
            "description": "Generated for the submission benchmark", "summary": "",
            "type": None, "hook": True, "bot_public": True, "bot_require_code_grant": False,
            "verify_key": f"{i:064x}", "flags": 0,
        })
    with open(out, "w", encoding="utf-8") as f:
        json.dump(data, f)


if __name__ == "__main__":
    main()
