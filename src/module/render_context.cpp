/*
 * Wraps a renderer context for Python and leads it through a cycle: begin_render, add_mesh for
 * each mesh, finalize_render, renders of one or more views, then end_render. Two flags,
 * render_begun and render_finalized, record the stage, and adding, finalizing or rendering before
 * its stage raises. add_mesh copies the numpy data into storage the scene points to, so
 * stored_meshes must keep it until the scene is done with it. Renders run without the interpreter
 * lock, and the busy flag turns away other calls on the same context meanwhile.
 */
#include "module/render_context.h"

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/thread_pool.h"
#include "palette/palette.h"
#include "render/view.h"

namespace VelGen::binding {

namespace {

// How long a render waits for its rows before it looks at signals and
// reports progress.
constexpr std::chrono::milliseconds kRenderSlice(50);

// Renders without the interpreter lock, taking it between slices to run
// signal handlers and `progress`; either may raise and so stop the render.
// The lock is released and retaken by plain calls, not by a scope guard: at
// interpreter exit a daemon thread is ended inside the retake, by an unwind
// that cannot pass through a destructor.
Image render_released(Context& context, Matrix3 const& view, bool silhouette, bool draft, py::object const& progress)
{
    // Releases the lock and returns the thread state needed to take it back. Until retake() runs,
    // no Python object may be touched.
    PyThreadState* state = PyEval_SaveThread();
    bool released = true;
    // Set while the lock is being retaken: an exception then is the thread
    // being ended, which must pass without touching the interpreter.
    bool retaking = false;
    // If the thread is ended inside PyEval_RestoreThread, the lines after it never run and
    // retaking stays true, which is what the catch block below looks for.
    auto retake = [&] {
        retaking = true;
        PyEval_RestoreThread(state);
        retaking = false;
        released = false;
    };
    // Must be called on the thread that entered this function, because state belongs to that
    // thread. When a handler or progress raises, the lock is held and released is false.
    auto tick = [&](int done, int total) {
        retake();
        if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
        if (!progress.is_none()) {
            // The return value is ignored; a callback stops the render only by raising.
            progress(done, total);
        }
        state = PyEval_SaveThread();
        released = true;
    };
    try {
        // draft is tested first, and silhouette is not passed on in that case.
        Image image = draft ? ContextRenderDraftInternal(context, view, tick, kRenderSlice)
                            : ContextRenderViewInternal(context, view, silhouette, tick, kRenderSlice);
        retake();
        return image;
    } catch (...) {
        // An error from the renderer itself arrives with the lock released, and the caller needs
        // it back. An error from tick arrives with the lock already held, and taking it again
        // would deadlock.
        if (released && !retaking) {
            PyEval_RestoreThread(state);
        }
        // Rethrowing is required even when nothing was done here: the unwind that ends a thread
        // must not be swallowed, or the process is aborted.
        throw;
    }
}

}  // namespace

RenderContext::RenderContext(py::list lights, int dither_mode, float stability, float upt, py::object threads)
{
    std::vector<Light> records = lights_from_python(lights);
    Palette palette = make_palette();
    // The cast turns a negative number into a huge one, -1 into 4294967295, so one comparison
    // refuses both sides. What passes is 0 to 3 and fits the uint8_t given to context_init.
    if (static_cast<uint32_t>(dither_mode) > 3) {
        throw std::invalid_argument("dither_mode out of range");
    }
    // Checked after the positional arguments, so their errors come first as before.
    unsigned workers = 0;
    if (!threads.is_none()) {
        // In Python bool is a subclass of int, so without the second test True would be taken as
        // one thread.
        if (!py::isinstance<py::int_>(threads) || py::isinstance<py::bool_>(threads)) {
            throw py::type_error("threads must be an int or None");
        }
        // Read as long long so that a number beyond 32 bits, such as 4294967297, still reaches the
        // range check and gets its message.
        const long long count = threads.cast<long long>();
        if (count < 1 || count > static_cast<long long>(kMaxWorkers)) {
            throw std::invalid_argument("threads must be from 1 to " + std::to_string(kMaxWorkers));
        }
        workers = static_cast<unsigned>(count);
    }
    // Reached only when every argument has been accepted. workers is 0 exactly when threads was
    // None, since a given count is at least 1.
    context_init(context, records.data(), records.size(), static_cast<uint8_t>(dither_mode), stability, palette, upt,
                 workers);
}

RenderContext::~RenderContext()
{
    if (!context_owned_by_this_process(context)) {
        // Inherited through fork(): releasing the device would wait for the
        // parent's threads. Only the plain memory is freed.
        context_abandon(context);
        return;
    }
    // Teardown never throws: the scene goes before the meshes it points to.
    if (render_begun) {
        context_end_render(context);
        render_begun = false;
    }
    // stored_meshes is a member and is destroyed after this body, so the mesh data outlives both
    // the scene and the device.
    context_release_device(context);
}

// Two callers can meet a busy context: another Python thread while a render has released the lock,
// and the progress callback, which runs in the middle of a render.
void RenderContext::refuse_while_busy() const
{
    if (busy) {
        throw std::runtime_error("Context is busy: another call on it (a render or add_mesh) is still running");
    }
}

// Callers test this before the busy flag: a child forked during a render inherits busy as set, and
// would otherwise be told to wait for a call that never ends there.
void RenderContext::refuse_in_forked_child() const
{
    if (!context_owned_by_this_process(context)) {
        throw std::runtime_error(
            "Context was created in another process: its threads do not exist after fork(); create a new Context in "
            "this process");
    }
}

// The scene must no longer refer to the storage when this is called; both callers go through the
// core's begin or end call first.
void RenderContext::free_meshes()
{
    stored_meshes.clear();
}

void RenderContext::begin_render()
{
    refuse_in_forked_child();
    refuse_while_busy();
    if (render_begun) {
        throw std::runtime_error("begin_render called twice without end_render");
    }
    // The flags change only after this call succeeds, so if it throws, no cycle counts as open.
    context_begin_render(context);
    free_meshes();
    render_begun = true;
    render_finalized = false;
}

void RenderContext::add_mesh(FloatArray vertices, FloatArray normals, FloatArray uvs, UIntArray faces,
                             UIntArray face_materials, py::list materials, FloatArray matrix, FloatArray translation,
                             int mask)
{
    refuse_in_forked_child();
    refuse_while_busy();
    if (!render_begun) {
        throw std::runtime_error("add_mesh before begin_render");
    }
    if (render_finalized) {
        throw std::runtime_error("add_mesh after finalize_render");
    }
    if (vertices.ndim() != 2 || vertices.shape(1) != 3) {
        throw std::invalid_argument("vertices must be (N, 3)");
    }
    // n may be 0, but then any face is refused below, so an empty mesh is accepted only without
    // faces.
    const py::ssize_t n = vertices.shape(0);
    if (normals.ndim() != 2 || normals.shape(1) != 3 || normals.shape(0) != n) {
        throw std::invalid_argument("normals must be (N, 3) matching vertices");
    }
    if (uvs.ndim() != 2 || uvs.shape(1) != 2 || uvs.shape(0) != n) {
        throw std::invalid_argument("uvs must be (N, 2) matching vertices");
    }
    if (faces.ndim() != 2 || faces.shape(1) != 3) {
        throw std::invalid_argument("faces must be (F, 3)");
    }
    const py::ssize_t f = faces.shape(0);
    if (face_materials.ndim() != 1 || face_materials.shape(0) != f) {
        throw std::invalid_argument("face_materials must be (F,) matching faces");
    }
    const size_t m = py::len(materials);
    // The calls below can run Python code, in which other threads may get a turn; the guard keeps
    // them off this context until the function returns or throws.
    BusyGuard guard(*this);
    vertices = aligned(std::move(vertices));
    normals = aligned(std::move(normals));
    uvs = aligned(std::move(uvs));
    faces = aligned(std::move(faces));
    face_materials = aligned(std::move(face_materials));

    // The storage joins the cycle only once the mesh is in the scene, so a
    // failed call leaves nothing behind.
    auto storage = std::make_unique<MeshStorage>();
    storage->vertices.resize(static_cast<size_t>(n));
    storage->normals.resize(static_cast<size_t>(n));
    storage->uvs.resize(static_cast<size_t>(n));
    storage->faces.resize(static_cast<size_t>(f));
    // These accessors do not check indices. The loops rely on the shape tests above, which tie
    // every array to n or f.
    auto v = vertices.unchecked<2>();
    auto nr = normals.unchecked<2>();
    auto uv = uvs.unchecked<2>();
    for (py::ssize_t i = 0; i < n; ++i) {
        storage->vertices[i] = {v(i, 0), v(i, 1), v(i, 2)};
        storage->normals[i] = {nr(i, 0), nr(i, 1), nr(i, 2)};
        storage->uvs[i] = {uv(i, 0), uv(i, 1)};
    }
    auto fc = faces.unchecked<2>();
    auto fm = face_materials.unchecked<1>();
    for (py::ssize_t l = 0; l < f; ++l) {
        const uint32_t material = fm(l);
        // With 2 materials, 0 and 1 pass and 2 is refused; an empty list refuses the first face.
        if (material >= m) {
            throw std::invalid_argument("face_materials[" + std::to_string(l) + "] = " + std::to_string(material) +
                                        " is out of range (num materials = " + std::to_string(m) + ")");
        }
        const uint32_t a = fc(l, 0), b = fc(l, 1), c = fc(l, 2);
        // Widened to 64 bits so that the comparison with the uint32_t indices loses nothing when n
        // is large.
        const uint64_t count = static_cast<uint64_t>(n);
        if (n == 0 || a >= count || b >= count || c >= count) {
            throw std::invalid_argument("face[" + std::to_string(l) +
                                        "] has a vertex index out of range (num vertices = " + std::to_string(n) + ")");
        }
        Face& face = storage->faces[static_cast<size_t>(l)];
        face.material = material;
        face.indices[0] = a;
        face.indices[1] = b;
        face.indices[2] = c;
    }
    materials_from_python(materials, *storage);
    storage->bind_view();

    Transform transform;
    transform.translation = vector3_from_array(translation);
    transform.matrix = matrix3_from_array(matrix);

    // Room first: once the scene points at the storage, keeping it must not fail.
    stored_meshes.reserve(stored_meshes.size() + 1);
    context_add_model(context, storage->mesh, transform, static_cast<MeshFlag>(mask));
    // With the room reserved, this cannot allocate and so cannot throw. Moving the unique_ptr
    // changes only the owner; the MeshStorage stays at its address, so what the scene points to
    // remains valid.
    stored_meshes.push_back(std::move(storage));
}

void RenderContext::finalize_render()
{
    refuse_in_forked_child();
    refuse_while_busy();
    if (!render_begun) {
        throw std::runtime_error("finalize_render before begin_render");
    }
    context_finalize_render(context);
    // Set only after the core has succeeded, so a failed finalize leaves renders refused. From
    // here add_mesh is refused until a new cycle begins.
    render_finalized = true;
}

py::dict RenderContext::render(FloatArray const& view_array, bool silhouette, py::object const& progress, bool draft)
{
    refuse_in_forked_child();
    refuse_while_busy();
    // This one flag is enough, since it is set only within an open cycle and cleared by both
    // begin_render and end_render.
    if (!render_finalized) {
        throw std::runtime_error("render_view/render_silhouette before finalize_render");
    }
    const Matrix3 view = matrix3_from_array(view_array);
    // Checked up front, so that a wrong argument fails at once and not after the first slice of
    // work.
    if (!progress.is_none() && !PyCallable_Check(progress.ptr())) {
        throw py::type_error("progress must be a callable taking (rows_done, rows_total), or None");
    }

    Image image;
    {
        BusyGuard guard(*this);
        image = render_released(context, view, silhouette, draft, progress);
    }

    py::array_t<uint8_t> pixels({static_cast<py::ssize_t>(image.height), static_cast<py::ssize_t>(image.width)});
    // One byte per pixel, so image.pixels must hold exactly width * height bytes: 640 by 480 is
    // 307200. An image without pixels skips the copy.
    if (!image.pixels.empty() && image.width != 0 && image.height != 0) {
        std::memcpy(pixels.mutable_data(), image.pixels.data(), image.pixels.size());
    }
    py::dict result;
    result["width"] = py::int_(image.width);
    result["height"] = py::int_(image.height);
    result["x_offset"] = py::int_(image.x_offset);
    result["y_offset"] = py::int_(image.y_offset);
    result["pixels"] = pixels;
    return result;
}

py::dict RenderContext::render_view(FloatArray view, py::object progress, bool draft)
{
    return render(view, false, progress, draft);
}

py::dict RenderContext::render_silhouette(FloatArray view, py::object progress)
{
    return render(view, true, progress);
}

void RenderContext::end_render()
{
    refuse_in_forked_child();
    refuse_while_busy();
    // Ending when nothing is open is allowed, so cleanup code may call this without knowing the
    // stage.
    if (!render_begun) {
        return;
    }
    // The scene is ended before its storage is freed, because it still points there until then.
    context_end_render(context);
    free_meshes();
    render_begun = false;
    render_finalized = false;
}

}  // namespace VelGen::binding
