"""Puts the build tree's package first on the import path: $VELTRANO_BUILD_DIR
(default: build-test/ of the repository, scripts/test's), configured with
-DVELTRANO_PYTHON=ON. With VELTRANO_TEST_INSTALLED=1 the tests import the
package installed for the interpreter instead (a pip install), and take only
the programs from the build tree."""

import os
import sys
from pathlib import Path

import pytest

import support

if support.INSTALLED:
    import veltrano

    if support.BUILD in Path(veltrano.__file__).resolve().parents:
        pytest.exit(f"VELTRANO_TEST_INSTALLED: veltrano is imported from the build tree ({veltrano.__file__})", 4)
else:
    if not (support.PACKAGE_DIR / "veltrano" / "__init__.py").is_file():
        pytest.exit(f"no Python module in {support.BUILD}: build it with -DVELTRANO_PYTHON=ON", returncode=4)
    sys.path.insert(0, str(support.PACKAGE_DIR))
    # Dask's worker processes import veltrano too.
    os.environ["PYTHONPATH"] = os.pathsep.join(p for p in (str(support.PACKAGE_DIR), os.environ.get("PYTHONPATH")) if p)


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
