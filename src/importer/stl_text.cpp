/*
 * Reads text STL line by line into one flat list of doubles per solid. A solid line starts an
 * empty list, vertex lines add to it, and endsolid checks it and moves it to the result, so a
 * solid counts only once its endsolid is reached. Other lines, such as facet and loop, are passed
 * over.
 */
#include "importer/stl_text.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "importer/import_error.h"
#include "importer/text_numbers.h"

namespace VelImport {

namespace {

// The keyword must be given in lower case, since only the word is lowered.
bool Is(std::string_view word, std::string_view keyword)
{
    return word.size() == keyword.size() && std::equal(word.begin(), word.end(), keyword.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

}  // namespace

std::vector<std::vector<double>> ReadStlText(std::string_view text)
{
    std::vector<std::vector<double>> solids;
    std::vector<double> current;
    std::vector<std::string_view> words;
    bool inside = false;
    std::size_t pos = 0;
    for (uint32_t number = 1; pos <= text.size(); ++number) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        Words(text.substr(pos, end - pos), words);
        pos = end + 1;
        if (words.empty()) continue;
        if (Is(words[0], "endsolid")) {
            if (inside && !current.empty()) {
                // Nine doubles make a triangle: four vertices give 12, and 12 % 9 leaves 3, so the
                // solid is rejected.
                if (current.size() % 9 != 0) {
                    throw ImportError("line " + std::to_string(number) +
                                      ": the solid's vertices do not make whole triangles");
                }
                solids.push_back(std::move(current));
            }
            current.clear();
            inside = false;
        } else if (Is(words[0], "solid")) {
            current.clear();
            inside = true;
        } else if (inside && Is(words[0], "vertex")) {
            for (std::size_t k = 1; k <= 3; ++k) {
                double value;
                // Words after the third coordinate are ignored.
                if (k >= words.size() || !ParseDouble(words[k], value)) {
                    throw ImportError("line " + std::to_string(number) + ": vertex coordinates '" +
                                      Joined(words, 1, 4) + "' are not numbers");
                }
                current.push_back(value);
            }
        }
    }
    return solids;
}

}  // namespace VelImport
