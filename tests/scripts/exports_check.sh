#!/usr/bin/env bash
# Checks that the shared library (libvornak.so or vornak.dll) exports exactly
# the names of its public interface and nothing internal.
#
#   exports_check.sh LIBRARY EXPORT_LIST
#
# EXPORT_LIST is the build's list of export names, derived from the public
# headers (cmake/vornak_exports.cmake): the fourteen functions under their
# GCC names and the two stream pointers, on Windows each of them under MSVC's
# decorated name as well, and the plain C names of the status interface and
# of the C interface (vornak_c.h). The names written out below are checked against that list, so that
# a fault of the derivation cannot hide itself. In vornak.dll the GCC and the
# MSVC name of an item must lead to the same address.
set -euo pipefail
library="${1:?usage: exports_check.sh LIBRARY EXPORT_LIST}"
list="${2:?usage: exports_check.sh LIBRARY EXPORT_LIST}"
export LC_ALL=C

expected=$(grep -v '^$' "$list" | sort -u)
failures=0
fail() { echo "$*" >&2; failures=$((failures + 1)); }

gnu_names='_Z12vnak_connectv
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
vornak_connect
vornak_disconnect
vornak_get_bytes_available
vornak_get_bytes
vornak_get_bits
vornak_get_int8
vornak_get_int16
vornak_get_int32
vornak_get_int64
vornak_get_int_range
vornak_get_float
vornak_get_double
vornak_get_float01
vornak_get_double01
vornak_read
vornak_set_log_callback
vornak_set_dump_callback
vornak_bitgen_create
vornak_bitgen_destroy
vornak_bitgen_next_uint64
vornak_bitgen_next_uint32
vornak_bitgen_next_double
vornak_bitgen_next_raw
vornak_bitgen_take_failures
vornak_bitgen_buffered
vornak_bitgen_set_host_lock'

# MSVC's names of a 64-bit process; a 32-bit one has P (pointer) where
# x64 has PEA (64-bit pointer), and A where x64 has EA for the variables.
msvc_x64_names='?vnak_connect@@YAHXZ
?vnak_disconnect@@YAXXZ
?vnak_get_bytes_available@@YAHXZ
?vnak_get_bytes@@YAHPEAEHHPEAH@Z
?vnak_get_bits@@YAHPEAEHHPEAH@Z
?vnak_get_int8@@YAHPEADHPEAH@Z
?vnak_get_int16@@YAHPEAFHPEAH@Z
?vnak_get_int32@@YAHPEAHH0@Z
?vnak_get_int64@@YAHPEA_JHPEAH@Z
?vnak_get_int_range@@YAHPEAHHHHH0@Z
?vnak_get_float@@YAHPEAMHHPEAH@Z
?vnak_get_double@@YAHPEANHHPEAH@Z
?vnak_get_float01@@YAHPEAMHPEAH@Z
?vnak_get_double01@@YAHPEANHPEAH@Z
?vnak_log_fptr@@3PEAU_iobuf@@EA
?vnak_dat_fptr@@3PEAU_iobuf@@EA'
msvc_x86_names='?vnak_connect@@YAHXZ
?vnak_disconnect@@YAXXZ
?vnak_get_bytes_available@@YAHXZ
?vnak_get_bytes@@YAHPAEHHPAH@Z
?vnak_get_bits@@YAHPAEHHPAH@Z
?vnak_get_int8@@YAHPADHPAH@Z
?vnak_get_int16@@YAHPAFHPAH@Z
?vnak_get_int32@@YAHPAHH0@Z
?vnak_get_int64@@YAHPA_JHPAH@Z
?vnak_get_int_range@@YAHPAHHHHH0@Z
?vnak_get_float@@YAHPAMHHPAH@Z
?vnak_get_double@@YAHPANHHPAH@Z
?vnak_get_float01@@YAHPAMHPAH@Z
?vnak_get_double01@@YAHPANHPAH@Z
?vnak_log_fptr@@3PAU_iobuf@@A
?vnak_dat_fptr@@3PAU_iobuf@@A'

# require_listed NAMES: every one of NAMES is in the build's list.
require_listed() {
    local name
    while IFS= read -r name; do
        grep -qxF -- "$name" <<<"$expected" || fail "the export list lacks $name"
    done <<<"$1"
}
require_listed "$gnu_names"

case "$library" in
*.dll)
    objdump=x86_64-w64-mingw32-objdump
    command -v "$objdump" >/dev/null || { echo "missing $objdump" >&2; exit 1; }
    dump=$("$objdump" -p "$library")
    case "$dump" in
    *"file format pei-x86-64"*) require_listed "$msvc_x64_names" ;;
    *"file format pei-i386"*) require_listed "$msvc_x86_names" ;;
    *) echo "$library: neither an x64 nor an x86 DLL" >&2; exit 1 ;;
    esac
    # "name address" for every export: the export address table lists
    # "[index] +base[ordinal] RVA", the name table "[index] name".
    exports=$(awk '
        /^\[Ordinal\/Name Pointer\] Table/ { names = 1; next }
        /Export Address Table/ { addresses = 1; next }
        addresses && /Export RVA/ { gsub(/[][]/, " "); rva[$1] = $4; next }
        addresses && NF == 0 { addresses = 0 }
        names && /^[[:space:]]*\[[[:space:]]*[0-9]+\]/ {
            index_text = $0; sub(/^[[:space:]]*\[[[:space:]]*/, "", index_text); sub(/\].*/, "", index_text)
            print $NF, rva[index_text]; next }
        names && NF == 0 { names = 0 }' <<<"$dump")
    actual=$(awk '{print $1}' <<<"$exports" | sort)
    # The GCC and the MSVC name of one item: the same function or variable.
    address_of() { awk -v n="$1" '$1 == n {print $2}' <<<"$exports"; }
    while IFS= read -r gnu; do
        [[ "$gnu" == _Z* ]] || continue
        length=${gnu#_Z}; length=${length%%[!0-9]*}
        identifier=${gnu:$((2 + ${#length})):$length}
        msvc=$(grep -E "^\\?${identifier}@" <<<"$expected" || true)
        [[ -n "$msvc" ]] || { fail "no MSVC name for $identifier"; continue; }
        [[ -n "$(address_of "$gnu")" && "$(address_of "$gnu")" == "$(address_of "$msvc")" ]] ||
            fail "$gnu and $msvc are not the same function"
    done <<<"$expected"
    for data in vnak_log_fptr vnak_dat_fptr; do
        msvc=$(grep -E "^\\?${data}@" <<<"$expected" || true)
        [[ -n "$(address_of "$data")" && "$(address_of "$data")" == "$(address_of "$msvc")" ]] ||
            fail "$data and $msvc are not the same variable"
    done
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
    diff <(echo "$expected") <(echo "$actual") | sed 's/^</missing:/; s/^>/unexpected:/' |
        grep -E '^(missing|unexpected):' >&2
    failures=$((failures + 1))
fi
if [[ $failures -ne 0 ]]; then
    exit 1
fi
echo "exports of $library: the $(wc -l <<<"$expected") public names, nothing else"
