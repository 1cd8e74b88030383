#!/usr/bin/env bash
# The Go binding (bindings/go): gofmt, go vet for Linux and Windows (x64,
# x86), then its tests under the race detector, those against vornakd and an
# emulated device included. Offline: no module proxy, the local toolchain only, a build
# cache of its own.
#   go_binding_check.sh GO SOURCE_DIR CACHE_DIR VORNAKD VORNAK_EMU
set -euo pipefail
go="$1"; source_dir="$2"; cache="$3"
export VORNAKD="$4" VORNAK_EMU="$5"
export GOFLAGS=-mod=mod GOPROXY=off GOTOOLCHAIN=local GOCACHE="$cache/build" GOPATH="$cache/path"
mkdir -p "$GOCACHE" "$GOPATH"
cd "$source_dir"
unformatted="$("$(dirname "$(readlink -f "$go")")/gofmt" -l .)"
[[ -z "$unformatted" ]] || { echo "not formatted by gofmt: $unformatted" >&2; exit 1; }
"$go" vet ./...
GOOS=windows GOARCH=amd64 "$go" vet ./...
GOOS=windows GOARCH=386 "$go" vet ./...
# Under the race detector where cgo has its C compiler.
race=(); command -v gcc >/dev/null && race=(-race)
"$go" test -count=1 "${race[@]}" ./...
