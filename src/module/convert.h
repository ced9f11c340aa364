// Conversion of Python arguments into the core's records.
#pragma once

#include <memory>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "core/types.h"

namespace VelGen::binding {

namespace py = pybind11;

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;
using UIntArray = py::array_t<uint32_t, py::array::c_style | py::array::forcecast>;

// numpy lets misaligned arrays through as they are (views into byte buffers,
// such as arrays unpickled from a message); reading those through float
// pointers is undefined, so they are copied into aligned storage first.
template <typename Array>
Array aligned(Array array)
{
    if (array.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_) {
        return array;
    }
    return Array::ensure(array.attr("copy")());
}

// Python exceptions raised inside a conversion pass through unchanged.
std::vector<Light> lights_from_python(py::list const& lights);
Vector3 vector3_from_array(FloatArray array);
Matrix3 matrix3_from_array(FloatArray array);
Vector3 color_from_python(py::handle value);
void materials_from_python(py::list const& materials, MeshStorage& storage);

}  // namespace VelGen::binding
