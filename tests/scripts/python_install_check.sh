#!/usr/bin/env bash
# pip installs the Python package offline (no build isolation, no index)
# into a temporary target, from a copy of its sources (pip builds in the
# tree it is given), and the installed package draws through the library.
#   python_install_check.sh PYTHON PACKAGE_DIR LIBRARY
set -euo pipefail
python="$1"; package="$2"; library="$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp -r "$package" "$work/source"
rm -rf "$work/source/build" "$work/source/"*.egg-info
"$python" -m pip install --quiet --no-build-isolation --no-index --no-deps --disable-pip-version-check \
    --target "$work/target" "$work/source"
[[ -f "$work/target/vornak/__init__.py" && -f "$work/target/vornak/_numpy.py" ]] ||
    { echo "pip did not install the package's modules" >&2; exit 1; }
cd "$work"
PYTHONPATH="$work/target" VORNAK_LIBRARY="$library" "$python" -c '
import vornak, numpy
assert vornak.__file__.startswith("'"$work/target"'"), vornak.__file__
data = vornak.randbytes(64, device_only=False)
generator = numpy.random.Generator(vornak.BitGenerator(device_only=False))
print("installed", vornak.__version__, "from", vornak.__file__, ":", len(data), "bytes,", generator.integers(0, 6, 3))
'
