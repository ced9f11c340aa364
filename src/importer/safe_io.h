// The only way the importer reaches files: regular files, read whole into
// memory within a byte budget, never written. A file named by many
// spellings is read and counted once. What a model asks for and cannot have
// is remembered for the caller to report.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <assimp/IOSystem.hpp>

namespace VelImport {

struct FileLimits {
    uint64_t max_file_bytes = 0;   // any one file
    uint64_t max_total_bytes = 0;  // all files a model opens together
    std::string root;              // when set, files outside this folder are refused
};

class SafeIOSystem : public Assimp::IOSystem {
public:
    explicit SafeIOSystem(FileLimits limits) : limits_(std::move(limits)) {}

    // Serves `bytes` where the importer opens `path` (a model file the
    // caller has mended before the importer sees it).
    void substitute(std::string path, std::string bytes);

    bool Exists(const char* file) const override;
    char getOsSeparator() const override { return '/'; }
    Assimp::IOStream* Open(const char* file, const char* mode = "rb") override;
    void Close(Assimp::IOStream* stream) override;

    // Files that were asked for and not found, and files refused, with why.
    std::vector<std::string> const& missing() const { return missing_; }
    // Every file read, resolved, once each, in the order first read.
    std::vector<std::string> const& opened() const { return opened_; }
    std::map<std::string, std::string> const& refused() const { return refused_; }

private:
    using Bytes = std::vector<uint8_t>;

    bool inside_root(const char* file) const;

    FileLimits limits_;
    uint64_t opened_bytes_ = 0;
    std::optional<std::pair<std::string, std::string>> substitute_;
    std::map<std::pair<uint64_t, uint64_t>, std::shared_ptr<Bytes>> read_;  // by (device, inode)
    std::vector<std::string> missing_;
    std::vector<std::string> opened_;
    std::map<std::string, std::string> refused_;
};

}  // namespace VelImport
