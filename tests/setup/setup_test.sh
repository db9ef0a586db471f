#!/usr/bin/env bash
# The set-up fails loudly: its checksum step rejects a tarball that does not match its integrity,
# naming the file, and a step that fails stops the set-up with the step's name and the end of its
# log. Usage: setup_test.sh <path of scripts/setup.sh>
set -euo pipefail
SETUP=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Runs the set-up with the given arguments; its exit status goes to `status`, its standard error to
# "$tmp/stderr".
status=0
run_setup() {
  status=0
  bash "$SETUP" "$@" >"$tmp/stdout" 2>"$tmp/stderr" || status=$?
}
expect_failure() {  # expect_failure WHAT TEXT: the last run failed and said TEXT on standard error.
  if [ "$status" -eq 0 ]; then
    fail "$1: the set-up succeeded"
  elif ! grep -qF -- "$2" "$tmp/stderr"; then
    fail "$1: standard error lacks '$2':"
    sed 's/^/    /' "$tmp/stderr" >&2
  fi
}

# The npm integrity of a file: "sha512-" and the base64 of its SHA-512 digest.
integrity_of() {
  local hex
  hex=$(sha512sum "$1" | cut -d' ' -f1)
  printf 'sha512-%s' "$(printf "$(sed 's/../\\x&/g' <<<"$hex")" | base64 -w0)"
}

head -c 100000 /dev/urandom >"$tmp/package.tgz"
good=$(integrity_of "$tmp/package.tgz")

run_setup --verify-tarball "$tmp/package.tgz" "$good"
[ "$status" -eq 0 ] || fail "an intact tarball was rejected: $(cat "$tmp/stderr")"

# One byte changed in the middle.
cp "$tmp/package.tgz" "$tmp/corrupt.tgz"
printf '\x00' | dd of="$tmp/corrupt.tgz" bs=1 seek=50000 conv=notrunc status=none
if cmp -s "$tmp/package.tgz" "$tmp/corrupt.tgz"; then
  printf '\x01' | dd of="$tmp/corrupt.tgz" bs=1 seek=50000 conv=notrunc status=none
fi
run_setup --verify-tarball "$tmp/corrupt.tgz" "$good"
expect_failure "corrupted tarball" "checksum mismatch: $tmp/corrupt.tgz"

# Cut short, as by an interrupted download.
head -c 4096 "$tmp/package.tgz" >"$tmp/short.tgz"
run_setup --verify-tarball "$tmp/short.tgz" "$good"
expect_failure "truncated tarball" "checksum mismatch: $tmp/short.tgz"

# Checked against the value pinned in the set-up for its name.
mkdir "$tmp/pinned"
cp "$tmp/package.tgz" "$tmp/pinned/google-proto-files-4.2.0.tgz"
run_setup --verify-tarball "$tmp/pinned/google-proto-files-4.2.0.tgz"
expect_failure "tarball against its pinned value" "checksum mismatch: $tmp/pinned/google-proto-files-4.2.0.tgz"

run_setup --verify-tarball "$tmp/package.tgz"
expect_failure "tarball without a pinned value" "no sha512 integrity is recorded for $tmp/package.tgz"

run_setup --verify-tarball "$tmp/missing.tgz" "$good"
expect_failure "missing tarball" "$tmp/missing.tgz does not exist"

run_setup --verify-tarball "$tmp/package.tgz" "sha512-not+base64!"
expect_failure "malformed integrity" "checksum mismatch: $tmp/package.tgz"

# A registry that cannot be reached: the download step fails, by name, with npm's own complaint.
VELKARA_DEPS_PREFIX="$tmp/prefix" VELKARA_DEPS_WORK="$tmp/work" \
  NPM_ARGS="--registry=http://127.0.0.1:9/ --fetch-retries=0 --cache=$tmp/npm-cache" \
  run_setup
expect_failure "unreachable registry" "step 'npm-tarballs' failed"
expect_failure "unreachable registry" "  | npm error"
[ -f "$tmp/work/logs/npm-tarballs.log" ] || fail "the step's log was not kept"
[ ! -e "$tmp/prefix/.velkara-deps-stamp" ] || fail "a failed set-up wrote its stamp"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all set-up checks passed"
