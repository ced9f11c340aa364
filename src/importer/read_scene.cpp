/*
 * Loads a model file through Assimp and copies its content into plain records, so that nothing
 * returned points into the Assimp scene, which dies with the importer. File access and options are
 * set up first, then the file is read, then each part of the scene is converted by its own helper.
 * Nodes refer to meshes, and meshes to materials, by index, so those lists keep the scene's order
 * and length; bones and animated nodes are matched by name. Failures to read come out as
 * ImportError.
 */
#include "importer/read_scene.h"

#include <cstring>
#include <memory>
#include <utility>

#include <assimp/Importer.hpp>
#include <assimp/anim.h>
#include <assimp/material.h>
#include <assimp/metadata.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

namespace VelImport {

namespace {

// Written row by row, so the translation lands in out[3], out[7] and out[11]. `ai_real` may be
// float or double, hence the cast.
void copy_matrix(aiMatrix4x4 const& m, double (&out)[16])
{
    const ai_real* rows[4] = {m[0], m[1], m[2], m[3]};
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            out[4 * r + c] = static_cast<double>(rows[r][c]);
        }
    }
}

void copy_vectors(const aiVector3D* v, unsigned count, std::vector<float>& out)
{
    out.clear();
    // A null array is how Assimp marks an attribute as absent; it comes out as an empty vector.
    if (v == nullptr) {
        return;
    }
    out.reserve(3 * static_cast<size_t>(count));
    for (unsigned i = 0; i < count; ++i) {
        out.push_back(v[i].x);
        out.push_back(v[i].y);
        out.push_back(v[i].z);
    }
}

// Every attribute present has one entry per vertex, in the scene's vertex order, because faces,
// bone weights and morph targets all refer to vertices by number.
MeshRecord read_mesh(aiMesh const& m)
{
    MeshRecord out;
    out.name = m.mName.C_Str();
    out.material = m.mMaterialIndex;
    copy_vectors(m.mVertices, m.mNumVertices, out.positions);
    copy_vectors(m.mNormals, m.mNumVertices, out.normals);
    // Only the first texture coordinate set is kept, and of its three components only two.
    if (m.mTextureCoords[0] != nullptr) {
        out.uvs.reserve(2 * static_cast<size_t>(m.mNumVertices));
        for (unsigned i = 0; i < m.mNumVertices; ++i) {
            out.uvs.push_back(m.mTextureCoords[0][i].x);
            out.uvs.push_back(m.mTextureCoords[0][i].y);
        }
    }
    if (m.mColors[0] != nullptr) {
        out.colors.reserve(4 * static_cast<size_t>(m.mNumVertices));
        for (unsigned i = 0; i < m.mNumVertices; ++i) {
            aiColor4D const& c = m.mColors[0][i];
            out.colors.insert(out.colors.end(), {c.r, c.g, c.b, c.a});
        }
    }
    // An upper bound, since faces without exactly three corners are skipped below.
    out.faces.reserve(3 * static_cast<size_t>(m.mNumFaces));
    for (unsigned f = 0; f < m.mNumFaces; ++f) {
        aiFace const& face = m.mFaces[f];
        if (face.mNumIndices != 3) {
            continue;  // points and lines left after triangulation
        }
        out.faces.insert(out.faces.end(), {face.mIndices[0], face.mIndices[1], face.mIndices[2]});
    }
    for (unsigned b = 0; b < m.mNumBones; ++b) {
        aiBone const& bone = *m.mBones[b];
        BoneRecord r;
        r.name = bone.mName.C_Str();
        copy_matrix(bone.mOffsetMatrix, r.offset);
        for (unsigned w = 0; w < bone.mNumWeights; ++w) {
            // The two lists run in parallel: entry w of one belongs to entry w of the other.
            r.vertices.push_back(bone.mWeights[w].mVertexId);
            r.weights.push_back(bone.mWeights[w].mWeight);
        }
        out.bones.push_back(std::move(r));
    }
    for (unsigned a = 0; a < m.mNumAnimMeshes; ++a) {
        aiAnimMesh const& target = *m.mAnimMeshes[a];
        MorphRecord r;
        r.name = target.mName.C_Str();
        r.weight = target.mWeight;
        // A target with another vertex count cannot be laid over the mesh, so its arrays stay
        // empty. The record is still added, because animation keys name targets by position in
        // this list.
        if (target.mNumVertices == m.mNumVertices) {
            copy_vectors(target.mVertices, target.mNumVertices, r.positions);
            copy_vectors(target.mNormals, target.mNumVertices, r.normals);
        }
        out.morphs.push_back(std::move(r));
    }
    return out;
}

