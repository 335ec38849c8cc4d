"""``Amputer``: ``lacuna_kit.ampute`` as a scikit-learn transformer.

The transformer holds the arguments of ``ampute``; ``fit`` checks them and the input and records
the features, ``transform`` amputates. DataFrames (pandas and polars) reach ``ampute`` as they
are, so the result keeps their index, labels and dtypes; other inputs go through scikit-learn's
own validation first.
"""

from __future__ import annotations

from collections.abc import Hashable, Mapping, Sequence
from typing import Any

import numpy as np

from ._api import ampute

try:
    from sklearn.base import BaseEstimator, OneToOneFeatureMixin, TransformerMixin
    from sklearn.utils import Tags
    from sklearn.utils.validation import check_array, check_is_fitted, validate_data
except ImportError as error:
    raise ImportError("Amputer needs scikit-learn, an optional dependency of lacuna_kit; install "
                      "it with `pip install scikit-learn`") from error

from ._args import check_arguments, check_blob_count, check_random_state
from ._patterns import check_call
from ._table import describe

__all__ = ["Amputer"]


class Amputer(OneToOneFeatureMixin, TransformerMixin, BaseEstimator):  # type: ignore[misc]
    """Remove cells from a table by a chosen mechanism, as a scikit-learn transformer.

    Every ``transform`` returns ``lacuna_kit.ampute(X, missing_rate, mechanism, ...)`` with this
    transformer's parameters: a new table of the same kind (NumPy array, pandas DataFrame,
    polars DataFrame) in which cells were replaced by their column's missing value. The
    parameters have the meaning and the defaults they have in ``ampute``; ``None`` means there
    what it means in ``ampute``.

    Parameters
    ----------
    mechanism : {"MCAR", "MAR", "MNAR"}, default="MNAR"
        Missing completely at random, at random (by another column's values) or not at random
        (by the cell's own values, or in blocks and blobs). Case-insensitive.
    mode : str or None, default=None
        How MAR and MNAR choose cells: "GM", "MAX", "MIN" or "LOGISTIC" for both, "BLOCK" and
        "BLOB" for MNAR only. None means "GM"; MCAR takes None only.
    missing_rate : float or mapping of column to float, default=0.1
        A fraction in [0, 1]. A float with ``columns=None`` is the share of all cells of the
        table (the table form, which needs at least two columns); a mapping ``{column: rate}``
        gives each listed column its own share of its present cells (the per-column form).
        Columns are labels for DataFrames and positions for arrays.
    columns : sequence of column labels or positions, or None, default=None
        The columns that lose cells, each at the rate ``missing_rate``: the same as the mapping
        ``{column: missing_rate for column in columns}``. None: the table form.
    mean : float or None, default=None
        GM only: the quantile in [0, 1] around which cells are removed (None: 0.5).
    variance : float or None, default=None
        GM only: the spread of the centres, a multiple of the column's range (None: 0).
    block_size : tuple of (float, float) or None, default=None
        BLOCK only: the largest block as (width, height) fractions of the table, each in
        (0, 1] (None: (0.5, 0.5)).
    n_blobs : int or None, default=None
        BLOB only: the number of blobs, from 1 to the table's number of cells (None: 3).
    max_missing_per_column : float or None, default=None
        Table form only: the largest share of a column that may go missing (None: 0.8).
    shape : {"RIGHT", "LEFT", "MID", "TAIL"} or None, default=None
        LOGISTIC only: which scores go first (None: "RIGHT", the largest).
    strength : float or None, default=None
        LOGISTIC only: how closely removal follows the scores, a finite number >= 0 (0 is
        MCAR; None: 1.0).
    weights : mapping or None, default=None
        Per-column form with LOGISTIC, MAX or MIN: the drivers of every listed column and their
        weights, ``{driver: weight}``, or each listed column's own, ``{column: {driver:
        weight}}``. Drivers are columns of the table or names of ``drivers``.
    drivers : mapping or None, default=None
        Outside values that drive but are not amputated, ``{name: values}`` with one value per
        row of the tables that ``transform`` gets (the target y, for example).
    patterns : list of mappings or None, default=None
        Response patterns, as in ``ampute``: each ``{"incomplete": [columns], "freq": share,
        "mechanism": ..., "weights": ..., "shape": ..., "strength": ...}``; ``missing_rate`` is
        then one fraction and ``mechanism`` stays at its default.
    rate_unit : {"rows", "cells"} or None, default=None
        With ``patterns`` only: ``missing_rate`` is the share of candidate rows (None: "rows")
        or of all cells.
    random_state : int, numpy.random.Generator, numpy.random.RandomState or None, \
default=None
        An int makes every ``transform`` of the same data remove the same cells, so
        ``fit_transform(X)`` equals ``fit(X).transform(X)``. None gives fresh cells on each
        call. A ``Generator`` or ``RandomState`` gives one seed drawn from it per ``transform``
        (``fit`` draws nothing).

    Attributes
    ----------
    n_features_in_ : int
        Number of features seen during ``fit``.
    feature_names_in_ : ndarray of shape (`n_features_in_`,)
        Names of features seen during ``fit``. Defined only when ``X`` has feature names that
        are all strings.

    See Also
    --------
    lacuna_kit.ampute : The function this transformer calls, with ``return_mask`` for the mask
        of removed cells.

    Notes
    -----
    **Input.** pandas and polars DataFrames are passed to ``ampute`` untouched, so the result
    keeps the row index, the column labels, the dtypes and ``attrs``, and text, date or
    categorical columns are amputated as they are. Other array-likes (NumPy arrays, lists,
    objects with ``__array__``) are validated by scikit-learn first. Missing values already
    in the input are allowed and stay missing. Sparse, complex and empty input and 1-D
    input are refused with scikit-learn's messages (for a single column use ``ampute`` or the
    per-column form on a table).

    **Output containers.** With ``set_output(transform="pandas")`` (or ``"polars"``),
    scikit-learn relabels the result with ``get_feature_names_out()``: string column labels
    stay the same, index and dtypes are kept; other labels (integers, tuples) become the
    strings ``"x0"``, ``"x1"``, ..., and the name of the column axis is dropped. Without
    ``set_output`` a DataFrame comes back with its labels as they were.

    **In a pipeline.** A ``Pipeline`` calls ``transform`` of every step on every call, also at
    predict and score time: an ``Amputer`` step amputates the test rows too, so the scores
    measure the model on amputated data. To amputate only the training data, amputate before
    fitting and keep the ``Amputer`` out of the pipeline::

        X_train_missing = Amputer(missing_rate=0.2, random_state=0).fit_transform(X_train)
        model = make_pipeline(SimpleImputer(), Ridge()).fit(X_train_missing, y_train)
        model.score(X_test, y_test)          # the test rows are complete

    Examples
    --------
    >>> import numpy as np
    >>> from lacuna_kit import Amputer
    >>> X = np.arange(40, dtype=float).reshape(10, 4)
    >>> X_missing = Amputer(mechanism="MCAR", missing_rate=0.25, random_state=0).fit_transform(X)
    >>> int(np.isnan(X_missing).sum())
    10
    """

    def __init__(
        self,
        *,
        mechanism: str = "MNAR",
        mode: str | None = None,
        missing_rate: float | Mapping[Hashable, float] = 0.1,
        columns: Sequence[Hashable] | None = None,
        mean: float | None = None,
        variance: float | None = None,
        block_size: tuple[float, float] | None = None,
        n_blobs: int | None = None,
        max_missing_per_column: float | None = None,
        shape: str | None = None,
        strength: float | None = None,
        weights: Mapping[Hashable, Any] | None = None,
        drivers: Mapping[Hashable, Any] | None = None,
        patterns: Sequence[Mapping[str, Any]] | None = None,
        rate_unit: str | None = None,
        random_state: int | np.random.Generator | np.random.RandomState | None = None,
    ) -> None:
        self.mechanism = mechanism
        self.mode = mode
        self.missing_rate = missing_rate
        self.columns = columns
        self.mean = mean
        self.variance = variance
        self.block_size = block_size
        self.n_blobs = n_blobs
        self.max_missing_per_column = max_missing_per_column
        self.shape = shape
        self.strength = strength
        self.weights = weights
        self.drivers = drivers
        self.patterns = patterns
        self.rate_unit = rate_unit
        self.random_state = random_state

    def fit(self, X: Any, y: Any = None) -> Amputer:
        """Check the parameters against ``X`` and record its features.

        Parameters
        ----------
        X : array-like or DataFrame of shape (n_samples, n_features)
            The table that ``transform`` will amputate (or one with the same features).
        y : None
            Ignored.

        Returns
        -------
        self : Amputer
            This transformer, fitted.

        Raises
        ------
        ValueError, TypeError
            A parameter that ``ampute`` refuses for this table, with ``ampute``'s message, or
            input that scikit-learn refuses. ``fit`` does not read the values: what depends on
            them (GM on a column holding an infinite value) is refused by ``transform``.
        """
        X = self._validate_input(X, reset=True)
        # The parameters are checked as ampute checks them, against the table's columns and its
        # size: everything but the values is known then, and nothing is drawn (a Generator or
        # RandomState is checked for its kind only).
        try:
            # The outside drivers' values are checked against the rows by transform: here their
            # names only, so that weights can name them.
            names = self.drivers
            if isinstance(names, Mapping):
                names = {name: np.zeros(0) for name in names}
            if self.patterns is not None:
                check_call(describe(_no_rows(X)), self.missing_rate, self.mechanism,
                           self.patterns, self.rate_unit, names, mode=self.mode,
                           columns=self.columns, mean=self.mean, variance=self.variance,
                           block_size=self.block_size, n_blobs=self.n_blobs,
                           max_missing_per_column=self.max_missing_per_column,
                           shape=self.shape, strength=self.strength, weights=self.weights)
            elif self.rate_unit is not None:
                raise ValueError("rate_unit applies to patterns= only; leave it out (without "
                                 "patterns missing_rate is a share of cells)")
            else:
                check_arguments(describe(_no_rows(X)), self.missing_rate, self.mechanism,
                                self.mode, self.columns, self.mean, self.variance,
                                self.block_size, self.n_blobs, self.max_missing_per_column,
                                self.shape, self.strength, self.weights, names)
            check_blob_count(self.n_blobs, *X.shape)
            check_random_state(self.random_state)
        except ValueError as error:
            if self.n_features_in_ != 1:
                raise
            # Say it in scikit-learn's words too, so that tools which look for them find them.
            raise ValueError(f"{error} (X has 1 feature(s))") from error
        return self

    def transform(self, X: Any) -> Any:
        """Amputate ``X``.

        Parameters
        ----------
        X : array-like or DataFrame of shape (n_samples, `n_features_in_`)
            The table to amputate; it is never changed.

        Returns
        -------
        X_missing : ndarray, pandas DataFrame or polars DataFrame
            A new table of the kind of ``X`` (a NumPy array for other array-likes) with the
            removed cells missing.

        Warns
        -----
        lacuna_kit.ShortfallWarning
            When fewer cells were removed than asked for (the message says why).
        """
        check_is_fitted(self)
        X = self._validate_input(X, reset=False)
        return ampute(X, self.missing_rate, self.mechanism, random_state=self.random_state,
                         **self._options())

    def __sklearn_tags__(self) -> Tags:
        tags = super().__sklearn_tags__()
        tags.input_tags.allow_nan = True
        tags.input_tags.string = True
        tags.transformer_tags.preserves_dtype = ["float64", "float32"]
        return tags

    def _options(self) -> dict[str, Any]:
        """The keyword arguments of ``ampute`` other than the seed."""
        return {"mode": self.mode, "columns": self.columns, "mean": self.mean,
                "variance": self.variance, "block_size": self.block_size,
                "n_blobs": self.n_blobs, "max_missing_per_column": self.max_missing_per_column,
                "shape": self.shape, "strength": self.strength, "weights": self.weights,
                "drivers": self.drivers, "patterns": self.patterns,
                "rate_unit": self.rate_unit}

    def _validate_input(self, X: Any, *, reset: bool) -> Any:
        """``X`` as ``ampute`` takes it, with the features checked (``reset=False``) or
        recorded (``reset=True``)."""
        if _is_pandas_frame(X) or _is_polars_frame(X):
            _refuse_as_scikit_learn_does(self, X)
            validate_data(self, X, reset=reset, skip_check_array=True)
            return X
        X = validate_data(self, X, reset=reset, dtype=None, ensure_all_finite=False,
                          accept_sparse=False)
        if X.dtype.kind in "USV":
            # Texts (numpy's fixed-width strings): ampute reads texts from object arrays.
            X = X.astype(object)
        return X


