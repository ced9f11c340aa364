// The Python module `_k4_import`: model files read by the Open Asset Import
// Library, handed over as numpy arrays and plain dicts.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <assimp/version.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "importer/corner_normals.h"
#include "importer/ear_clipping.h"
#include "importer/obj_text.h"
#include "importer/read_scene.h"
#include "importer/stl_text.h"
#include "k4_source_digest.h"

namespace py = pybind11;

namespace VelImport::binding {

namespace {

// Names from a file as text: UTF-8 where they are, else Latin-1, which
// exporters on Windows still write and which never fails.
py::str text(std::string const& bytes)
{
    // Strict mode makes a byte that is not valid UTF-8 fail the whole decode, with an exception
    // left pending, instead of putting replacement characters into the name.
    PyObject* decoded = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
    if (decoded == nullptr) {
        // The pending decode error has to go before the next Python call, or it would surface
        // later from unrelated code. Latin-1 gives each byte the code point of the same value, so
        // a lone 0xE9 becomes "é".
        PyErr_Clear();
        decoded = PyUnicode_DecodeLatin1(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
        // No byte is invalid in Latin-1, so a null here has another cause, such as memory running
        // out, and that exception is passed on.
        if (decoded == nullptr) {
            throw py::error_already_set();
        }
    }
    // The decoder returned a new reference. Stealing takes it over as it is; borrowing would add a
    // second one and leak a string per name.
    return py::reinterpret_steal<py::str>(decoded);
}

// Lays a flat vector out as rows: 12 values with 3 columns become a (4, 3) array. The vector's
// length must be a multiple of columns, because the division drops a remainder while the copy
// writes every value. An empty vector gives None, which is how callers see that an attribute is
// absent.
template <typename T>
py::object array(std::vector<T> const& values, py::ssize_t columns)
{
    if (values.empty() && columns > 0) {
        return py::none();
    }
    py::array_t<T> out({static_cast<py::ssize_t>(values.size()) / columns, columns});
    std::copy(values.begin(), values.end(), out.mutable_data());
    return std::move(out);
}

// One-dimensional counterpart of array(). An empty vector gives an array of length zero here, not
// None.
template <typename T>
py::array_t<T> flat(std::vector<T> const& values)
{
    py::array_t<T> out(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

// The parameter is a reference to an array of exactly 16, so a wrong size does not compile.
// numpy's default layout is row by row, so m[4 * r + c] lands at row r, column c, with no
// transposing.
py::array_t<double> matrix(double const (&m)[16])
{
    py::array_t<double> out({4, 4});
    std::copy(m, m + 16, out.mutable_data());
    return out;
}

// The row count comes from the times, not from the values, so t.values must hold exactly
// times.size() * components numbers: 5 rotation keys need 20. A track without keys gives a (0,
// components) array, where array() would give None.
py::dict track(KeyTrack const& t, py::ssize_t components)
{
    py::dict d;
    d["times"] = flat(t.times);
    py::array_t<double> values({static_cast<py::ssize_t>(t.times.size()), components});
    std::copy(t.values.begin(), t.values.end(), values.mutable_data());
    d["values"] = values;
    d["interpolation"] = t.interpolation;
    return d;
}

// Positions and faces are built by hand instead of through array(), so a mesh without them still
// has (0, 3) arrays that can be indexed and counted. Normals, uvs and colors do go through array()
// and are None when empty.
py::dict mesh(MeshRecord const& m)
{
    py::dict d;
    d["name"] = text(m.name);
    d["material"] = m.material;
    py::array_t<float> positions({static_cast<py::ssize_t>(m.positions.size() / 3), py::ssize_t{3}});
    std::copy(m.positions.begin(), m.positions.end(), positions.mutable_data());
    d["positions"] = positions;
    d["normals"] = array(m.normals, 3);
    d["uvs"] = array(m.uvs, 2);
    d["colors"] = array(m.colors, 4);
    py::array_t<uint32_t> faces({static_cast<py::ssize_t>(m.faces.size() / 3), py::ssize_t{3}});
    std::copy(m.faces.begin(), m.faces.end(), faces.mutable_data());
    d["faces"] = faces;
    py::list bones;
    // Each bone gets a dict of its own. A bone that moves no vertices keeps zero-length arrays,
    // since flat() never returns None.
    for (BoneRecord const& b : m.bones) {
        py::dict bone;
        bone["name"] = text(b.name);
        bone["offset"] = matrix(b.offset);
        bone["vertices"] = flat(b.vertices);
        bone["weights"] = flat(b.weights);
        bones.append(bone);
    }
    d["bones"] = bones;
    py::list morphs;
    for (MorphRecord const& t : m.morphs) {
        py::dict morph;
        morph["name"] = text(t.name);
        morph["weight"] = t.weight;
        // None when the morph carries no positions, and likewise for the normals, so a reader of
        // the dict has to test for it before using the array.
        morph["positions"] = array(t.positions, 3);
        morph["normals"] = array(t.normals, 3);
        morphs.append(morph);
    }
    d["morphs"] = morphs;
    return d;
}

// Turns the finished record into Python objects, so the interpreter lock must be held throughout.
// Array and texture data are copied, which lets the record be destroyed as soon as the caller
// returns.
py::dict scene(SceneRecord const& s)
{
    py::dict d;
    d["format"] = s.format;
    py::list meshes, nodes, materials, textures, animations;
    for (MeshRecord const& m : s.meshes) {
        meshes.append(mesh(m));
    }
    for (NodeRecord const& n : s.nodes) {
        py::dict node;
        node["name"] = text(n.name);
        node["parent"] = n.parent;
        node["matrix"] = matrix(n.matrix);
        node["meshes"] = n.meshes;
        nodes.append(node);
    }
    for (MaterialRecord const& m : s.materials) {
        py::dict material;
        material["name"] = text(m.name);
        // Both branches are wrapped as py::object because the conditional operator needs one
        // common type. has_color decides, so a color of four zeros stays distinct from no color,
        // which is None.
        material["color"] = m.has_color ? py::object(py::make_tuple(m.color[0], m.color[1], m.color[2], m.color[3]))
                                        : py::object(py::none());
        material["texture"] = text(m.texture);
        material["opacity_texture"] = text(m.opacity_texture);
        material["emissive"] = m.has_emissive;
        materials.append(material);
    }
    for (TextureRecord const& t : s.textures) {
        py::dict texture;
        texture["name"] = text(t.name);
        texture["format"] = text(t.format_hint);
        // The explicit length keeps zero bytes inside the image data; without it the copy would
        // stop at the first one.
        texture["data"] = py::bytes(reinterpret_cast<const char*>(t.data.data()), t.data.size());
        textures.append(texture);
    }
    for (AnimationRecord const& a : s.animations) {
        py::dict anim;
        anim["name"] = text(a.name);
        anim["duration"] = a.duration;
        py::list channels, morph_channels;
        for (ChannelRecord const& c : a.channels) {
            py::dict ch;
            ch["node"] = text(c.node);
            // The second argument is the number of values per key and must agree with what the
            // track stores: three for translation and scale, four for rotation.
            ch["translation"] = track(c.translation, 3);
            ch["rotation"] = track(c.rotation, 4);
            ch["scale"] = track(c.scale, 3);
            channels.append(ch);
        }
        for (MorphChannelRecord const& c : a.morph_channels) {
            py::dict ch;
            ch["mesh"] = text(c.mesh);
            ch["times"] = flat(c.times);
            ch["targets"] = c.targets;
            ch["weights"] = c.weights;
            morph_channels.append(ch);
        }
        anim["channels"] = channels;
        anim["morph_channels"] = morph_channels;
        animations.append(anim);
    }
    d["meshes"] = meshes;
    d["nodes"] = nodes;
    d["materials"] = materials;
    d["textures"] = textures;
    d["animations"] = animations;
    d["unit_scale"] = s.unit_scale;
    py::list missing, refused;
    // These names come from outside Python and may not be UTF-8, so they pass through text() like
    // the others. Handing the std::string straight to pybind11 would raise on such bytes.
    for (std::string const& name : s.missing) {
        missing.append(text(name));
    }
    for (auto const& [name, why] : s.refused) {
        refused.append(py::make_tuple(text(name), text(why)));
    }
    d["missing"] = missing;
    py::list opened;
    for (std::string const& name : s.opened) {
        opened.append(text(name));
    }
    d["opened"] = opened;
    d["refused"] = refused;
    return d;
}

// Groups keep the record's order. All five arrays go through array(), so even faces is None for a
// group that has none. Colors have three columns here, against four in mesh().
py::dict obj_model(ObjRecord const& record)
{
    py::list groups;
    for (ObjGroup const& g : record.groups) {
        py::dict d;
        // has_material separates a group with no material, given as None, from one whose material
        // name is empty, given as "".
        d["material"] = g.has_material ? py::object(text(g.material)) : py::object(py::none());
        d["positions"] = array(g.positions, 3);
        d["uvs"] = array(g.uvs, 2);
        d["normals"] = array(g.normals, 3);
        d["colors"] = array(g.colors, 3);
        d["faces"] = array(g.faces, 3);
        groups.append(d);
    }
    py::dict model;
    model["library"] = record.library ? py::object(py::str(*record.library)) : py::object(py::none());
    model["groups"] = groups;
    return model;
}

// The array flags make pybind11 convert other dtypes and strided layouts into contiguous float32
// and uint32 before the call, so data() can be walked as a plain C array: row i starts at 3 * i.
// Both shapes are checked first because that arithmetic depends on three columns.
py::tuple split_corners(py::array_t<float, py::array::c_style | py::array::forcecast> vertices,
                        py::array_t<uint32_t, py::array::c_style | py::array::forcecast> faces, double crease_cos)
{
    if (vertices.ndim() != 2 || vertices.shape(1) != 3 || faces.ndim() != 2 || faces.shape(1) != 3) {
        throw py::value_error("vertices and faces must be (N, 3) and (F, 3) arrays");
    }
    std::size_t const count = static_cast<std::size_t>(vertices.shape(0));
    std::size_t const face_count = static_cast<std::size_t>(faces.shape(0));
    uint32_t const* f = faces.data();
    // CornerNormals gets bare pointers, so every index is checked before it runs. An index equal
    // to count is already too large: with 4 vertices, 3 is the last one accepted.
    for (std::size_t i = 0; i < 3 * face_count; ++i) {
        if (f[i] >= count) {
            throw py::value_error("a face refers to vertex " + std::to_string(f[i]) + ", but there are only " +
                                  std::to_string(count));
        }
    }
    SplitMesh split;
    {
        // The work needs no Python objects, so other threads may run meanwhile. The block must
        // close before the arrays below are created, since allocating them requires the lock.
        py::gil_scoped_release released;
        split = CornerNormals(vertices.data(), count, f, face_count, crease_cos);
    }
    // Both results have one row per face corner, so each vector must hold 9 floats per face: 2
    // faces make 6 rows from 18 floats.
    auto rows = [&](std::vector<float> const& values) {
        py::array_t<float> out({static_cast<py::ssize_t>(3 * face_count), py::ssize_t{3}});
        std::copy(values.begin(), values.end(), out.mutable_data());
        return out;
    };
    py::array_t<uint32_t> split_faces({static_cast<py::ssize_t>(face_count), py::ssize_t{3}});
    uint32_t* out = split_faces.mutable_data();
    // No vertex is shared any more, so the indices simply count up; face 1 is (3, 4, 5).
    for (std::size_t i = 0; i < 3 * face_count; ++i) out[i] = static_cast<uint32_t>(i);
    return py::make_tuple(rows(split.vertices), rows(split.normals), split_faces);
}

// The readers hold the interpreter, so that Ctrl-C can stop a huge polygon.
void poll_signals()
{
    // PyErr_CheckSignals runs the pending Python handlers and returns nonzero when one raised.
    // Throwing unwinds the reader, and pybind11 then raises that same exception in the caller. It
    // must be called with the interpreter lock held.
    if (PyErr_CheckSignals() != 0) {
        throw py::error_already_set();
    }
}

// The substitute is copied into a std::string first, while the lock is still held, because the
// reading below runs without it and must not touch a Python object.
py::dict read_scene(std::string const& path, uint64_t max_file_bytes, uint64_t max_total_bytes,
                    std::optional<py::bytes> substitute, std::string const& confine_to)
{
    std::optional<std::string> bytes;
    if (substitute) {
        bytes = std::string(*substitute);
    }
    SceneRecord record;
    {
        // If ReadScene throws, this guard takes the lock back during unwinding, before
        // translate_import_error creates the Python exception. scene(record) stays outside the
        // block for the same reason.
        py::gil_scoped_release released;
        record = ReadScene(path, FileLimits{max_file_bytes, max_total_bytes, confine_to}, std::move(bytes));
    }
    return scene(record);
}

// The view points into the bytes object without copying; the by-value parameter holds a reference
// that keeps it alive. The lock is kept because poll_signals calls into Python. Inside this
// function the parameter hides the helper text().
py::dict read_obj(py::bytes text, double largest)
{
    std::string_view view = text;
    return obj_model(ReadObjText(view, largest, poll_signals));
}

py::list read_stl_text(py::bytes text)
{
    std::string_view view = text;
    py::list solids;
    // Each solid's coordinates become rows of three: one triangle is 9 numbers and a (3, 3) array.
    for (std::vector<double> const& corners : ReadStlText(view)) {
        solids.append(array(corners, 3));
    }
    return solids;
}

// The returned indices refer to rows of points. The corners are copied into Point3d values first,
// and the lock stays held because EarClip is given poll_signals.
py::array_t<uint32_t> ear_clip(py::array_t<double, py::array::c_style | py::array::forcecast> points)
{
    if (points.ndim() != 2 || points.shape(1) != 3) {
        throw py::value_error("points must be an (N, 3) array");
    }
    std::vector<Point3d> corners(static_cast<std::size_t>(points.shape(0)));
    double const* p = points.data();
    for (std::size_t i = 0; i < corners.size(); ++i) {
        corners[i] = {p[3 * i], p[3 * i + 1], p[3 * i + 2]};
    }
    EarScratch scratch;
    std::vector<Corners> triangles;
    EarClip(corners, poll_signals, scratch, triangles);
    // No triangles gives a (0, 3) array, so the result always has two dimensions.
    py::array_t<uint32_t> out({static_cast<py::ssize_t>(triangles.size()), py::ssize_t{3}});
    uint32_t* o = out.mutable_data();
    for (std::size_t t = 0; t < triangles.size(); ++t) {
        // Triangle t fills elements 3 * t to 3 * t + 2 of the output, so triangle 2 goes to 6, 7
        // and 8.
        std::copy(triangles[t].begin(), triangles[t].end(), o + 3 * t);
    }
    return out;
}

// The Assimp numbers are asked of the library at run time, so they describe the one actually
// loaded, not the headers this was compiled with.
std::string build_id()
{
    return std::string(K4_SOURCE_DIGEST) + " assimp " + std::to_string(aiGetVersionMajor()) + "." +
           std::to_string(aiGetVersionMinor()) + "." + std::to_string(aiGetVersionPatch());
}

// ReadError, set up once with the module.
py::handle read_error;

// The message may quote a file's bytes: decoded as names are, never failing.
void translate_import_error(std::exception_ptr p)
{
    // Only ImportError is caught. Any other exception leaves through the rethrow, which is how
    // pybind11 learns that it must try the next translator.
    try {
        if (p) {
            std::rethrow_exception(p);
        }
    } catch (ImportError const& e) {
        // The temporary string lives to the end of this statement, and PyErr_SetObject takes its
        // own reference, so the message outlives it.
        PyErr_SetObject(read_error.ptr(), text(e.what()).ptr());
    }
}

}  // namespace

}  // namespace VelImport::binding

// Runs at import. An exception thrown here makes the import fail.
PYBIND11_MODULE(_k4_import, m)
{
    using namespace VelImport;
    using namespace VelImport::binding;

    m.doc() = "Model files read by the Open Asset Import Library or by exact text readers, as numpy arrays and dicts.";
    // What decides what this build reads beyond the package's version: a sprite set records it.
    m.attr("BUILD_ID") = build_id();
    // The type derives from ValueError, so an "except ValueError" catches it too. release() gives
    // up ownership on purpose: the plain handle then keeps the type for the life of the process,
    // with no destructor running after the interpreter has shut down. It is set before the
    // translator that uses it.
    read_error = py::exception<ImportError>(m, "ReadError", PyExc_ValueError).release();
    py::register_exception_translator(&translate_import_error);
    // After kw_only() the two byte limits have to be named, so they cannot be swapped by position.
    // None for substitute arrives as an empty std::optional.
    m.def("read_scene", &read_scene, py::arg("path"), py::kw_only(), py::arg("max_file_bytes"),
          py::arg("max_total_bytes"), py::arg("substitute") = py::none(), py::arg("confine_to") = "",
          "Reads a model file: meshes (triangles), nodes, materials, embedded textures and animations; "
          "substitute, when given, is read in place of the file's own bytes (the other files it names are "
          "still found beside it). A file named by several spellings is read and counted once. With "
          "confine_to (a resolved folder), files it names outside that folder are refused. "
          "ReadError says why a file cannot be read.");
    // The parameter is py::bytes, so a str is refused with TypeError; callers encode first.
    // largest has no default and must be named.
    m.def("read_obj", &read_obj, py::arg("text"), py::kw_only(), py::arg("largest"),
          "Reads UTF-8 OBJ text: its material library (the first named, or None) and its triangles in groups, "
          "one per material in use (the material used last first), as dicts of material, positions, uvs, normals, "
          "colors (None where absent) and faces. ReadError names the line of what cannot be used.");
    m.def("read_stl_text", &read_stl_text, py::arg("text"),
          "Reads ASCII STL: each solid's triangle corners as a (3 F, 3) float64 array, solids without vertices "
          "left out. ReadError names the line of what cannot be used.");
    m.def("ear_clip", &ear_clip, py::arg("points"),
          "Triangles (corner indices, in the polygon's winding) covering a planar polygon, concave ones keeping "
          "their notches: the cut OBJ polygons get.");
    m.def("corner_normals", &split_corners, py::arg("vertices"), py::arg("faces"), py::kw_only(), py::arg("crease_cos"),
          "Every face corner as its own vertex with a normal smoothed over the corners at its position, "
          "weighted by corner angle, unless its face turns further than crease_cos allows: "
          "(vertices, normals, faces) with corner k of face f at 3 f + k.");
    m.attr("MAX_POLYGON_CORNERS") = kMaxPolygonCorners;
    m.def("extensions", &Extensions, "The file extensions the library reads, lower case with the dot.");
}