// Appends the node before its children, so a parent's index is always smaller than its child's. A
// root with children A and B, where A has a child C, gives root 0, A 1, C 2, B 3.
void read_nodes(aiNode const& node, int parent, std::vector<NodeRecord>& out)
{
    NodeRecord r;
    r.name = node.mName.C_Str();
    r.parent = parent;
    copy_matrix(node.mTransformation, r.matrix);
    // Indices into the scene's mesh list; one mesh may hang from several nodes.
    r.meshes.assign(node.mMeshes, node.mMeshes + node.mNumMeshes);
    // An index and not a reference, because the recursive calls grow the vector and may move its
    // elements.
    const int self = static_cast<int>(out.size());
    out.push_back(std::move(r));
    for (unsigned c = 0; c < node.mNumChildren; ++c) {
        read_nodes(*node.mChildren[c], self, out);
    }
}

// A material's texture reference: "*N" where the file embeds that image,
// also when the material names it by the file it came from (FBX keeps the
// image and names it "model.fbm/wood.png"), else the name as written.
std::string texture_reference(aiScene const& scene, aiString const& path)
{
    // The lookup returns a texture and its index, and the index is negative when nothing embedded
    // matches.
    const int index = scene.GetEmbeddedTextureAndIndex(path.C_Str()).second;
    return index >= 0 ? "*" + std::to_string(index) : std::string(path.C_Str());
}

MaterialRecord read_material(aiScene const& scene, aiMaterial const& m)
{
    MaterialRecord out;
    aiString name;
    if (m.Get(AI_MATKEY_NAME, name) == AI_SUCCESS) {
        out.name = name.C_Str();
    }
    aiColor4D color;
    // The base colour is preferred and the diffuse one is asked for only when it is missing; the
    // texture below follows the same rule.
    if (m.Get(AI_MATKEY_BASE_COLOR, color) == AI_SUCCESS || m.Get(AI_MATKEY_COLOR_DIFFUSE, color) == AI_SUCCESS) {
        out.has_color = true;
        out.color[0] = color.r;
        out.color[1] = color.g;
        out.color[2] = color.b;
        out.color[3] = color.a;
    }
    aiString path;
    if (m.GetTexture(aiTextureType_BASE_COLOR, 0, &path) == AI_SUCCESS ||
        m.GetTexture(aiTextureType_DIFFUSE, 0, &path) == AI_SUCCESS) {
        out.texture = texture_reference(scene, path);
    }
    aiString opacity;
    if (m.GetTexture(aiTextureType_OPACITY, 0, &opacity) == AI_SUCCESS) {
        out.opacity_texture = texture_reference(scene, opacity);
    }
    aiColor3D emissive;
    if (m.Get(AI_MATKEY_COLOR_EMISSIVE, emissive) == AI_SUCCESS) {
        // Many materials carry an emissive colour of black, which emits nothing, so at least one
        // channel must be above zero.
        out.has_emissive = emissive.r > 0.0f || emissive.g > 0.0f || emissive.b > 0.0f;
    }
    return out;
}

std::string interpolation_name(aiAnimInterpolation i)
{
    switch (i) {
    case aiAnimInterpolation_Step:
        return "STEP";
    case aiAnimInterpolation_Cubic_Spline:
        return "CUBICSPLINE";
    // Spherical interpolation ends up here as well.
    default:
        return "LINEAR";
    }
}

