#!/usr/bin/env bash
# pip installs the Python package as the README says (Debian's python3 is
# externally managed: into a virtual environment that sees the system's
# packages, numpy among them), offline (no build isolation, no index), from
# a copy of its sources (pip builds in the tree it is given), and the
# installed package draws through the library.
#   python_install_check.sh PYTHON PACKAGE_DIR LIBRARY
set -euo pipefail
python="$1"; package="$2"; library="$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp -r "$package" "$work/source"
rm -rf "$work/source/build" "$work/source/"*.egg-info
"$python" -m venv --without-pip --system-site-packages "$work/venv"
"$work/venv/bin/python" -m pip install --quiet --no-build-isolation --no-index --no-deps --disable-pip-version-check \
    "$work/source"
target="$(cd "$work" && "$work/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')"
[[ "$target" == "$work/venv/"* && -f "$target/vornak/__init__.py" && -f "$target/vornak/_numpy.py" ]] ||
    { echo "pip did not install the package's modules into the virtual environment" >&2; exit 1; }
cd "$work"
VORNAK_LIBRARY="$library" "$work/venv/bin/python" -c '
import vornak, numpy
assert vornak.__file__.startswith("'"$target"'"), vornak.__file__
data = vornak.randbytes(64, device_only=False)
generator = numpy.random.Generator(vornak.BitGenerator(device_only=False))
print("installed", vornak.__version__, "from", vornak.__file__, ":", len(data), "bytes,", generator.integers(0, 6, 3))
'
