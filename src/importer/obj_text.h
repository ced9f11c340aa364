// OBJ text read into triangles: one group of faces per material in use,
// polygons cut by ear clipping, numbers read exactly (correctly rounded).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace VelImport {

struct ObjGroup {
    bool has_material = false;  // faces before any `usemtl` have none
    std::string material;
    std::vector<double> positions;  // (N, 3)
    std::vector<double> uvs;        // (N, 2) or empty: not every corner names one that exists
    std::vector<double> normals;    // (N, 3) or empty, likewise
    std::vector<double> colors;     // (N, 3) or empty: the file's vertex colours, 0..1
    std::vector<uint32_t> faces;    // (F, 3)
};

// Groups keep the order OBJ models have always been assembled in: by
// material, the material used last first; faces in file order within one.
struct ObjRecord {
    std::vector<ObjGroup> groups;
    std::optional<std::string> library;  // the first `mtllib` named
};

// Reads UTF-8 OBJ text. ImportError names the line ("line 7: ...") of a
// face corner that names no vertex, of coordinates that are not numbers,
// and of a used vertex that is not finite or lies beyond +-`largest`.
// `poll` is called now and then; it may throw to stop a long read.
ObjRecord ReadObjText(std::string_view text, double largest, std::function<void()> const& poll);

}  // namespace VelImport
