// The object behind the Python class `Context`.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "core/context.h"
#include "module/convert.h"

namespace VelGen::binding {

class RenderContext {
public:
    RenderContext(py::list lights, int dither_mode, float stability, float upt, py::object threads);
    ~RenderContext();

    RenderContext(RenderContext const&) = delete;
    RenderContext& operator=(RenderContext const&) = delete;

    void begin_render();
    void add_mesh(FloatArray vertices, FloatArray normals, FloatArray uvs, UIntArray faces, UIntArray face_materials,
                  py::list materials, FloatArray matrix, FloatArray translation, int mask);
    void finalize_render();
    py::dict render_view(FloatArray view, py::object progress, bool draft);
    py::dict render_silhouette(FloatArray view, py::object progress);
    void end_render();
    std::string const& isa() const { return context.isa; }

private:
    py::dict render(FloatArray const& view, bool silhouette, py::object const& progress, bool draft = false);
    void refuse_while_busy() const;
    void refuse_in_forked_child() const;
    void free_meshes();

    // Marks the context busy for the lifetime of one call.
    struct BusyGuard {
        explicit BusyGuard(RenderContext& c) : context(c) { context.busy = true; }
        ~BusyGuard() { context.busy = false; }
        RenderContext& context;
    };

    Context context;
    std::vector<std::unique_ptr<MeshStorage>> stored_meshes;
    bool render_begun = false;
    bool render_finalized = false;
    // Set while a render runs without the interpreter lock, and while
    // add_mesh runs caller code (conversions) that could call back into this
    // object. Calls made meanwhile are refused. Guarded by the interpreter lock.
    bool busy = false;
};

}  // namespace VelGen::binding
