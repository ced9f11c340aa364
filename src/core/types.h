// Plain records shared by every part of the renderer core.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace VelGen {

struct Vector3 {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

struct Vector2 {
    float u = 0.0f;
    float v = 0.0f;
};

// Row-major: element (r, c) is m[3 * r + c].
struct Matrix3 {
    float m[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
};

struct Transform {
    Matrix3 matrix;
    Vector3 translation;
};

struct Vertex {
    Vector3 position;
    Vector3 normal;
};

enum LightType : uint16_t {
    LIGHT_HEMI = 0,
    LIGHT_DIFFUSE = 1,
    LIGHT_SPECULAR = 2,
};

struct Light {
    uint16_t type = 0;
    uint16_t shadow = 0;
    Vector3 direction;
    float intensity = 0.0f;
};

enum MaterialFlag : uint16_t {
    MATERIAL_HAS_TEXTURE = 1,
    MATERIAL_IS_REMAPPABLE = 2,
    MATERIAL_IS_MASK = 4,
    MATERIAL_NO_AO = 8,
    MATERIAL_BACKGROUND_AA = 16,
    MATERIAL_BACKGROUND_AA_DARK = 32,
    MATERIAL_IS_VISIBLE_MASK = 64,
    MATERIAL_NO_BLEED = 128,
    MATERIAL_IS_FLAT_SHADED = 256,
};

struct Texture {
    uint16_t width = 0;
    uint16_t height = 0;
    const Vector3* texels = nullptr;
    uint64_t texel_count = 0;
    const float* alpha = nullptr;  // one per texel where the material cuts out, else none
};

struct Material {
    uint16_t flags = 0;
    uint8_t region = 0;
    float specular_exponent = 0.0f;
    Vector3 specular_color;
    Vector3 ambient_color;
    Texture texture;
    Vector3 color;
    float alpha_cutoff = 0.5f;  // texels with less alpha let every ray through
};

struct Face {
    uint64_t material = 0;
    uint64_t indices[3] = {0, 0, 0};
};

enum MeshFlag : int32_t {
    MESH_MASK = 1,
    MESH_GHOST = 2,
};

template <typename T>
struct ArrayView {
    const T* data = nullptr;
    uint64_t count = 0;

    const T& operator[](uint64_t i) const { return data[i]; }
};

// Non-owning view of one mesh; the storage behind it outlives the scene.
struct Mesh {
    ArrayView<Vector3> vertices;
    ArrayView<Vector3> normals;
    ArrayView<Vector2> uvs;
    ArrayView<Face> faces;
    ArrayView<Material> materials;
};

// Owner of one mesh's arrays. Lives on the heap and never moves, so the
// pointers in `mesh` and in the materials' textures stay valid.
struct MeshStorage {
    Mesh mesh;
    std::vector<Vector3> vertices;
    std::vector<Vector3> normals;
    std::vector<Vector2> uvs;
    std::vector<Face> faces;
    std::vector<Material> materials;
    std::vector<std::vector<Vector3>> textures;
    std::vector<std::vector<float>> alphas;

    // Points `mesh` at the vectors above.
    void bind_view()
    {
        mesh.vertices = {vertices.data(), vertices.size()};
        mesh.normals = {normals.data(), normals.size()};
        mesh.uvs = {uvs.data(), uvs.size()};
        mesh.faces = {faces.data(), faces.size()};
        mesh.materials = {materials.data(), materials.size()};
    }
};

struct Image {
    uint16_t width = 0;
    uint16_t height = 0;
    int16_t x_offset = 0;
    int16_t y_offset = 0;
    std::vector<uint8_t> pixels;
};

enum DitherMode : uint8_t {
    DITHER_NONE = 0,
    DITHER_FLOYD_STEINBERG = 1,
    DITHER_BAYER = 2,
    DITHER_BLUE_NOISE = 3,
};

}  // namespace VelGen
