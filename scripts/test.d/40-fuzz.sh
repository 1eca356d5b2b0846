#!/usr/bin/env bash
# Fuzzes each target for a bounded time (FUZZ_SECONDS, default 60) and replays what it found.
# The seed corpus itself is replayed by ctest in every plain build (fuzz_corpus_*).
# Needs: clang, libclang-rt-dev; about 2.5 minutes (FUZZ_SECONDS per target).
set -euo pipefail
exec "$(dirname "$0")/../fuzz" "${FUZZ_SECONDS:-60}"
