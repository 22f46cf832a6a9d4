"""Paths for the tests of the Python module "vellum".

ctest runs them with the build's module on PYTHONPATH, VELLUM_SOURCE_DIR the
source tree and VELLUM the program of the same build; by hand:

    PYTHONPATH=build/python VELLUM=build/vellum python3 -m pytest tests/python
"""

import os
import pathlib

import pytest

SOURCE = pathlib.Path(os.environ.get("VELLUM_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
DEMO = SOURCE / "games" / "demo.ulx"
FIXTURES = SOURCE / "tests" / "fixtures" / "inform"
WALKTHROUGH = (SOURCE / "games" / "demo-walkthrough.txt").read_text().splitlines()


@pytest.fixture
def program():
    """The vellum program of this build, for comparing with what it prints."""
    path = os.environ.get("VELLUM", str(SOURCE / "build" / "vellum"))
    if not os.access(path, os.X_OK):
        pytest.fail("no vellum program at %s (set VELLUM)" % path)
    return path
