#!/usr/bin/env bash
# The Rust binding (bindings/rust) with Debian's cargo and rustc, offline:
# rand_core comes from Debian's packaged crates (/usr/share/cargo/registry)
# through a directory source in a CARGO_HOME of its own. The crate builds
# without features, clippy finds nothing (where Debian's rust-clippy is
# installed), the Windows build checks where Debian's Windows standard
# library is, and the tests run with the rand_core feature, those against
# vornakd and an emulated device included.
#   rust_binding_check.sh SOURCE_DIR WORK_DIR VORNAKD VORNAK_EMU
set -euo pipefail
source_dir="$1"; work="$2"
export VORNAKD="$3" VORNAK_EMU="$4"
# Debian's toolchain, not one of a user's own that comes first on PATH.
export PATH="/usr/bin:$PATH" RUSTC=/usr/bin/rustc RUSTDOC=/usr/bin/rustdoc
export CARGO_HOME="$work/cargo-home" CARGO_TARGET_DIR="$work/target"
mkdir -p "$CARGO_HOME"
cat >"$CARGO_HOME/config.toml" <<'CONFIG'
[source.crates-io]
replace-with = "debian"
[source.debian]
directory = "/usr/share/cargo/registry"
[net]
offline = true
CONFIG
cd "$source_dir"
cargo=/usr/bin/cargo
"$cargo" build --offline --quiet
if [[ -x /usr/bin/cargo-clippy ]]; then
    "$cargo" clippy --offline --quiet --all-targets --features rand_core -- -D warnings
else
    echo "cargo clippy (rust-clippy) is not installed: not run"
fi
if [[ -d /usr/lib/rustlib/x86_64-pc-windows-gnu ]]; then
    "$cargo" check --offline --quiet --features rand_core --target x86_64-pc-windows-gnu
fi
"$cargo" test --offline --features rand_core
