#!/bin/sh
# The handed-out challenge holds only what it runs: the lookup table that
# `fano decode` uses for long messages is not linked into it.
#
#   links_check.sh CHALLENGE
#
# Exits 77 (skipped) for a challenge linked without its symbol table.
set -eu
symbols=$(nm -C "$1" 2>/dev/null) || exit 77
printf '%s\n' "$symbols" | grep -q 'Fano::Decode' || exit 77
if printf '%s\n' "$symbols" | grep -E 'DecodeByTable|run_table|build_lookup|TableSteps'; then
    echo "the challenge links the lookup table's decoder (above)" >&2
    exit 1
fi
