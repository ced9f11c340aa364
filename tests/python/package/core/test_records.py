"""Replies rebuilt under closed rules: what a worker's or a loader's reply
may not do, each the smallest pickle that tried it."""

from __future__ import annotations

import copyreg
import os
import pickle

import pytest

from k4_renderer.batch.cluster import REPLY_RULES
from k4_renderer.core.errors import InputError
from k4_renderer.core.records import read_records
from k4_renderer.formats.contained import Loader


class _Reduced:
    def __init__(self, *reduced):
        self.reduced = reduced

    def __reduce__(self):
        return self.reduced


def _cyclic_traceback() -> bytes:
    # A tblib Traceback whose tb_next is itself: unpickling it never ended.
    import tblib
    import tblib.pickling_support as support

    tb = object.__new__(tblib.Traceback)
    tb.tb_next = tb
    tb.tb_lineno = 1
    tb.tb_frame = None
    return pickle.dumps(_Reduced(support.unpickle_traceback, (None, 1, tb)))


def _through_tblib() -> bytes:
    import tblib.pickling_support as support

    # tblib's helper called copyreg's reconstructor, which ran Loader's constructor.
    build = copyreg.__dict__["_reconstructor"]
    return pickle.dumps(_Reduced(support.unpickle_exception, (build, (Loader, Loader, 7), None, None)))


@pytest.mark.parametrize(
    "payload, refused",
    [
        (pickle.dumps(_Reduced(os.system, ("true",))), "names posix.system"),
        (pickle.dumps(_Reduced(Loader, ())), "calls"),
        (_through_tblib, "builds an exception of a class it may not hold"),
        (_cyclic_traceback, "holds a traceback that never ends"),
    ],
    ids=["os.system", "a constructor", "a constructor through tblib", "a traceback without end"],
)
def test_a_reply_that_would_run_or_never_end_is_refused(payload, refused):
    data = payload() if callable(payload) else payload
    with pytest.raises(pickle.UnpicklingError, match=refused):
        read_records(data, [], REPLY_RULES)


def test_a_tasks_error_still_comes_back_with_its_traceback():
    import tblib.pickling_support

    tblib.pickling_support.install()
    try:
        raise InputError("a.obj", "broken")
    except InputError as e:
        data = pickle.dumps(e)
    back = read_records(data, [], REPLY_RULES)
    assert isinstance(back, InputError) and str(back) == "a.obj: broken"
    assert back.__traceback__ is not None
