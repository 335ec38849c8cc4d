"""The generators against their plain transcriptions: the outcomes of successive calls of one
extension object and of the transcription with the same seed, each a result or a failure text
with the warnings issued, and the comparison of the two lists."""

import warnings

import lacuna
import numpy as np

from support import reference_mar, reference_mnar
from support.random_source import Fault, RandomSource


def constructor_arguments(mode):
    """The constructor arguments of a transcription's mode tuple."""
    if mode[0] == "GM":
        return dict(mode="GM", mean=mode[1], variance=mode[2])
    if mode[0] == "BLOCK":
        return dict(mode="BLOCK", block_size=(mode[1], mode[2]))
    if mode[0] == "BLOB":
        return dict(mode="BLOB", n_blobs=mode[1])
    return dict(mode=mode[0])


def outcome_of(call):
    """(result or failure text, warnings) of one call."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = call()
        except RuntimeError as error:
            result = "runtime: " + str(error)
        except BaseException as error:  # PanicException derives from BaseException
            assert type(error).__name__ == "PanicException", repr(error)
            result = "fault: " + str(error)
    return result, [str(w.message) for w in caught]


def _extension_calls(generator_class, mode, limit, seed, calls):
    generator = generator_class(**constructor_arguments(mode), max_missing_per_column=limit, random_seed=seed)
    return [outcome_of(lambda: generator(data, rate)) for data, rate in calls]


def _reference_calls(transcribed_call, mode, limit, seed, calls):
    source = RandomSource(seed)
    outcomes = []
    for matrix, rate in calls:
        try:
            result, issued = transcribed_call(mode, limit, source, matrix, rate)
        except Fault as fault:
            result, issued = "fault: " + str(fault), list(fault.warnings)
        except reference_mar.Unreachable as failure:
            result, issued = "runtime: " + str(failure), list(failure.warnings)
        outcomes.append((result, issued))
    return outcomes


def mnar_extension_calls(mode, limit, seed, calls):
    return _extension_calls(lacuna.MNAR, mode, limit, seed, calls)


def mnar_reference_calls(mode, limit, seed, calls):
    return _reference_calls(reference_mnar.mnar_call, mode, limit, seed, calls)


def mar_extension_calls(mode, limit, seed, calls):
    return _extension_calls(lacuna.MAR, mode, limit, seed, calls)


def mar_reference_calls(mode, limit, seed, calls):
    return _reference_calls(reference_mar.mar_call, mode, limit, seed, calls)


def assert_same_outcomes(extension, reference):
    for (got, got_warnings), (want, want_warnings) in zip(extension, reference):
        assert got_warnings == want_warnings
        if isinstance(want, str):
            # Fault texts: "Sample is nan" in full, the index fault by its opening words.
            assert isinstance(got, str), got
            assert got == want or (want == "fault: index out of range" and got.startswith(want)), (got, want)
        else:
            assert not isinstance(got, str), got
            assert got.shape == want.shape
            assert np.array_equal(got.view(np.uint64), want.view(np.uint64)), (got, want)
