// ASCII STL read exactly: the triangles of each solid.
#pragma once

#include <string_view>
#include <vector>

namespace VelImport {

// Each solid's corners, three a triangle, as (3 F, 3) doubles; solids
// without vertices are left out. ImportError names the line of coordinates
// that are not numbers, and a solid whose corners do not make triangles.
std::vector<std::vector<double>> ReadStlText(std::string_view text);

}  // namespace VelImport
