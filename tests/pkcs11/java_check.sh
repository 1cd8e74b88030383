#!/usr/bin/env bash
# Java 17 with the module, configured only: SunPKCS11 first in a
# java.security override, and PKCS11 as the strong algorithm. A program that
# calls `new SecureRandom()` and `SecureRandom.getInstanceStrong()` then
# draws the device's bytes (one JVM for every check: its start is slow).
# VORNAK_JAVA_TIMED_CALLS=N also times nextBytes(32) (docs/benchmarks.md).
#   java_check.sh VORNAK_EMU VORNAKD MODULE
source "$(dirname "$0")/client_rig.sh" "$@"
java=/usr/lib/jvm/java-17-openjdk-amd64/bin/java
need_client "$java" openjdk-17-jdk-headless

cat >vornak.cfg <<CFG
name = vornak
library = $module
slotListIndex = 0
CFG
# Every provider of the JDK's list, one place down, SunPKCS11 with the
# module's configuration first.
{
    echo "security.provider.1=SunPKCS11 $work/vornak.cfg"
    n=2
    for provider in SUN SunRsaSign SunEC SunJSSE SunJCE SunJGSS SunSASL XMLDSig SunPCSC JdkLDAP JdkSASL; do
        echo "security.provider.$n=$provider"
        n=$((n + 1))
    done
    echo "securerandom.strongAlgorithms=PKCS11:SunPKCS11-vornak"
} >vornak.security

timeout 120 "$java" -Djava.security.properties="$work/vornak.security" "$source_dir/VornakRandom.java" \
    default.bin strong.bin "${VORNAK_JAVA_TIMED_CALLS:-0}" >java.out 2>&1 || fail "java: $(cat java.out)"
cat java.out
grep -q "^default.bin: PKCS11 from SunPKCS11-vornak$" java.out || fail "new SecureRandom() is not the module's"
grep -q "^strong.bin: PKCS11 from SunPKCS11-vornak$" java.out || fail "getInstanceStrong() is not the module's"
check_device_bytes default.bin "new SecureRandom()"
check_device_bytes strong.bin "SecureRandom.getInstanceStrong()"
echo "Java checked"
