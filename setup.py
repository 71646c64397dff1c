"""setuptools' part of `pip install .` (pyproject.toml): the version from the
project's CMakeLists.txt, and the extension veltrano._core from its CMake
build, configured as the package is (portable, Release, no tests) for the
interpreter that runs the install.

VELTRANO_CMAKE_ARGS adds options to the configure step, e.g.
VELTRANO_CMAKE_ARGS=-DVELTRANO_NATIVE=ON for a build tuned to this processor.
"""

import os
import re
import shlex
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


def project_version():
    """The VERSION of the project() call of the root CMakeLists.txt."""
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    match = re.search(r"^\s*project\(\s*veltrano\s+VERSION\s+([0-9]+(?:\.[0-9]+)*)\b", text, re.MULTILINE)
    if match is None:
        raise RuntimeError("no 'project(veltrano VERSION ...)' in CMakeLists.txt")
    return match.group(1)


class CMakeBuild(build_ext):
    """Builds the target veltrano_python (the extension) in a CMake build
    directory under setuptools' build_temp, which stays between installs from
    the same tree, and copies the module to where setuptools wants it."""

    def build_extension(self, ext):
        build = Path(self.build_temp).resolve() / "cmake"
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build),
            "-DCMAKE_BUILD_TYPE=Release", "-DVELTRANO_PYTHON=ON", "-DVELTRANO_TESTS=OFF",
            "-DVELTRANO_BENCH=OFF", "-DVELTRANO_FUZZ=OFF", "-DVELTRANO_NATIVE=OFF",
            f"-DPython3_EXECUTABLE={sys.executable}",
        ]
        if not (build / "CMakeCache.txt").exists() and shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        configure += shlex.split(os.environ.get("VELTRANO_CMAKE_ARGS", ""))
        subprocess.run(configure, check=True)
        jobs = ["--parallel", str(self.parallel)] if self.parallel else []
        subprocess.run(["cmake", "--build", str(build), "--target", "veltrano_python", *jobs], check=True)
        built = build / "python" / "veltrano" / ("_core" + sysconfig.get_config_var("EXT_SUFFIX"))
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(
    version=project_version(),
    ext_modules=[Extension("veltrano._core", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    # Beside the CMake build directories (build/, build-*/), not in them.
    options={"build": {"build_base": "build-pip"}, "egg_info": {"egg_base": "build-pip"}},
)
