"""PanicException, the class of the extension's internal faults, as the tests meet it."""

import warnings

from lacuna import MAR


def panic_type():
    """The PanicException class, obtained the way a user meets it: from a raised instance."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        try:
            MAR(mean=1, mode="max")
        except BaseException as exc:  # noqa: BLE001 - the point is what it derives from
            return type(exc)
    raise AssertionError("no PanicException was raised")


def panic_of(fn):
    """The message of the PanicException that fn raises."""
    try:
        fn()
    except BaseException as error:
        assert type(error).__name__ == "PanicException", repr(error)
        return str(error)
    raise AssertionError("no PanicException was raised")
