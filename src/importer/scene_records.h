// A model file as plain records: what the package needs of it to place,
// animate and render it, with no Assimp types left in them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace VelImport {

struct BoneRecord {
    std::string name;        // the node that moves it
    double offset[16] = {};  // mesh space to bone space at bind time (row-major)
    std::vector<uint32_t> vertices;
    std::vector<float> weights;
};

struct MorphRecord {
    std::string name;
    float weight = 0.0f;           // the default weight
    std::vector<float> positions;  // (N, 3) the target's positions, absolute
    std::vector<float> normals;    // (N, 3) or empty
};

struct MeshRecord {
    std::string name;
    uint32_t material = 0;
    std::vector<float> positions;  // (N, 3)
    std::vector<float> normals;    // (N, 3) or empty
    std::vector<float> uvs;        // (N, 2) or empty; v = 0 at the bottom of the image
    std::vector<float> colors;     // (N, 4) or empty
    std::vector<uint32_t> faces;   // (F, 3)
    std::vector<BoneRecord> bones;
    std::vector<MorphRecord> morphs;
};

struct NodeRecord {
    std::string name;
    int parent = -1;
    double matrix[16] = {};  // local, row-major, column vectors
    std::vector<uint32_t> meshes;
};

struct MaterialRecord {
    std::string name;
    bool has_color = false;
    float color[4] = {1.0f, 1.0f, 1.0f, 1.0f};  // linear RGBA
    std::string texture;                        // as the file names it; "*N" for an embedded one
    std::string opacity_texture;                // the same, for a texture of its opacity
    bool has_emissive = false;
};

struct TextureRecord {
    std::string name;           // "*N"
    std::string format_hint;    // "png", "jpg", ...
    std::vector<uint8_t> data;  // the compressed file
};

// One component track: times in seconds, values flattened.
struct KeyTrack {
    std::vector<double> times;
    std::vector<double> values;  // 3 per key (x, y, z), or 4 for rotations (x, y, z, w)
    std::string interpolation;   // "STEP", "LINEAR" or "CUBICSPLINE"
};

struct ChannelRecord {
    std::string node;
    KeyTrack translation;
    KeyTrack rotation;
    KeyTrack scale;
};

struct MorphChannelRecord {
    std::string mesh;  // the mesh or node named by the file
    std::vector<double> times;
    std::vector<std::vector<uint32_t>> targets;
    std::vector<std::vector<double>> weights;
};

struct AnimationRecord {
    std::string name;
    double duration = 0.0;  // seconds
    std::vector<ChannelRecord> channels;
    std::vector<MorphChannelRecord> morph_channels;
};

struct SceneRecord {
    std::string format;
    std::vector<MeshRecord> meshes;
    std::vector<NodeRecord> nodes;  // parents come before their children
    std::vector<MaterialRecord> materials;
    std::vector<TextureRecord> textures;
    std::vector<AnimationRecord> animations;
    double unit_scale = 1.0;  // file units to metres where the importer leaves them
    std::vector<std::string> missing;
    std::vector<std::string> opened;  // every file read, resolved, once each
    std::vector<std::pair<std::string, std::string>> refused;
};

}  // namespace VelImport
