# Shared helpers of the scripts: dependency installation and build steps.
# shellcheck shell=bash

VORNAK_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="${VORNAK_JOBS:-$(nproc 2>/dev/null || echo 2)}"

log() { printf '\n==> %s\n' "$*"; }

# ensure_packages CMD:PACKAGE ... installs PACKAGE with apt-get when CMD (a
# command, or a file path starting with /) is missing and we run as root.
ensure_packages() {
    local missing=() item check package
    for item in "$@"; do
        check="${item%%:*}"
        package="${item#*:}"
        if [[ "$check" == /* ]]; then
            [[ -e "$check" ]] && continue
        else
            command -v "$check" >/dev/null 2>&1 && continue
        fi
        missing+=("$package")
    done
    [[ ${#missing[@]} -eq 0 ]] && return 0
    if [[ "$(id -u)" -ne 0 ]]; then
        echo "missing packages: ${missing[*]} (run as root to install them with apt-get)" >&2
        return 1
    fi
    log "installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get -o DPkg::Lock::Timeout=600 update -qq >/dev/null
    apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# ensure_windows_tools: mingw-w64 for x64 and x86, clang, lld and llvm for the
# MSVC ABI (export names, vornak.lib, the MSVC-ABI host), wine for x64 and,
# with the i386 architecture added to dpkg, wine32 for x86 programs.
ensure_windows_tools() {
    ensure_packages x86_64-w64-mingw32-g++-posix:g++-mingw-w64-x86-64-posix \
        i686-w64-mingw32-g++-posix:g++-mingw-w64-i686-posix \
        clang++:clang lld-link:lld llvm-nm:llvm llvm-dlltool:llvm wine:wine /usr/lib/wine/wine64:wine64 \
        unzip:unzip
    [[ -x /usr/lib/wine/wine ]] && return 0
    if [[ "$(id -u)" -ne 0 ]]; then
        echo "wine32 is missing (run as root to install it): x86 programs cannot run" >&2
        return 0
    fi
    log "installing wine32:i386"
    export DEBIAN_FRONTEND=noninteractive
    dpkg --add-architecture i386
    apt-get -o DPkg::Lock::Timeout=600 update -qq >/dev/null
    apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends wine32:i386 >/dev/null ||
        echo "wine32:i386 could not be installed: x86 programs cannot run" >&2
}

ensure_linux_build_tools() {
    ensure_packages cmake:cmake g++:g++ make:make \
        /usr/include/gtest/gtest.h:libgtest-dev \
        /usr/src/googletest/CMakeLists.txt:googletest \
        /usr/include/benchmark/benchmark.h:libbenchmark-dev pkg-config:pkg-config \
        dpkg-deb:dpkg lintian:lintian \
        openssl:openssl /usr/include/openssl/core_dispatch.h:libssl-dev /usr/include/openssl/ssl.h:libssl-dev \
        pollinate:pollinate curl:curl
    # The Python package's tests and its pip installation.
    ensure_packages /usr/bin/python3:python3 \
        /usr/lib/python3/dist-packages/numpy:python3-numpy \
        /usr/lib/python3/dist-packages/pytest:python3-pytest \
        /usr/lib/python3/dist-packages/pip:python3-pip \
        /usr/lib/python3/dist-packages/setuptools:python3-setuptools \
        /usr/lib/python3/dist-packages/wheel:python3-wheel
    # The PKCS#11 module's clients (tests/pkcs11), and NSS's headers for the
    # small NSS program among them.
    ensure_packages pkcs11-tool:opensc p11tool:gnutls-bin modutil:libnss3-tools \
        /usr/include/nss/pk11pub.h:libnss3-dev \
        /usr/lib/jvm/java-17-openjdk-amd64/bin/java:openjdk-17-jdk-headless \
        /usr/lib/python3/dist-packages/PyKCS11/__init__.py:python3-pykcs11 \
        p11-kit:p11-kit /usr/lib/x86_64-linux-gnu/pkcs11/p11-kit-client.so:p11-kit-modules
}

# ensure_binding_tools: Debian's toolchains of the Go, Rust and .NET bindings
# (the Rust crate's rand_core feature builds from Debian's packaged crate,
# offline; Debian's Windows standard library builds it for Windows).
ensure_binding_tools() {
    ensure_packages /usr/bin/go:golang-go /usr/bin/cargo:cargo /usr/bin/rustc:rustc \
        /usr/bin/cargo-clippy:rust-clippy /usr/share/doc/librust-rand-core-dev:librust-rand-core-dev \
        /usr/bin/mcs:mono-devel /usr/bin/mono:mono-runtime \
        /usr/lib/rustlib/x86_64-pc-windows-gnu:libstd-rust-dev-windows
}

# configure_and_build BUILD_DIR [cmake args...]: RelWithDebInfo unless the
# arguments give -DCMAKE_BUILD_TYPE, with warnings as errors (as every build
# of the project's scripts and CI).
configure_and_build() {
    local dir="$1"; shift
    local type=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
    [[ " $* " == *" -DCMAKE_BUILD_TYPE="* ]] && type=()
    cmake -S "$VORNAK_ROOT" -B "$dir" "${type[@]}" -DVORNAK_WERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j "$JOBS"
}

# ensure_vm_test_tools: what the virtual machine test needs: QEMU, a Debian
# kernel (with its virtio modules), busybox for the guest and cpio for its
# initramfs.
ensure_vm_test_tools() {
    ensure_packages qemu-system-x86_64:qemu-system-x86 /bin/busybox:busybox-static cpio:cpio gzip:gzip
    compgen -G "/boot/vmlinuz-*" >/dev/null && return 0
    ensure_packages /boot/vmlinuz:linux-image-amd64
}

# ensure_metrics_test_tools: the Prometheus tools that the metrics test runs
# (promtool, node-exporter with its textfile collector) and curl to scrape.
ensure_metrics_test_tools() {
    ensure_packages promtool:prometheus prometheus-node-exporter:prometheus-node-exporter curl:curl
}

# ensure_container_test_tools: unshare (util-linux) for the container test's
# namespaces and busybox for the shell inside its private root.
ensure_container_test_tools() {
    ensure_packages unshare:util-linux /bin/busybox:busybox-static
}
