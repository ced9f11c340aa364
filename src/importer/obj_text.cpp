/*
 * Reads OBJ text in two stages. Physical lines are joined across backslashes and handed one by one
 * to the reader, which stores coordinates, face corners and a list of faces per material. After
 * the last line the corner indices are resolved, the used vertices checked, and one indexed
 * triangle mesh built per material. Vertex indices wait for the second stage because a face may
 * name a vertex defined further down. Resolving rewrites them in place, so it must happen exactly
 * once and before any mesh is built.
 */
#include "importer/obj_text.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <map>
#include <optional>
#include <unordered_map>

#include "importer/ear_clipping.h"
#include "importer/import_error.h"
#include "importer/text_numbers.h"

namespace VelImport {

namespace {

std::string LineError(uint32_t number, std::string const& what)
{
    return "line " + std::to_string(number) + ": " + what;
}

// Being negative, this fails the same range test in Assemble as an index that names nothing, so it
// needs no check of its own.
constexpr int64_t kNotGiven = INT64_MIN;

struct Corner {
    int64_t v = 0;           // as written (1-based or relative), checked once all vertices are known
    int64_t vt = kNotGiven;  // 0-based once resolved
    int64_t vn = kNotGiven;
};

// A polygon as a slice of the shared corner array. `before` is kept because relative vertex
// numbers are resolved only after the whole text is read, when the count at the face's own line
// would be lost.
struct Face {
    uint32_t line;
    uint32_t first;  // into the corners
    uint32_t count;
    uint32_t before;            // vertices defined above the face
    int32_t not_a_number = -1;  // the first corner whose vertex is no number
    std::string word;           // that corner as written
};

// Identifies an output vertex by the indices it was made from, not by coordinate values; equal
// positions defined on two lines stay apart.
struct Triple {
    int64_t v, vt, vn;
    bool operator==(Triple const& o) const { return v == o.v && vt == o.vt && vn == o.vn; }
};

struct TripleHash {
    std::size_t operator()(Triple const& t) const
    {
        // Unsigned arithmetic wraps without undefined behaviour. The final shift folds high bits
        // into the low ones, where the multiplications mix least.
        uint64_t h = static_cast<uint64_t>(t.v);
        h = h * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(t.vt);
        h = h * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(t.vn);
        return static_cast<std::size_t>(h ^ (h >> 29));
    }
};

// The faces of one material, as indices into `faces_`; no material means faces that came before
// any was named.
struct Group {
    std::optional<std::string> material;
    std::vector<uint32_t> faces;
};

// Collects the text's content through Line, then turns it into meshes in Finish, which is called
// once, after the last line. It holds `poll` by reference, so the caller's function must outlive
// it.
class Reader {
public:
    Reader(double largest, std::function<void()> const& poll) : largest_(largest), poll_(poll) {}

    void Line(std::string_view line, uint32_t number);
    ObjRecord Finish();

private:
    void Vertex(std::vector<std::string_view> const& words, uint32_t number);
    void FaceLine(std::vector<std::string_view> const& words, uint32_t number);
    void Numbers(std::vector<std::string_view> const& words, std::size_t count, std::vector<double>& into,
                 uint32_t number, char const* what);
    void Resolve();
    ObjGroup Assemble(Group const& group, std::vector<int64_t>& slot);