// Appends a track's times in seconds and its values end to end: three numbers a key for vectors,
// four for rotations. `emit` sets that stride.
template <typename Key, typename Emit>
void read_track(const Key* keys, unsigned count, double ticks_per_second, KeyTrack& track, Emit emit)
{
    for (unsigned k = 0; k < count; ++k) {
        track.times.push_back(keys[k].mTime / ticks_per_second);
        emit(keys[k].mValue, track.values);
    }
    // A track has one interpolation, taken from its first key; an empty track counts as linear.
    track.interpolation = count > 0 ? interpolation_name(keys[0].mInterpolation) : "LINEAR";
}

AnimationRecord read_animation(aiAnimation const& a, unsigned index)
{
    AnimationRecord out;
    // Unnamed animations are numbered by their place in the scene, so the names made up here
    // differ from each other.
    out.name = a.mName.length > 0 ? a.mName.C_Str() : "animation_" + std::to_string(index);
    // Files that give no rate are taken at 25 ticks a second, as most tools do.
    const double tps = a.mTicksPerSecond > 0.0 ? a.mTicksPerSecond : 25.0;
    // 50 ticks at 25 a second last 2 seconds. Key times are divided by the same rate, which keeps
    // them in step with the duration.
    out.duration = a.mDuration / tps;
    auto vec3 = [](aiVector3D const& v, std::vector<double>& values) { values.insert(values.end(), {v.x, v.y, v.z}); };
    for (unsigned c = 0; c < a.mNumChannels; ++c) {
        aiNodeAnim const& ch = *a.mChannels[c];
        ChannelRecord r;
        r.node = ch.mNodeName.C_Str();
        read_track(ch.mPositionKeys, ch.mNumPositionKeys, tps, r.translation, vec3);
        read_track(ch.mRotationKeys, ch.mNumRotationKeys, tps, r.rotation,
                   [](aiQuaternion const& q, std::vector<double>& values) {
                       // Stored with w last, whereas aiQuaternion itself begins with w.
                       values.insert(values.end(), {q.x, q.y, q.z, q.w});
                   });
        read_track(ch.mScalingKeys, ch.mNumScalingKeys, tps, r.scale, vec3);
        out.channels.push_back(std::move(r));
    }
    for (unsigned c = 0; c < a.mNumMorphMeshChannels; ++c) {
        aiMeshMorphAnim const& ch = *a.mMorphMeshChannels[c];
        MorphChannelRecord r;
        r.mesh = ch.mName.C_Str();
        for (unsigned k = 0; k < ch.mNumKeys; ++k) {
            aiMeshMorphKey const& key = ch.mKeys[k];
            r.times.push_back(key.mTime / tps);
            // Each key has its own list of targets and a list of weights of the same length, so
            // keys may name different targets.
            r.targets.emplace_back(key.mValues, key.mValues + key.mNumValuesAndWeights);
            r.weights.emplace_back(key.mWeights, key.mWeights + key.mNumValuesAndWeights);
        }
        out.morph_channels.push_back(std::move(r));
    }
    return out;
}

// Reads `out.format`, so the format must be set before this is called.
void read_metadata(aiScene const& scene, SceneRecord& out)
{
    const aiMetadata* meta = scene.mMetaData;
    if (meta == nullptr) {
        return;
    }
    double unit = 0.0;
    float unit_f = 0.0f;
    // Get fails when the stored type differs from the one asked for, so double is tried first and
    // then float. The comma expression copies the float over and yields true.
    if (meta->Get("UnitScaleFactor", unit) || (meta->Get("UnitScaleFactor", unit_f) && (unit = unit_f, true))) {
        // FBX states its unit in centimetres. (Its axes the importer turns itself.)
        if (unit > 0.0 && out.format == "fbx") {
            // A unit of 1 is a centimetre and gives 0.01; 2.54, an inch, gives 0.0254.
            out.unit_scale = unit / 100.0;
        }
    }
}

std::string lower_extension(std::string const& path)
{
    const size_t dot = path.find_last_of('.');
    const size_t slash = path.find_last_of('/');
    // A dot before the last slash belongs to a directory: "a.b/model" has no extension, while
    // "a.b/Model.FBX" gives "fbx".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return "";
    }
    std::string ext = path.substr(dot + 1);
    for (char& ch : ext) {
        // std::tolower is undefined for negative values, which a plain char outside ASCII may
        // hold.
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    return ext;
}

}  // namespace

