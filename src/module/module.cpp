// The Python module `_k4_renderer`.
#include <iterator>
#include <string>

#include <embree4/rtcore_config.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "core/context.h"
#include "core/isa.h"
#include "core/types.h"
#include "k4_source_digest.h"
#include "module/render_context.h"
#include "palette/palette.h"

namespace py = pybind11;

namespace VelGen::binding {

namespace {

// Builds a new palette and a new array on every call, so a caller may change the result without
// affecting any later call. Row k is palette index k.
py::array_t<uint8_t> palette_rgb()
{
    const Palette palette = VelGen::make_palette();
    py::array_t<uint8_t> result({256, 3});
    // The accessor checks the number of dimensions once and then indexes without bounds checks, so
    // the loop's 256 must stay equal to the array's first dimension.
    auto out = result.mutable_unchecked<2>();
    for (py::ssize_t k = 0; k < 256; ++k) {
        out(k, 0) = palette.rgb[k].r;
        out(k, 1) = palette.rgb[k].g;
        out(k, 2) = palette.rgb[k].b;
    }
    return result;
}

// The palette's regions: each a list of (first, last) index ranges and
// whether the game recolours it.
py::list palette_regions()
{
    const Palette palette = VelGen::make_palette();
    py::list regions;
    for (PaletteRegion const& r : palette.regions) {
        py::list ranges;
        // Only the first range_count entries of the two arrays are read.
        for (int k = 0; k < r.range_count; ++k) {
            // The core's ranges exclude their end and Python's include it: begin 16 and end 32
            // become (16, 31).
            ranges.append(py::make_tuple(static_cast<int>(r.range_begin[k]), static_cast<int>(r.range_end[k]) - 1));
        }
        py::dict region;
        region["ranges"] = ranges;
        // The comparison turns the stored number into a Python bool.
        region["remap"] = r.remap != 0;
        regions.append(region);
    }
    return regions;
}

// An instance made by Context.__new__ without __init__ has no object behind
// it: pybind11 would hand over uninitialised storage, so the methods take
// the Python object and look for a constructed one themselves.
RenderContext& initialised(py::handle self)
{
    // This has to come first: the cast below is valid only for objects laid out by pybind11.
    // Instances of Python subclasses pass as well.
    if (!py::isinstance<RenderContext>(self)) {
        throw py::type_error("Context method called on an object that is not a Context");
    }
    // Looks up the slot for RenderContext inside the Python object. The slot has a value pointer
    // and a separate flag for a constructed holder, and both are required, since the flag is set
    // only once construction has finished.
    auto* instance = reinterpret_cast<py::detail::instance*>(self.ptr());
    py::detail::value_and_holder v_h = instance->get_value_and_holder(py::detail::get_type_info(typeid(RenderContext)));
    if (!v_h || !v_h.holder_constructed()) {
        throw py::type_error("Context is not initialised: Context.__init__ was not called");
    }
    // The reference points into storage owned by the Python object, so it is good only while self
    // is alive, as it is for the length of a bound call.
    return *static_cast<RenderContext*>(v_h.value_ptr());
}

// Context's methods, each on whatever object Python passes as self.
void begin_render(py::handle self)
{
    initialised(self).begin_render();
}

// By the time this runs pybind11 has applied the array types' conversions, so a float64 matrix
// arrives as a float32 copy. The arguments are moved on, which avoids needless reference counting.
void add_mesh(py::handle self, FloatArray vertices, FloatArray normals, FloatArray uvs, UIntArray faces,
              UIntArray face_materials, py::list materials, FloatArray matrix, FloatArray translation, int mask)
{
    initialised(self).add_mesh(std::move(vertices), std::move(normals), std::move(uvs), std::move(faces),
                               std::move(face_materials), std::move(materials), std::move(matrix),
                               std::move(translation), mask);
}

void finalize_render(py::handle self)
{
    initialised(self).finalize_render();
}

py::dict render_view(py::handle self, FloatArray view, py::object progress, bool draft)
{
    return initialised(self).render_view(std::move(view), std::move(progress), draft);
}

// Takes no draft flag, unlike render_view.
py::dict render_silhouette(py::handle self, FloatArray view, py::object progress)
{
    return initialised(self).render_silhouette(std::move(view), std::move(progress));
}

void end_render(py::handle self)
{
    initialised(self).end_render();
}

// Reports what this one context uses, while isa_now() asks choose_isa() without any context.
std::string context_isa(py::handle self)
{
    return initialised(self).isa();
}

std::string isa_now()
{
    return choose_isa().name;
}

py::tuple isa_classes()
{
    // The tuple starts with empty slots, and each must be filled before Python sees it; sizing and
    // looping by the same array ensures that. The order is that of kIsaNames.
    py::tuple classes(std::size(kIsaNames));
    for (size_t i = 0; i < std::size(kIsaNames); ++i) {
        classes[i] = py::str(kIsaNames[i]);
    }
    return classes;
}

// The flags, light kinds and dither modes, under the names the core gives them.
void add_constants(py::module_& m)
{
    // The casts give plain Python ints. An enum type that is not registered with pybind11 could
    // not be converted and would make the import fail.
    m.attr("MATERIAL_HAS_TEXTURE") = static_cast<int>(MATERIAL_HAS_TEXTURE);
    m.attr("MATERIAL_IS_REMAPPABLE") = static_cast<int>(MATERIAL_IS_REMAPPABLE);
    m.attr("MATERIAL_IS_MASK") = static_cast<int>(MATERIAL_IS_MASK);
    m.attr("MATERIAL_NO_AO") = static_cast<int>(MATERIAL_NO_AO);
    m.attr("MATERIAL_BACKGROUND_AA") = static_cast<int>(MATERIAL_BACKGROUND_AA);
    m.attr("MATERIAL_BACKGROUND_AA_DARK") = static_cast<int>(MATERIAL_BACKGROUND_AA_DARK);
    m.attr("MATERIAL_IS_VISIBLE_MASK") = static_cast<int>(MATERIAL_IS_VISIBLE_MASK);
    m.attr("MATERIAL_NO_BLEED") = static_cast<int>(MATERIAL_NO_BLEED);
    m.attr("MATERIAL_IS_FLAT_SHADED") = static_cast<int>(MATERIAL_IS_FLAT_SHADED);
    m.attr("MESH_MASK") = static_cast<int>(MESH_MASK);
    m.attr("MESH_GHOST") = static_cast<int>(MESH_GHOST);
    m.attr("LIGHT_HEMI") = static_cast<int>(LIGHT_HEMI);
    m.attr("LIGHT_DIFFUSE") = static_cast<int>(LIGHT_DIFFUSE);
    m.attr("LIGHT_SPECULAR") = static_cast<int>(LIGHT_SPECULAR);
    m.attr("DITHER_NONE") = static_cast<int>(DITHER_NONE);
    m.attr("DITHER_FLOYD_STEINBERG") = static_cast<int>(DITHER_FLOYD_STEINBERG);
    m.attr("DITHER_BAYER") = static_cast<int>(DITHER_BAYER);
    m.attr("DITHER_BLUE_NOISE") = static_cast<int>(DITHER_BLUE_NOISE);
}

}  // namespace

}  // namespace VelGen::binding

