/*
 * Turns Python arrays, dicts and objects into plain structs, throwing when a shape or type does
 * not fit. Texels and alpha are copied into vectors held by MeshStorage, and each Texture keeps
 * raw pointers into them, so that storage must outlive the use of its materials and its inner
 * vectors must not be resized. materials_from_python drives the texture, alpha and color helpers,
 * while lights_from_python uses the vector one for directions.
 */
#include "module/convert.h"

#include <stdexcept>
#include <string>

namespace VelGen::binding {

namespace {

FloatArray float_array(py::handle value)
{
    return aligned(FloatArray(py::reinterpret_borrow<py::object>(value)));
}

Texture texture_from_python(py::handle value, std::vector<Vector3>& texels)
{
    FloatArray array = float_array(value);
    if (array.ndim() != 3 || array.shape(2) != 3) {
        throw std::invalid_argument("texture must be (H, W, 3) float32 linear RGB");
    }
    const py::ssize_t height = array.shape(0);
    const py::ssize_t width = array.shape(1);
    // Sizes are stored in 16 bits; a larger side would wrap silently.
    if (height > 65535 || width > 65535) {
        throw std::invalid_argument("texture must be at most 65535 texels along each side");
    }
    auto t = array.unchecked<3>();
    texels.assign(static_cast<size_t>(height * width), Vector3{});
    for (py::ssize_t y = 0; y < height; ++y) {
        for (py::ssize_t x = 0; x < width; ++x) {
            // Row-major: in a texture 4 wide, x = 1 on row 2 is texel 9.
            texels[static_cast<size_t>(y * width + x)] = {t(y, x, 0), t(y, x, 1), t(y, x, 2)};
        }
    }
    Texture texture;
    texture.width = static_cast<uint16_t>(width);
    texture.height = static_cast<uint16_t>(height);
    texture.texels = texels.data();
    texture.texel_count = texels.size();
    return texture;
}

// A texture's alpha, one float per texel: (H, W) like the texture.
void alpha_from_python(py::handle value, Texture& texture, std::vector<float>& alpha)
{
    FloatArray array = float_array(value);
    // The texture must already have its width and height from texture_from_python, since the shape
    // is checked against them.
    if (array.ndim() != 2 || array.shape(0) != texture.height || array.shape(1) != texture.width) {
        throw std::invalid_argument("alpha must be (H, W) float32, the shape of its texture");
    }
    auto a = array.unchecked<2>();
    // Widened before multiplying: 65535 * 65535 does not fit the 32-bit int that two 16-bit values
    // would be promoted to.
    alpha.assign(static_cast<size_t>(texture.height) * texture.width, 0.0f);
    for (py::ssize_t y = 0; y < array.shape(0); ++y) {
        for (py::ssize_t x = 0; x < array.shape(1); ++x) {
            alpha[static_cast<size_t>(y * array.shape(1) + x)] = a(y, x);
        }
    }
    texture.alpha = alpha.data();
}

}  // namespace

std::vector<Light> lights_from_python(py::list const& lights)
{
    std::vector<Light> result;
    result.reserve(py::len(lights));
    // Indexed access holds a reference to each item and sees the list's
    // current length, should a light's attributes change the list.
    for (size_t i = 0; i < py::len(lights); ++i) {
        py::object item = lights[i];
        Light light;
        // A number outside 16 bits raises in the cast instead of wrapping.
        light.type = py::cast<uint16_t>(item.attr("type"));
        light.shadow = py::cast<bool>(item.attr("shadow")) ? 1 : 0;
        light.intensity = py::cast<float>(item.attr("intensity"));
        light.direction = vector3_from_array(float_array(item.attr("direction")));
        result.push_back(light);
    }
    return result;
}

Vector3 vector3_from_array(FloatArray array)
{
    array = aligned(std::move(array));
    // Settled before the raw reads below, so d[2] exists; a (1, 3) array is refused too.
    if (array.ndim() != 1 || array.shape(0) != 3) {
        throw std::invalid_argument("vector must be a (3,) float array");
    }
    const float* d = array.data();
    return {d[0], d[1], d[2]};
}

Matrix3 matrix3_from_array(FloatArray array)
{
    array = aligned(std::move(array));
    // The unchecked accessor below tests no bounds, so the shape must be settled here.
    if (array.ndim() != 2 || array.shape(0) != 3 || array.shape(1) != 3) {
        throw std::invalid_argument("matrix must be a (3, 3) float array");
    }
    Matrix3 m;
    auto a = array.unchecked<2>();
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // Row-major: row 1, column 2 lands in m[5].
            m.m[3 * r + c] = a(r, c);
        }
    }
    return m;
}

// Takes a sequence such as a list or tuple; each component must convert to float or the cast
// throws.
Vector3 color_from_python(py::handle value)
{
    py::sequence seq(py::reinterpret_borrow<py::object>(value));
    if (py::len(seq) != 3) {
        throw std::invalid_argument("vector must have 3 components");
    }
    // Read back to front.
    float z = py::cast<float>(seq[2]);
    float y = py::cast<float>(seq[1]);
    float x = py::cast<float>(seq[0]);
    return {x, y, z};
}

void materials_from_python(py::list const& materials, MeshStorage& storage)
{
    const size_t count = py::len(materials);
    // The three lists run parallel: entry i of textures and alphas holds the pixels of material i,
    // and stays empty for an untextured one. Contents from an earlier call are dropped, along with
    // the buffers its textures pointed to.
    storage.materials.assign(count, Material{});
    storage.textures.assign(count, std::vector<Vector3>{});
    storage.alphas.assign(count, std::vector<float>{});
    for (size_t i = 0; i < count; ++i) {
        py::object item = materials[i];
        // A dict is used as it is; anything else goes through Python's dict(), so a list of key
        // and value pairs works too.
        py::dict dict = py::isinstance<py::dict>(item) ? py::reinterpret_borrow<py::dict>(item) : py::dict(item);
        Material& material = storage.materials[i];
        material.flags = py::cast<uint16_t>(dict["flags"]);
        material.region = py::cast<uint8_t>(dict["region"]);
        material.specular_exponent = py::cast<float>(dict["specular_exponent"]);
        material.specular_color = color_from_python(dict["specular_color"]);
        material.ambient_color = color_from_python(dict["ambient_color"]);
        // The flag picks which key is required: with it set, texture is read and color keeps its
        // default; without it, texture and alpha keys are ignored.
        if (material.flags & MATERIAL_HAS_TEXTURE) {
            material.texture = texture_from_python(dict["texture"], storage.textures[i]);
            // A cut-out: texels whose alpha is below the cut-off let every ray through.
            if (dict.contains("alpha")) {
                alpha_from_python(dict["alpha"], material.texture, storage.alphas[i]);
                // Read only beside an alpha; otherwise the default cut-off stands.
                if (dict.contains("alpha_cutoff")) {
                    material.alpha_cutoff = py::cast<float>(dict["alpha_cutoff"]);
                }
            }
        } else {
            material.color = color_from_python(dict["color"]);
        }
    }
}

}  // namespace VelGen::binding
