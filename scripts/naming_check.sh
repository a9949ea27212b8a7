#!/usr/bin/env bash
# The naming check (CONTRIBUTING.md): clang-tidy's identifier-naming check over every file a build tree
# compiles.
#   scripts/naming_check.sh [BUILD] [JOBS] [FILE-REGEX...]   (default: build, all cores, every file)
# The build's files are checked one by one and without its precompiled header: a unity source of the
# build is split into the files it includes, and GCC's precompiled header (which Clang cannot read) is
# left out, so a file that misses an include of its own fails here as it would in a plain build. The
# database for that is BUILD/tidy/compile_commands.json.
set -euo pipefail
build=${1:-build}
jobs=${2:-$(nproc)}
shift $(($# < 2 ? $# : 2))
mkdir -p "$build/tidy"
python3 - "$build/compile_commands.json" "$build/tidy/compile_commands.json" <<'EOF'
import json, os, re, shlex, sys

src, dst = sys.argv[1], sys.argv[2]
pch = ("-Winvalid-pch", "-fpch-preprocess", "-fpch-instantiate-templates")
out = []
for entry in json.load(open(src)):
    if entry["file"].endswith("cmake_pch.hxx.cxx"):
        continue
    args = shlex.split(entry["command"])
    kept, i = [], 0
    while i < len(args):
        arg = args[i]
        if arg == "-include" and i + 1 < len(args) and "cmake_pch" in args[i + 1]:
            i += 2
            continue
        if arg == "-Xclang" and i + 1 < len(args) and args[i + 1] in ("-include-pch", "-include"):
            i += 4 if i + 3 < len(args) and args[i + 2] == "-Xclang" else 2
            continue
        if arg not in pch:
            kept.append(arg)
        i += 1
    path = os.path.join(entry["directory"], entry["file"])
    files = [path]
    if re.search(r"/Unity/unity_[^/]*\.(cxx|c)$", path):
        files = re.findall(r'^#include "([^"]+)"', open(path).read(), re.M)
    for f in files:
        args = [f if a == entry["file"] else a for a in kept]
        out.append({"directory": entry["directory"], "command": shlex.join(args), "file": f})
json.dump(out, open(dst, "w"), indent=1)
EOF
# Boost's coroutine detection does not know Clang with libstdc++: it is told.
exec run-clang-tidy-16 -quiet -p "$build/tidy" -j "$jobs" -extra-arg=-Wno-unknown-warning-option \
  -extra-arg=-DBOOST_ASIO_HAS_CO_AWAIT -extra-arg=-DBOOST_ASIO_HAS_STD_COROUTINE "$@"