// Throws ImportError when the file cannot be read. The scene belongs to the local importer, so all
// that is needed from it must be copied before returning.
SceneRecord ReadScene(std::string const& path, FileLimits limits, std::optional<std::string> substitute)
{
    Assimp::Importer importer;
    // The raw pointer is still used after the importer takes ownership, which holds as long as the
    // importer is alive, to the end of this function.
    auto* io = new SafeIOSystem(std::move(limits));
    if (substitute) {
        io->substitute(path, std::move(*substitute));
    }
    importer.SetIOHandler(io);  // the importer owns it from here
    // Works together with the sorting by primitive type below: points and lines are split into
    // meshes of their own, and those are then dropped.
    importer.SetPropertyInteger(AI_CONFIG_PP_SBP_REMOVE, aiPrimitiveType_POINT | aiPrimitiveType_LINE);
    // Pivots as extra nodes would hide the transforms the animations drive.
    importer.SetPropertyBool(AI_CONFIG_IMPORT_FBX_PRESERVE_PIVOTS, false);
    const aiScene* scene = nullptr;
    try {
        scene =
            importer.ReadFile(path, aiProcess_Triangulate | aiProcess_SortByPType | aiProcess_JoinIdenticalVertices);
    } catch (std::exception const& e) {
        // Some readers let their own errors escape.
        throw ImportError(e.what());
    }

    SceneRecord out;
    out.missing = io->missing();
    out.opened = io->opened();
    for (auto const& [name, why] : io->refused()) {
        out.refused.emplace_back(name, why);
    }
    // Assimp reports a failed read by a null scene and a message rather than by an exception.
    if (scene == nullptr) {
        std::string why = importer.GetErrorString();
        throw ImportError(why.empty() ? "cannot read it" : why);
    }
    // Set before the metadata is read, which depends on it.
    out.format = lower_extension(path);
    for (unsigned i = 0; i < scene->mNumMeshes; ++i) {
        out.meshes.push_back(read_mesh(*scene->mMeshes[i]));
    }
    if (scene->mRootNode != nullptr) {
        // -1 marks the root as having no parent.
        read_nodes(*scene->mRootNode, -1, out.nodes);
    }
    for (unsigned i = 0; i < scene->mNumMaterials; ++i) {
        out.materials.push_back(read_material(*scene, *scene->mMaterials[i]));
    }
    for (unsigned i = 0; i < scene->mNumTextures; ++i) {
        aiTexture const& t = *scene->mTextures[i];
        // A height of 0 means a compressed image, such as a PNG, held as it was in its file, with
        // `mWidth` as its size in bytes.
        if (t.mHeight != 0) {
            continue;  // raw texels: no format in use here writes them
        }
        TextureRecord r;
        // Numbered by the place in the scene and not in the output, so the name still matches a
        // material's "*N" when an earlier texture was skipped.
        r.name = "*" + std::to_string(i);
        r.format_hint = t.achFormatHint;
        const auto* bytes = reinterpret_cast<const uint8_t*>(t.pcData);
        r.data.assign(bytes, bytes + t.mWidth);
        out.textures.push_back(std::move(r));
    }
    for (unsigned i = 0; i < scene->mNumAnimations; ++i) {
        out.animations.push_back(read_animation(*scene->mAnimations[i], i));
    }
    read_metadata(*scene, out);
    return out;
}

// Lists the extensions Assimp can read, each with its leading dot: "*.3ds;*.obj" becomes ".3ds"
// and ".obj".
std::vector<std::string> Extensions()
{
    Assimp::Importer importer;
    std::string list;
    importer.GetExtensionList(list);  // "*.3ds;*.obj;..."
    std::vector<std::string> out;
    size_t start = 0;
    while (start < list.size()) {
        size_t end = list.find(';', start);
        // The last item has no semicolon after it and runs to the end of the list.
        std::string item = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (item.rfind("*.", 0) == 0) {
            // Dropping one character removes the star and keeps the dot.
            out.push_back(item.substr(1));
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return out;
}

}  // namespace VelImport
