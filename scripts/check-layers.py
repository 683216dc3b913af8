#!/usr/bin/env python3
"""No include of the core points up a layer.

The layers, highest first: bridge -> hub/config -> listener/adapter/dns/rules
-> tunnel -> component -> net -> common. ALLOWED below is the one place that
says which core area may include which: an area includes itself and the
areas listed for it, nothing else. A lower layer that needs a higher one
declares a small interface that the higher one installs.

Library sources are checked (core/<area>/..., not <area>/tests/): tests may
use higher areas as peers. core/testing is header-only test support and may
include any area, but no library may include it.

Usage: scripts/check-layers.py [root]   (exit status 1 on a violation)
"""
import pathlib
import re
import sys

BELOW_TUNNEL = {"component", "net", "common"}

ALLOWED = {
    "common": set(),
    "net": {"common"},
    "component": {"net", "common"},
    # Protocol codecs shared by the outbound and inbound sides.
    "transport": BELOW_TUNNEL,
    "tunnel": BELOW_TUNNEL,
    # The DNS subsystem sits between the adapters/listeners and the tunnel.
    "dns": {"tunnel", "transport"} | BELOW_TUNNEL,
    "rules": {"tunnel"} | BELOW_TUNNEL,
    "adapter": {"dns", "rules", "tunnel", "transport"} | BELOW_TUNNEL,
    # The inbound side builds its metadata with adapter/inbound.
    "listener": {"adapter", "dns", "rules", "tunnel", "transport"} | BELOW_TUNNEL,
    "config": {"listener", "adapter", "dns", "rules", "tunnel", "transport"} | BELOW_TUNNEL,
    "hub": {"config", "listener", "adapter", "dns", "rules", "tunnel", "transport"} | BELOW_TUNNEL,
    "bridge": {"hub", "config", "listener", "adapter", "dns", "rules", "tunnel", "transport"} | BELOW_TUNNEL,
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([A-Za-z0-9_]+)/')


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    core = root / "core"
    areas = {p.name for p in core.iterdir() if p.is_dir()}
    problems = []
    for area in sorted(areas - {"testing"}):
        if area not in ALLOWED:
            problems.append(f"core/{area}: not in the layer map of scripts/check-layers.py")
            continue
        for path in sorted((core / area).rglob("*")):
            if path.suffix not in (".cpp", ".hpp", ".h", ".cc") or "tests" in path.relative_to(core).parts:
                continue
            for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = m.group(1)
                if target == area or target not in areas:
                    continue  # own area, or not a core area (fmt/, boost/, openssl/ ...)
                if target not in ALLOWED[area]:
                    problems.append(f"{path.relative_to(root)}:{number}: {area} includes {target}/ ({line.strip()})")
    for p in problems:
        print(p)
    if problems:
        print(f"check-layers: {len(problems)} include(s) against the layer map", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