    double largest_;
    std::function<void()> const& poll_;
    // Flat arrays, two numbers an entry for `vt_` and three for the others. `colors_` and
    // `v_lines_` grow with every stored vertex, so one vertex index serves all of them.
    std::vector<double> v_, vt_, vn_, colors_;
    std::vector<uint32_t> v_lines_;
    std::size_t fewest_numbers_ = SIZE_MAX;  // on any vertex line
    std::vector<Corner> corners_;
    std::vector<Face> faces_;
    std::vector<Group> groups_;
    // Lets a material that is named again later go back to its first group instead of opening
    // another.
    std::map<std::optional<std::string>, std::size_t> group_of_;
    std::optional<std::string> material_;
    std::optional<std::string> library_;
    std::size_t group_ = SIZE_MAX;         // the material's group, once it has faces
    std::vector<std::string_view> words_;  // reused from line to line
};

void Reader::Numbers(std::vector<std::string_view> const& words, std::size_t count, std::vector<double>& into,
                     uint32_t number, char const* what)
{
    // Words that are missing count as 0, so "vt 0.5" stores (0.5, 0); only a word that is present
    // and unreadable is an error. Exactly `count` values are appended, which keeps the array's
    // stride.
    for (std::size_t k = 0; k < count; ++k) {
        double value = 0.0;
        if (k + 1 < words.size() && !ParseDouble(words[k + 1], value)) {
            throw ImportError(
                LineError(number, std::string(what) + " '" + Joined(words, 1, count + 1) + "' are not numbers"));
        }
        into.push_back(value);
    }
}

void Reader::Vertex(std::vector<std::string_view> const& words, uint32_t number)
{
    Numbers(words, 3, v_, number, "vertex coordinates");
    v_lines_.push_back(number);
    // Colours follow the coordinates; the count stops at the first word that is no number.
    std::size_t numbers = 3;
    // Stored even when the line has no colour, so that `colors_` stays in step with `v_`.
    double rgb[3] = {0.0, 0.0, 0.0};
    for (std::size_t k = 4; k < words.size(); ++k) {
        double value;
        if (!ParseDouble(words[k], value)) break;
        // Numbers past the third colour value are counted but not kept.
        if (numbers < 6) rgb[numbers - 3] = value;
        ++numbers;
    }
    // One vertex line with fewer than six numbers turns colours off for the whole text: "v 1 2 3
    // 0.5 0.5" counts five.
    fewest_numbers_ = std::min(fewest_numbers_, numbers);
    colors_.insert(colors_.end(), rgb, rgb + 3);
}

void Reader::FaceLine(std::vector<std::string_view> const& words, uint32_t number)
{
    if (words.size() < 4) {
        return;  // fewer than three corners show nothing
    }
    // Groups are made at a material's first face, not where it is named, so a material without
    // faces leaves no empty group. Its place in the list is set by that first face.
    if (group_ == SIZE_MAX) {
        auto [it, added] = group_of_.try_emplace(material_, groups_.size());
        if (added) {
            groups_.push_back(Group{material_, {}});
        }
        group_ = it->second;
    }
    groups_[group_].faces.push_back(static_cast<uint32_t>(faces_.size()));
    Face face{number,
              static_cast<uint32_t>(corners_.size()),
              static_cast<uint32_t>(words.size() - 1),
              static_cast<uint32_t>(v_.size() / 3),
              -1,
              {}};
    // Texture coordinates and normals given relative count back from those
    // defined so far, like vertices.
    auto other = [](std::string_view word, std::size_t defined, int64_t& out) {
        int64_t k;
        if (!ParseIndex(word, k)) return;                         // not given
        // With 4 entries defined, -1 gives 3 and 4 also gives 3. The range is not checked here,
        // since a positive number may name an entry still to come; Assemble does that.
        out = k < 0 ? static_cast<int64_t>(defined) + k : k - 1;  // 0 names nothing: -1
    };
    for (std::size_t w = 1; w < words.size(); ++w) {
        std::string_view ref = words[w];
        std::size_t slash = ref.find('/');
        Corner c;
        // Only noted here and thrown by Resolve, so that of several bad faces the first in the
        // text is the one reported. Without a slash the substring is the whole word.
        if (!ParseIndex(ref.substr(0, slash), c.v) && face.not_a_number < 0) {
            face.not_a_number = static_cast<int32_t>(w - 1);
            face.word = std::string(ref);
        }
        if (slash != std::string_view::npos) {
            std::string_view rest = ref.substr(slash + 1);
            std::size_t second = rest.find('/');
            other(rest.substr(0, second), vt_.size() / 2, c.vt);
            // In "3//5" the rest is "/5": the second slash is at 0, the texture part is empty and
            // the normal is 5.
            if (second != std::string_view::npos) {
                std::string_view third = rest.substr(second + 1);
                other(third.substr(0, third.find('/')), vn_.size() / 3, c.vn);
            }
        }
        corners_.push_back(c);
    }
    faces_.push_back(std::move(face));
}

void Reader::Line(std::string_view line, uint32_t number)
{
    std::size_t i = 0;
    while (i < line.size() && IsSpace(line[i])) ++i;
    // The first letter alone rules out other kinds of line before any splitting is done. Past this
    // test the line has at least one word, so `words[0]` exists.
    if (i == line.size() || (line[i] != 'v' && line[i] != 'f' && line[i] != 'u' && line[i] != 'm')) {
        return;  // comments, objects, groups, smoothing, lines and points change nothing here
    }
    std::vector<std::string_view>& words = words_;
    // The words are views into the line, which may be a temporary joined string; anything kept
    // longer must be copied.
    Words(line.substr(i), words);
    std::string_view key = words[0];
    if (key == "v") {
        // A vertex line with fewer than three coordinates is skipped and takes up no vertex
        // number.
        if (words.size() >= 4) Vertex(words, number);
    } else if (key == "vt") {
        Numbers(words, 2, vt_, number, "texture coordinates");
    } else if (key == "vn") {
        Numbers(words, 3, vn_, number, "normal coordinates");
    } else if (key == "f") {
        FaceLine(words, number);
    } else if (key == "mtllib") {
        // Only the first library named counts. "mtllib" and "usemtl" both have six letters, so i +
        // 6 is just past either keyword.
        if (!library_) {
            // The rest of the line: a library's name may hold spaces.
            std::string_view name = Trimmed(line.substr(i + 6));
            if (!name.empty()) library_ = std::string(name);
        }
    } else if (key == "usemtl") {
        // The name is the rest of the line, spaces inside it kept.
        std::string_view name = Trimmed(line.substr(i + 6));
        // A blank name leaves the current material in force. Clearing `group_` makes the next face
        // look its group up again.
        if (!name.empty()) {
            material_ = std::string(name);
            group_ = SIZE_MAX;
        }
    }
}

// Every corner's vertex, 0-based; the first face corner in the file that
// names none is the error.
void Reader::Resolve()
{
    int64_t const total = static_cast<int64_t>(v_.size() / 3);
    // Faces and corners are visited in the order they were written, which makes the first error
    // found the first in the text.
    for (Face const& face : faces_) {
        for (uint32_t k = 0; k < face.count; ++k) {
            // Tested before the index is looked at, because this corner's vertex number was never
            // read properly.
            if (static_cast<int32_t>(k) == face.not_a_number) {
                throw ImportError(
                    LineError(face.line, "face corner '" + face.word + "' does not start with a vertex number"));
            }
            Corner& c = corners_[face.first + k];
            int64_t const index = c.v;
            if (index == 0) {
                throw ImportError(LineError(face.line, "face refers to vertex 0, but vertices are numbered from 1"));
            }
            if (index < 0) {
                // Compared without negating: -INT64_MIN does not exist.
                if (index < -static_cast<int64_t>(face.before)) {
                    throw ImportError(LineError(face.line, "face refers to vertex " + std::to_string(index) +
                                                               ", but only " + std::to_string(face.before) +
                                                               " are defined before it"));
                }
                // With 5 vertices above the face, -1 becomes 4 and -5 becomes 0, while -6 has been
                // refused.
                c.v = face.before + index;
            } else {
                // A positive number is compared with the final total, not with `before`, so it may
                // point ahead.
                if (index > total) {
                    throw ImportError(LineError(face.line, "face refers to vertex " + std::to_string(index) +
                                                               ", but only " + std::to_string(total) + " are defined"));
                }
                c.v = index - 1;
            }
        }
    }
}

// Builds one material's mesh. `slot` has an entry per vertex of the text and must be all -1 on
// entry; it is put back to that before a normal return. Corner indices must already be resolved.
ObjGroup Reader::Assemble(Group const& group, std::vector<int64_t>& slot)
{
    ObjGroup out;
    out.has_material = group.material.has_value();
    out.material = group.material.value_or("");
    int64_t const uv_count = static_cast<int64_t>(vt_.size() / 2), normal_count = static_cast<int64_t>(vn_.size() / 3);
    // A group has texture coordinates (normals) when every corner names one
    // that exists, as the loader always had it.
    bool uvs = true, normals = true;
    // One corner without a usable index drops that attribute for the whole group, since each array
    // kept must have an entry for every vertex.
    for (uint32_t f : group.faces) {
        Face const& face = faces_[f];
        for (uint32_t k = 0; k < face.count; ++k) {
            Corner const& c = corners_[face.first + k];
            uvs = uvs && c.vt >= 0 && c.vt < uv_count;
            normals = normals && c.vn >= 0 && c.vn < normal_count;
        }
    }
    // Decided by the vertex lines of the whole text, not only those this group uses. SIZE_MAX
    // means there were none.
    bool const colors = fewest_numbers_ >= 6 && fewest_numbers_ != SIZE_MAX;
    // Adds one vertex to every array in use, so the same index is valid in all of them.
    auto append = [&](Corner const& c) -> uint32_t {
        uint32_t const index = static_cast<uint32_t>(out.positions.size() / 3);
        auto const v = static_cast<std::ptrdiff_t>(c.v);
        out.positions.insert(out.positions.end(), v_.begin() + 3 * v, v_.begin() + 3 * v + 3);
        if (colors) out.colors.insert(out.colors.end(), colors_.begin() + 3 * v, colors_.begin() + 3 * v + 3);
        if (uvs) out.uvs.insert(out.uvs.end(), vt_.begin() + 2 * c.vt, vt_.begin() + 2 * c.vt + 2);
        if (normals) out.normals.insert(out.normals.end(), vn_.begin() + 3 * c.vn, vn_.begin() + 3 * c.vn + 3);
        return index;
    };
    // Corners that agree in vertex, texture coordinate and normal share a vertex.
    std::unordered_map<Triple, uint32_t, TripleHash> shared;
    // Without texture coordinates or normals the vertex alone is the key, and a plain array lookup
    // replaces the hash map.
    auto corner_vertex = [&](Corner const& c) -> uint32_t {
        if (!uvs && !normals) {
            int64_t& s = slot[static_cast<std::size_t>(c.v)];
            if (s < 0) s = append(c);
            return static_cast<uint32_t>(s);
        }
        // An attribute the group does not have is keyed as 0, so that corners differing only there
        // still share a vertex.
        Triple key{c.v, uvs ? c.vt : 0, normals ? c.vn : 0};
        auto [it, added] = shared.try_emplace(key, 0);
        if (added) it->second = append(c);
        return it->second;
    };
    std::vector<Point3d> points;
    std::vector<Corners> triangles;
    EarScratch scratch;
    out.faces.reserve(3 * group.faces.size());
    for (uint32_t f : group.faces) {
        Face const& face = faces_[f];
        Corner const* corners = &corners_[face.first];
        // Triangles keep their corners as written and skip the cutting and its copies.
        if (face.count == 3) {
            for (uint32_t k = 0; k < 3; ++k) out.faces.push_back(corner_vertex(corners[k]));
            continue;
        }
        if (face.count > kMaxPolygonCorners) {
            throw ImportError(LineError(face.line, "face has " + std::to_string(face.count) + " corners; at most " +
                                                       std::to_string(kMaxPolygonCorners) + " are cut into triangles"));
        }
        points.clear();
        for (uint32_t k = 0; k < face.count; ++k) {
            std::size_t const v = static_cast<std::size_t>(corners[k].v);
            points.push_back({v_[3 * v], v_[3 * v + 1], v_[3 * v + 2]});
        }
        // EarClip appends, so the previous polygon's triangles must go first.
        triangles.clear();
        EarClip(points, poll_, scratch, triangles);
        for (Corners const& t : triangles) {
            // The triangles hold corner numbers within the polygon, which are mapped to shared
            // vertices here.
            for (uint32_t k : t) out.faces.push_back(corner_vertex(corners[k]));
        }
    }
    // The slots are reused by the next group.
    if (!uvs && !normals) {
        // Only the slots this group could have filled are reset, so many small groups do not each
        // pay for every vertex in the text.
        for (uint32_t f : group.faces) {
            Face const& face = faces_[f];
            for (uint32_t k = 0; k < face.count; ++k) slot[static_cast<std::size_t>(corners_[face.first + k].v)] = -1;
        }
    }
    return out;
}

// Resolves, validates, then assembles. The order matters: the later steps use the corner indices
// as array positions without checking them again.
ObjRecord Reader::Finish()
{
    Resolve();
    // A used vertex that cannot be placed is named by its line.
    std::vector<bool> used(v_.size() / 3, false);
    // Vertices no face uses are not checked, so a stray bad one does not refuse the model.
    for (Corner const& c : corners_) used[static_cast<std::size_t>(c.v)] = true;
    for (std::size_t v = 0; v < used.size(); ++v) {
        if (!used[v]) continue;
        double const* p = &v_[3 * v];
        bool finite = std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
        std::string where = "vertex " + std::to_string(v + 1) + " has a coordinate ";
        // Tested before the size, because NaN compares false with the limit and would slip past
        // it.
        if (!finite) throw ImportError(LineError(v_lines_[v], where + "that is not a finite number"));
        if (std::fabs(p[0]) > largest_ || std::fabs(p[1]) > largest_ || std::fabs(p[2]) > largest_) {
            throw ImportError(LineError(v_lines_[v], where + "too large to use"));
        }
    }
    ObjRecord record;
    record.library = library_;
    std::vector<int64_t> slot(v_.size() / 3, -1);
    // Walked backwards, so the group created last comes out first.
    for (auto g = groups_.rbegin(); g != groups_.rend(); ++g) {
        record.groups.push_back(Assemble(*g, slot));
        poll_();
    }
    return record;
}

}  // namespace

ObjRecord ReadObjText(std::string_view text, double largest, std::function<void()> const& poll)
{
    Reader reader(largest, poll);
    // Logical lines: "\r\n" ends a line like "\n"; a backslash at the end of
    // a line continues it, and the joined line keeps the number of its first.
    std::string joined;
    bool joining = false;
    uint32_t number = 0, start = 0;
    std::size_t pos = 0;
    for (;;) {
        std::size_t end = text.find('\n', pos);
        bool const last = end == std::string_view::npos;
        if (last) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        // Only a carriage return before a newline is removed; the last line, which has no newline,
        // keeps its own.
        if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        ++number;
        if (!joining) start = number;
        // A backslash on the last line continues nothing and stays in the text, so a joined line
        // is always handed over before the loop ends.
        if (!last && !line.empty() && line.back() == '\\') {
            joined.append(line.substr(0, line.size() - 1));
            joining = true;
        } else if (joining) {
            joined.append(line);
            reader.Line(joined, start);
            joined.clear();
            joining = false;
        } else {
            // An ordinary line is passed as a view of the text, without a copy.
            reader.Line(line, number);
        }
        // Every 16384 physical lines.
        if ((number & 0x3fff) == 0) poll();
        // Checked after the line is handled, so text without a final newline loses nothing; text
        // with one just adds an empty line.
        if (last) break;
        pos = end + 1;
    }
    return reader.Finish();
}

}  // namespace VelImport
