import pytest

import _tr_ptcc_py as t
import tr_ptcc_bridge as standin


@pytest.fixture
def device():
    """An open device on the stand-in bridge, with an empty call record."""
    standin.reset()
    assert t.tr_PtccInitDevice("/dev/ttyStandin0") == t.TR_PTCC_OK
    standin.reset()
    yield standin
    t.tr_PtccRelease()
    standin.reset()
