// The object behind the Python class `Context`.
#pragma once

#include <memory>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "core/context.h"
#include "module/convert.h"

namespace k4 {

class RenderContext {
public:
    RenderContext(py::list lights, int dither_mode, float stability, float upt);
    ~RenderContext();

    RenderContext(RenderContext const&) = delete;
    RenderContext& operator=(RenderContext const&) = delete;

    void begin_render();
    void add_mesh(FloatArray vertices, FloatArray normals, FloatArray uvs, UIntArray faces, UIntArray face_materials,
                  py::list materials, FloatArray matrix, FloatArray translation, int mask);
    void finalize_render();
    py::dict render_view(FloatArray view);
    py::dict render_silhouette(FloatArray view);
    void end_render();

private:
    py::dict render(FloatArray const& view, bool silhouette);
    void refuse_while_rendering() const;
    void free_meshes();

    VelGen::Context context;
    std::vector<std::unique_ptr<VelGen::MeshStorage>> stored_meshes;
    bool render_begun = false;
    bool render_finalized = false;
    // A render releases the interpreter lock; calls from other threads that
    // would touch the scene meanwhile are refused. Guarded by that lock.
    bool rendering = false;
};

}  // namespace k4
