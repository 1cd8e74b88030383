#!/usr/bin/env bash
# The bindings' 32-byte read through vornakd against the C client's own
# draw (vornak_get_bytes through the library attached to the daemon) in the
# same run. One emulated device streams unpaced and vornakd serves it; the
# programs run in turn (C, Go, C, Rust, C, .NET, C, Go ...), RUNS times
# each, each timing every one of its 5 x 1000 reads, a round once the
# daemon's pool holds all of its bytes, and printing their median. A
# binding's figure is the median over its runs of its median divided by
# that of the C run just before it. Target: at most 1.5 x. A binding whose
# toolchain is missing is left out.
#
#   bindings_bench.sh BUILD_DIR [RUNS]      BUILD_DIR: a build with c_draw32, vornakd, vornak_emu
set -euo pipefail
build="$(realpath "$1")"; runs="${2:-5}"
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d)"
emu_pid=""; daemon_pid=""
finish() {
    if [[ -n "$daemon_pid" ]]; then kill "$daemon_pid" 2>/dev/null || true; fi
    if [[ -n "$emu_pid" ]]; then kill "$emu_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap finish EXIT

# The programs, built as their ecosystems build for release.
declare -A command
command[C]="$build/bench/c_draw32"
if [[ -x /usr/bin/go ]]; then
    (cd "$root/bindings/go" && GOFLAGS=-mod=mod GOPROXY=off GOTOOLCHAIN=local GOCACHE="$work/go-cache" \
        GOPATH="$work/go-path" /usr/bin/go build -o "$work/go-read32" ./bench)
    command[Go]="$work/go-read32"
fi
if [[ -x /usr/bin/cargo ]]; then
    mkdir -p "$work/cargo-home"
    printf '[source.crates-io]\nreplace-with = "debian"\n[source.debian]\ndirectory = "/usr/share/cargo/registry"\n' \
        >"$work/cargo-home/config.toml"
    (cd "$root/bindings/rust" && PATH="/usr/bin:$PATH" CARGO_HOME="$work/cargo-home" CARGO_TARGET_DIR="$work/target" \
        /usr/bin/cargo build --offline --quiet --release --example read32)
    command[Rust]="$work/target/release/examples/read32"
fi
if [[ -x /usr/bin/mcs && -x /usr/bin/mono ]]; then
    mcs -nologo -unsafe -optimize -target:library -define:VORNAK_SPAN -out:"$work/Vornak.dll" "$root/bindings/dotnet/DeviceRandom.cs"
    mcs -nologo -optimize -r:"$work/Vornak.dll" -out:"$work/Read32.exe" "$root/bindings/dotnet/bench/Read32.cs"
    command[.NET]="/usr/bin/mono $work/Read32.exe"
fi
order=(C Go Rust .NET)

serial=AwIDBAUGBwgJCgsM
key=ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=
cd "$work"
echo "$serial $key" >vnak_list.txt
chmod 600 vnak_list.txt
"$build/emulator/vornak_emu" --serial "$serial" --key "$key" --rate 0 --stable-name >port &
emu_pid=$!
for _ in $(seq 200); do [[ -s port ]] && break; sleep 0.05; done
VORNAK_PORTS="$(head -n 1 port)" "$build/daemon/vornakd" --socket "$work/d.sock" --key-list "$work/vnak_list.txt" 2>vornakd.err &
daemon_pid=$!
for _ in $(seq 600); do [[ -S d.sock ]] && break; sleep 0.05; done
export VORNAK_DAEMON="$work/d.sock" LD_LIBRARY_PATH="$build/library"

# Each binding's run follows a run of the C client, and its ratio is taken to
# that run: load on the machine comes and goes over seconds, a pair of runs
# takes a fraction of one.
declare -A medians ratios
measure() { ${command[$1]} 5 1000 | awk '/^median_ns/ {print $2}'; }
for run in $(seq "$runs"); do
    for name in "${order[@]:1}"; do
        [[ -n "${command[$name]:-}" ]] || continue
        c="$(measure C)"; figure="$(measure "$name")"
        [[ -n "$c" && -n "$figure" ]] || { echo "$name: no figure" >&2; exit 1; }
        medians[C]+="$c "
        medians[$name]+="$figure "
        ratios[$name]+="$(echo "$figure / $c" | bc -l) "
    done
done
median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
printf '%-6s %10s %8s   %s\n' binding median ratio "ratios of the runs to the C runs before them"
for name in "${order[@]}"; do
    [[ -n "${medians[$name]:-}" ]] || continue
    m="$(echo "${medians[$name]}" | median)"
    if [[ $name == C ]]; then
        printf '%-6s %7.1f us %8s\n' "$name" "$(echo "$m / 1000" | bc -l)" "1"
    else
        printf '%-6s %7.1f us %7.2fx   %s\n' "$name" "$(echo "$m / 1000" | bc -l)" \
            "$(echo "${ratios[$name]}" | median)" "$(for r in ${ratios[$name]}; do printf '%.2f ' "$r"; done)"
    fi
done