PYBIND11_MODULE(_k4_renderer, m)
{
    using namespace VelGen;
    using namespace VelGen::binding;

    m.doc() = "Native renderer (Embree) for Tovrel-K4-Renderer.";
    m.attr("__version__") = K4_VERSION;
    // What decides this build's bits beyond its version: a sprite set records it.
    m.attr("BUILD_ID") = std::string(K4_SOURCE_DIGEST) + " embree " + RTC_VERSION_STRING;
    // Exposed as a function, so the palette is built on request and not at import.
    m.def("palette_rgb", &palette_rgb, "Return the native Vel2 palette as a (256, 3) uint8 array.");
    add_constants(m);

    // The methods are bound to the free functions above and not to RenderContext's members, so
    // that each one passes through initialised(). pybind11 turns the C++ exceptions thrown behind
    // them into Python ones: std::invalid_argument becomes ValueError and std::runtime_error
    // becomes RuntimeError. threads can only be given by name.
    py::class_<RenderContext>(m, "Context")
        .def(py::init<py::list, int, float, float, py::object>(), py::arg("lights"), py::arg("dither_mode"),
             py::arg("stability"), py::arg("upt"), py::kw_only(), py::arg("threads") = py::none())
        .def("begin_render", &begin_render)
        .def("add_mesh", &add_mesh, py::arg("vertices"), py::arg("normals"), py::arg("uvs"), py::arg("faces"),
             py::arg("face_materials"), py::arg("materials"), py::arg("matrix"), py::arg("translation"),
             py::arg("mask") = 0)
        .def("finalize_render", &finalize_render)
        .def("render_view", &render_view, py::arg("view"), py::kw_only(), py::arg("progress") = py::none(),
             py::arg("draft") = false)
        .def("render_silhouette", &render_silhouette, py::arg("view"), py::kw_only(), py::arg("progress") = py::none())
        .def("end_render", &end_render)
        .def_property_readonly("isa", &context_isa, "The instruction-set class this context's device renders with.");

    // Added after the surface above, so its order stays as it was.
    m.attr("ISA_CLASSES") = isa_classes();
    m.attr("DEFAULT_ISA") = kDefaultIsa;
    m.def("isa", &isa_now,
          "The instruction-set class a Context created now renders with (TOVREL_K4_EMBREE_ISA, else avx2 or the "
          "CPU's best below it).");
    m.def("palette_regions", &palette_regions,
          "The palette's eight regions: for each, its index ranges as (first, last) and whether the game "
          "recolours (remaps) it.");
    // The renderer's own limit, so callers refuse a scene before building it.
    m.attr("MAX_SCENE_MESHES") = static_cast<int>(kMaxSceneMeshes);
}
