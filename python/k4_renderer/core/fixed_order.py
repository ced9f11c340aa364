"""Linear algebra whose every result has the same bits on every machine.

numpy hands matrix products and inverses to BLAS and LAPACK, whose kernels
are chosen by CPU and sum in different orders (with or without fused
multiply-adds): the same model posed on two machines reached the renderer a
last bit apart. Here every sum runs over its terms in index order by
element-wise arithmetic (one rounding per multiply and per add, which numpy
does the same everywhere), in double precision. The order is the interface:
keep it.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt

Array = npt.NDArray[np.float64]


def _f64(a: Any) -> Array:
    return np.asarray(a, np.float64)


def matmul(a: Any, b: Any) -> Array:
    """a @ b for matrices (..., I, K) and (..., K, J), stacks broadcast."""
    a, b = _f64(a), _f64(b)
    out: Array = a[..., :, 0, None] * b[..., None, 0, :]
    for k in range(1, a.shape[-1]):
        out = out + a[..., :, k, None] * b[..., None, k, :]
    return out


def transform(m: Any, v: Any) -> Array:
    """Each vector v (..., J) through the matrix m (..., I, J): m @ v, or
    v @ m.T for rows of points, stacks broadcast."""
    m, v = _f64(m), _f64(v)
    out: Array = m[..., :, 0] * v[..., 0, None]
    for j in range(1, m.shape[-1]):
        out = out + m[..., :, j] * v[..., j, None]
    return out


def dot(a: Any, b: Any) -> Array:
    """The sums of products along the last axis."""
    a, b = _f64(a), _f64(b)
    out: Array = a[..., 0] * b[..., 0]
    for k in range(1, a.shape[-1]):
        out = out + a[..., k] * b[..., k]
    return out


def norm(v: Any, axis: int = -1, keepdims: bool = False) -> Array:
    """Euclidean lengths along `axis` (the square root is exact everywhere)."""
    v = np.moveaxis(_f64(v), axis, -1)
    length: Array = np.sqrt(dot(v, v))
    return np.expand_dims(length, axis) if keepdims else length


def det3(m: Any) -> Array:
    """Determinants of (..., 3, 3) matrices, by the first row's cofactors."""
    m = _f64(m)
    minor0 = m[..., 1, 1] * m[..., 2, 2] - m[..., 1, 2] * m[..., 2, 1]
    minor1 = m[..., 1, 0] * m[..., 2, 2] - m[..., 1, 2] * m[..., 2, 0]
    minor2 = m[..., 1, 0] * m[..., 2, 1] - m[..., 1, 1] * m[..., 2, 0]
    result: Array = m[..., 0, 0] * minor0 - m[..., 0, 1] * minor1 + m[..., 0, 2] * minor2
    return result


def inverse(m: Any) -> Array:
    """The inverse of one square matrix, by Gauss-Jordan elimination with
    partial pivoting (the first largest pivot). Raises LinAlgError, as
    numpy does, for a singular one."""
    a = _f64(m).copy()
    n = a.shape[0]
    if a.shape != (n, n):
        raise ValueError(f"not a square matrix: {a.shape}")
    inv = np.identity(n)
    for col in range(n):
        pivot = col + int(np.argmax(np.abs(a[col:, col])))
        if a[pivot, col] == 0.0 or not np.isfinite(a[pivot, col]):
            raise np.linalg.LinAlgError("Singular matrix")
        if pivot != col:
            a[[col, pivot]] = a[[pivot, col]]
            inv[[col, pivot]] = inv[[pivot, col]]
        p = a[col, col]
        a[col] = a[col] / p
        inv[col] = inv[col] / p
        for row in range(n):
            if row != col and a[row, col] != 0.0:
                f = a[row, col]
                a[row] = a[row] - f * a[col]
                inv[row] = inv[row] - f * inv[col]
    return inv
