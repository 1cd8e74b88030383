#!/usr/bin/env bash
# The Go and Rust bindings on Windows, under wine: each binding's example
# reader (bindings/go/examples/read, bindings/rust/examples/read.rs), built
# for Windows, draws 64 KiB through vornakd.exe's named pipe in reads of
# 1000 bytes, which must be the device's blocks in order; and a pipe where
# no daemon is gives the binding's clear error. Run by scripts/test-windows
# with its wine prefix, vornakd.exe serving at PIPE. Go builds for x64 and
# x86; Rust for x64 where Debian's Windows standard library
# (libstd-rust-dev-windows) and mingw-w64 are. A missing toolchain is said
# and skipped.
#   bindings_pipe_check.sh ARCH PIPE PLAIN_FILE WORK_DIR      ARCH: x64 or x86
set -euo pipefail
arch="$1"; pipe="$2"; plain="$3"; work="$4"
root="$(cd "$(dirname "$0")/../.." && pwd)"
mkdir -p "$work"
programs=()
if [[ -x /usr/bin/go ]]; then
    goarch=amd64; [[ $arch == x86 ]] && goarch=386
    (cd "$root/bindings/go" && GOOS=windows GOARCH=$goarch GOFLAGS=-mod=mod GOPROXY=off GOTOOLCHAIN=local \
        GOCACHE="$work/go-cache" GOPATH="$work/go-path" /usr/bin/go build -o "$work/go-read-$arch.exe" ./examples/read)
    programs+=("Go:$work/go-read-$arch.exe")
else
    echo "go (golang-go) not installed: the Go binding is not run under wine"
fi
if [[ $arch == x64 && -x /usr/bin/cargo && -d /usr/lib/rustlib/x86_64-pc-windows-gnu ]] &&
        command -v x86_64-w64-mingw32-gcc >/dev/null; then
    mkdir -p "$work/cargo-home"
    printf '[source.crates-io]\nreplace-with = "debian"\n[source.debian]\ndirectory = "/usr/share/cargo/registry"\n' \
        >"$work/cargo-home/config.toml"
    (cd "$root/bindings/rust" && PATH="/usr/bin:$PATH" CARGO_HOME="$work/cargo-home" CARGO_TARGET_DIR="$work/target" \
        CARGO_TARGET_X86_64_PC_WINDOWS_GNU_LINKER=x86_64-w64-mingw32-gcc \
        /usr/bin/cargo build --offline --quiet --release --example read --target x86_64-pc-windows-gnu)
    programs+=("Rust:$work/target/x86_64-pc-windows-gnu/release/examples/read.exe")
elif [[ $arch == x64 ]]; then
    echo "cargo, mingw-w64 or libstd-rust-dev-windows not installed: the Rust binding is not run under wine"
fi
status=0
for entry in "${programs[@]}"; do
    name="${entry%%:*}"; program="${entry#*:}"
    if ! VORNAK_DAEMON="$pipe" timeout 120 wine "$program" 65536 1000 >"$work/$name.bin" 2>"$work/$name.err"; then
        echo "FAILED: the $name binding through the pipe ($arch): $(cat "$work/$name.err")" >&2
        status=1
        continue
    fi
    if ! python3 - "$plain" "$work/$name.bin" <<'PY'
import sys
plain = open(sys.argv[1], "rb").read()
index = {plain[i:i + 32]: i // 32 for i in range(0, len(plain) - 31, 32)}
data = open(sys.argv[2], "rb").read()
assert len(data) == 65536, "%d bytes" % len(data)
last = -1
for i in range(0, len(data), 32):
    block = data[i:i + 32]
    assert block in index, "block %d was not sent by the device" % (i // 32)
    assert index[block] > last, "block %d is out of the device's order" % (i // 32)
    last = index[block]
PY
    then
        echo "FAILED: the $name binding through the pipe ($arch): not the device's blocks in order" >&2
        status=1
        continue
    fi
    message="$(VORNAK_DAEMON=vornak_no_such_pipe timeout 60 wine "$program" 32 2>&1 >/dev/null || true)"
    if [[ "$message" != *'cannot reach vornakd at \\.\pipe\vornak_no_such_pipe'* ]]; then
        echo "FAILED: the $name binding without a daemon ($arch) said: $message" >&2
        status=1
        continue
    fi
    echo "the $name binding through vornakd.exe's pipe ($arch): 64 KiB of the device's blocks in order; no daemon: \"$message\""
done
exit $status
