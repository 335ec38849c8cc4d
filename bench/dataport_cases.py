"""Benchmark cases for dataport: a float64 array through Encoder.encode, a float64 DataFrame
through encode and decode, and a DataFrame with text columns through encode and decode, each
against the NumPy or pandas calls that do the same copying or coding."""

import numpy as np
import pandas as pd
from case import Case
from dataport import Encoder

TITLE = "dataport"

ROWS = 1_000_000


def float_array_case():
    a = np.random.default_rng(1).normal(size=(ROWS, 20))
    enc = Encoder()
    return Case("(a) encode 1M x 20 float64 array", lambda: enc.encode(a), "a.copy()", a.copy)


def float_frame_case():
    df = pd.DataFrame(np.random.default_rng(2).normal(size=(ROWS, 20)), columns=[f"c{i}" for i in range(20)])
    enc = Encoder()

    def run():
        encoded, _ = enc.encode(df)
        return enc.decode(encoded)

    def baseline():  # one real copy of the cells, whatever pandas' own copy rules are
        return pd.DataFrame(df.to_numpy(), columns=df.columns, copy=True)

    return Case("(b) encode + decode 1M x 20 float64 DataFrame", run, "to_numpy + DataFrame(copy)", baseline)


def text_frame_case():
    rng = np.random.default_rng(3)
    columns = {}
    for i in range(4):
        words = np.array([f"{'abcdefgh'[i]}word{k:04d}" for k in range(1000)], dtype=object)
        columns[f"t{i}"] = rng.choice(words, ROWS)
    for i in range(4):
        columns[f"n{i}"] = rng.normal(size=ROWS)
    df = pd.DataFrame(columns)
    text, numeric = [f"t{i}" for i in range(4)], [f"n{i}" for i in range(4)]
    enc = Encoder()

    def run():
        encoded, _ = enc.encode(df)
        return enc.decode(encoded)

    def baseline():
        return [pd.factorize(df[c], sort=True) for c in text], df[numeric].to_numpy().copy()

    return Case("(c) encode + decode 1M rows, 4 text + 4 numeric columns", run,
                "factorize(sort=True) + numeric copy", baseline, repeats=3)


def cases():
    return [float_array_case(), float_frame_case(), text_frame_case()]
