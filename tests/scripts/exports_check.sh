#!/usr/bin/env bash
# Checks that the shared library (libvornak.so or vornak.dll) exports exactly
# the fourteen functions under their C++ (decorated) names and the two stream
# pointers, and nothing internal.
#
#   exports_check.sh LIBRARY
set -euo pipefail
library="${1:?usage: exports_check.sh LIBRARY}"

expected=$(sort <<'NAMES'
_Z12vnak_connectv
_Z15vnak_disconnectv
_Z24vnak_get_bytes_availablev
_Z14vnak_get_bytesPhiiPi
_Z13vnak_get_bitsPhiiPi
_Z13vnak_get_int8PciPi
_Z14vnak_get_int16PsiPi
_Z14vnak_get_int32PiiS_
_Z14vnak_get_int64PxiPi
_Z18vnak_get_int_rangePiiiiiS_
_Z14vnak_get_floatPfiiPi
_Z15vnak_get_doublePdiiPi
_Z16vnak_get_float01PfiPi
_Z17vnak_get_double01PdiPi
vnak_get_device_count
vnak_get_device_status
vnak_get_pool_status
vnak_dat_fptr
vnak_log_fptr
NAMES
)

case "$library" in
*.dll)
    objdump=x86_64-w64-mingw32-objdump
    command -v "$objdump" >/dev/null || { echo "missing $objdump" >&2; exit 1; }
    # The export name table lists "[ordinal] name" lines after its heading.
    actual=$("$objdump" -p "$library" | awk '
        /^\[Ordinal\/Name Pointer\] Table/ { table = 1; next }
        table && /^[[:space:]]*\[[[:space:]]*[0-9]+\]/ { print $NF; next }
        table && NF == 0 { table = 0 }' | sort)
    ;;
*)
    # Dynamic symbols defined by the library itself; the linker's own
    # markers (_init, _fini, _edata, _end, __bss_start) are not exports of ours.
    actual=$(nm -D --defined-only "$library" | awk '{print $NF}' |
        grep -v -x -E '_init|_fini|_edata|_end|__bss_start' | sort)
    ;;
esac

if [[ "$actual" != "$expected" ]]; then
    echo "exports of $library differ from the public interface:" >&2
    diff <(echo "$expected") <(echo "$actual") | sed 's/^</missing:/; s/^>/unexpected:/' | grep -E '^(missing|unexpected):' >&2
    exit 1
fi
echo "exports of $library: the 16 public names, nothing else"
