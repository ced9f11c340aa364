// Reads a model file of any format the Open Asset Import Library knows.
#pragma once

#include <optional>
#include <string>

#include "importer/import_error.h"
#include "importer/safe_io.h"
#include "importer/scene_records.h"

namespace VelImport {

// Triangulates polygons (keeping concave ones' notches), drops points and
// lines, and joins corners that agree in everything (the file formats that
// give every face corner its own vertex would cost a vertex per corner);
// no normals are made up.
// `substitute`, when given, is read in place of the file at `path`.
SceneRecord ReadScene(std::string const& path, FileLimits limits, std::optional<std::string> substitute = {});

// The file extensions the library reads, lower case with the dot.
std::vector<std::string> Extensions();

}  // namespace VelImport
