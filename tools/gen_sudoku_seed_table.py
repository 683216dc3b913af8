#!/usr/bin/env python3
"""Writes core/transport/sudoku/seed_table.hpp from the generator's seed table.

Usage: tools/gen_sudoku_seed_table.py TABLE.txt [OUT.hpp]

TABLE.txt holds the 607 signed 64-bit words of the table shuffle's lagged
Fibonacci generator, one per line in decimal. The header is checked in; run
this again only if the table file itself changes.
"""
import pathlib
import sys

WORDS = 607


def main() -> int:
    if len(sys.argv) not in (2, 3):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    src = pathlib.Path(sys.argv[1])
    root = pathlib.Path(__file__).resolve().parent.parent
    out = pathlib.Path(sys.argv[2]) if len(sys.argv) == 3 else root / "core/transport/sudoku/seed_table.hpp"
    words = [int(line) for line in src.read_text().split()]
    if len(words) != WORDS:
        print(f"{src}: {len(words)} words, want {WORDS}", file=sys.stderr)
        return 1
    for w in words:
        if not -(1 << 63) <= w < (1 << 63):
            print(f"{src}: {w} is not a signed 64-bit word", file=sys.stderr)
            return 1

    def literal(w: int) -> str:
        # The most negative word has no literal of its own.
        return "INT64_MIN" if w == -(1 << 63) else f"{w}LL" if w >= 0 else f"-{-w}LL"

    lines = [
        "// The seed table of the table shuffle's lagged Fibonacci generator: both",
        "// ends must use exactly these words. Written by",
        "// tools/gen_sudoku_seed_table.py; do not edit by hand.",
        "#pragma once",
        "",
        "#include <cstdint>",
        "",
        "namespace krav::transport::sudoku {",
        "",
        f"inline constexpr int64_t kSeedTable[{WORDS}] = {{",
    ]
    for i in range(0, WORDS, 3):
        lines.append("    " + " ".join(literal(w) + "," for w in words[i:i + 3]))
    lines += ["};", "", "}  // namespace krav::transport::sudoku", ""]
    out.write_text("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
