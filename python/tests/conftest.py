"""Puts the build tree's package first on the import path: $VELTRANO_BUILD_DIR
(default: build-test/ of the repository, scripts/test's), configured with -DVELTRANO_PYTHON=ON."""

import os
import sys

import pytest

import support

if not (support.BUILD / "python" / "veltrano" / "__init__.py").is_file():
    pytest.exit(f"no Python module in {support.BUILD}: build it with -DVELTRANO_PYTHON=ON", returncode=4)

_package_dir = str(support.BUILD / "python")
sys.path.insert(0, _package_dir)
# Dask's worker processes import veltrano too.
os.environ["PYTHONPATH"] = os.pathsep.join(p for p in (_package_dir, os.environ.get("PYTHONPATH")) if p)


@pytest.fixture(scope="session")
def inputs(tmp_path_factory):
    """inputs(name): the path of the test input `name` of support.INPUTS,
    written on first use."""
    directory = tmp_path_factory.mktemp("inputs")
    made = {}

    def get(name):
        if name not in made:
            made[name] = support.INPUTS[name](directory / f"{name}.txt")
        return made[name]

    return get
