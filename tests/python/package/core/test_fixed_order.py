"""Fixed-order linear algebra: numpy's results to rounding, in index order."""

import numpy as np
import pytest

from k4_renderer.core.fixed_order import det3, dot, inverse, matmul, norm, transform


@pytest.mark.parametrize("seed", range(5))
def test_fixed_order_arithmetic_agrees_with_numpy_to_rounding(seed):
    rng = np.random.default_rng(seed)
    a, b = rng.normal(size=(4, 4)), rng.normal(size=(4, 4))
    stack, points = rng.normal(size=(50, 3, 3)), rng.normal(size=(50, 3))
    assert np.allclose(matmul(a, b), a @ b, rtol=1e-13, atol=1e-13)
    assert np.allclose(transform(a[:3, :3], points), points @ a[:3, :3].T, rtol=1e-13, atol=1e-13)
    assert np.allclose(transform(stack, points), np.einsum("nij,nj->ni", stack, points), rtol=1e-13, atol=1e-13)
    assert np.allclose(dot(points, points), (points * points).sum(axis=1), rtol=1e-14)
    assert np.allclose(norm(stack, axis=1), np.linalg.norm(stack, axis=1), rtol=1e-14)
    assert np.allclose(det3(stack), np.linalg.det(stack), rtol=1e-11, atol=1e-13)
    assert np.allclose(inverse(a) @ a, np.identity(4), atol=1e-10)
    # A product in index order, one rounding a term: (a0 b0 + a1 b1) + a2 b2, never fused.
    x, y = np.array([[1e16, 1.0, -1e16]]), np.array([[1.0], [1.0], [1.0]])
    assert matmul(x, y)[0, 0] == 0.0


def test_a_singular_matrix_is_refused_as_numpy_refuses_it():
    with pytest.raises(np.linalg.LinAlgError):
        inverse(np.array([[1.0, 2.0], [2.0, 4.0]]))