def _is_pandas_frame(X: Any) -> bool:
    import pandas as pd

    return isinstance(X, pd.DataFrame)


def _is_polars_frame(X: Any) -> bool:
    # Without importing polars: a frame can only exist when polars was imported.
    module = type(X).__module__
    return (module == "polars" or module.startswith("polars.")) and type(X).__name__ == "DataFrame"


def _refuse_as_scikit_learn_does(estimator: Amputer, X: Any) -> None:
    """Raise scikit-learn's error for an empty frame or one with a complex column, and its
    wording for a sparse column, without converting the frame."""
    rows, cols = X.shape
    if rows == 0 or cols == 0:
        # An empty array of the same shape gets the same message, also without columns.
        check_array(np.empty((rows, cols)), estimator=estimator)
    if _is_polars_frame(X):
        return  # polars has neither sparse nor complex columns
    import pandas as pd

    for position, (label, dtype) in enumerate(X.dtypes.items()):
        if isinstance(dtype, pd.SparseDtype):
            raise TypeError(
                f"Sparse data was passed for X, but dense data is required: column {label!r} "
                f"has dtype {dtype}. Use X.sparse.to_dense() to convert it to a dense DataFrame.")
        if isinstance(dtype, np.dtype) and dtype.kind == "c":
            check_array(X.iloc[:1, [position]], ensure_all_finite=False, estimator=estimator)


def _no_rows(X: Any) -> Any:
    """``X`` without its rows: same kind, columns and dtypes."""
    if _is_pandas_frame(X):
        return X.iloc[:0]
    if _is_polars_frame(X):
        return X.head(0)
    return X[:0]
