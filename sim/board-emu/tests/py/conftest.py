import os
import sys
from pathlib import Path

import pytest

# board_emu from the source tree; the library and wrapper from the build
# (BOARD_EMU_LIBRARY, BOARD_EMU_RUN, set by CMake).
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "python"))

import board_emu  # noqa: E402


@pytest.fixture
def board(tmp_path):
    return board_emu.Board(tmp_path / "board")


@pytest.fixture
def emu_run():
    return os.environ["BOARD_EMU_RUN"]
