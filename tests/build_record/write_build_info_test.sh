#!/usr/bin/env bash
# The build step that records commit, time, target and version: run against
# throw-away repositories in each state a build tree can be in.
set -euo pipefail
script=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export GIT_CONFIG_NOSYSTEM=1 HOME="$tmp"
git config --global user.email builder@example.invalid
git config --global user.name builder
git config --global init.defaultBranch main

failures=0
expect_define() {  # header name value
  if ! grep -qxF "#define QUOX_BUILD_$2 \"$3\"" "$1"; then
    echo "FAIL: $1: expected QUOX_BUILD_$2 \"$3\", got: $(grep "QUOX_BUILD_$2" "$1" || echo none)"
    failures=$((failures + 1))
  fi
}

repo=$tmp/repo
git init -q "$repo"
echo one > "$repo/file"
git -C "$repo" add file
git -C "$repo" commit -q -m one
commit=$(git -C "$repo" rev-parse --short=12 HEAD)

# A clean tree without a version tag: base version with the commit attached.
bash "$script" "$tmp/out/a/build_info_generated.h" linux-x86_64 "$repo"
h=$tmp/out/a/build_info_generated.h
expect_define "$h" COMMIT "$commit"
expect_define "$h" TARGET linux-x86_64
expect_define "$h" VERSION "0.1.0+$commit"
if ! grep -qE '^#define QUOX_BUILD_TIME "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"$' "$h"; then
  echo "FAIL: time is not an ISO 8601 UTC time: $(grep QUOX_BUILD_TIME "$h")"
  failures=$((failures + 1))
fi

# A version tag names the version.
git -C "$repo" tag v1.4.2
bash "$script" "$tmp/out/b.h" linux-x86_64 "$repo"
expect_define "$tmp/out/b.h" VERSION "1.4.2"

# Local changes to tracked files mark the commit.
echo two > "$repo/file"
bash "$script" "$tmp/out/c.h" linux-x86_64 "$repo"
expect_define "$tmp/out/c.h" COMMIT "$commit-dirty"

# Outside source control there is no commit to name.
mkdir "$tmp/plain"
bash "$script" "$tmp/out/d.h" linux-x86_64 "$tmp/plain"
expect_define "$tmp/out/d.h" COMMIT unknown
expect_define "$tmp/out/d.h" VERSION "0.1.0+unknown"

# Whatever a target name holds, the header stays a valid C string.
bash "$script" "$tmp/out/e.h" 'linux"; int x = 1; //\' "$repo"
expect_define "$tmp/out/e.h" TARGET "linux int x  1 //"

# The header is an ordinary C++ header.
if command -v c++ > /dev/null; then
  printf '#include "%s"\nconst char* c = QUOX_BUILD_COMMIT QUOX_BUILD_TIME QUOX_BUILD_TARGET QUOX_BUILD_VERSION;\n' \
    "$tmp/out/e.h" > "$tmp/use.cpp"
  if ! c++ -std=c++20 -fsyntax-only -Wall -Werror "$tmp/use.cpp"; then
    echo "FAIL: generated header does not compile"
    failures=$((failures + 1))
  fi
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "write_build_info: all passed"
