/*
 * Serves file requests from memory: Open checks the mode, the substitute, the root folder and the
 * file type, in that order, then reads the whole file and hands out a stream over the kept bytes.
 * A repeated request for the same file reuses its buffer and costs no budget. Each refusal returns
 * nullptr and leaves a note, so the caller can report it after the import. Streams do not own
 * their bytes and must be closed while this object still holds them.
 */
#include "importer/safe_io.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <assimp/MemoryIOWrapper.h>

namespace VelImport {

namespace {

// Opens without blocking on a FIFO or device, then insists on a regular file.
int open_regular(const char* file, struct stat& st, std::string& why)
{
    int fd = ::open(file, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // An empty reason is how Open tells a missing file from a refused one.
        why = errno == ENOENT ? "" : std::strerror(errno);
        return -1;
    }
    // Checking the open descriptor, not the path, ties the answer to the very file that is read
    // later.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "is not a regular file";
        ::close(fd);
        return -1;
    }
    return fd;
}

bool read_all(int fd, uint8_t* buffer, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::read(fd, buffer + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the file ended before the size fstat gave, so a shortened file fails instead
        // of leaving zeros at the end.
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool SafeIOSystem::inside_root(const char* file) const
{
    // Resolved, links and all: a link inside the folder to a file outside it is outside.
    char* resolved = ::realpath(file, nullptr);
    if (resolved == nullptr) {
        return true;  // not there: found missing when opened
    }
    std::string const path(resolved);
    std::free(resolved);
    std::string const& root = limits_.root;
    // The slash test keeps siblings out: with root /a/model, the path /a/model2/x.png shares the
    // prefix but has '2' at index 8. The root must be given resolved and without a trailing slash.
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

void SafeIOSystem::substitute(std::string path, std::string bytes)
{
    substitute_.emplace(std::move(path), std::move(bytes));
}

bool SafeIOSystem::Exists(const char* file) const
{
    if (substitute_ && substitute_->first == file) {
        return true;
    }
    struct stat st;
    return ::stat(file, &st) == 0 && S_ISREG(st.st_mode);
}

Assimp::IOStream* SafeIOSystem::Open(const char* file, const char* mode)
{
    if (mode == nullptr || std::strchr(mode, 'w') != nullptr || std::strchr(mode, 'a') != nullptr ||
        std::strchr(mode, '+') != nullptr) {
        refused_[file] = "cannot be written by a model";
        return nullptr;
    }
    // Matched by exact spelling, before the folder and size checks; these bytes count toward no
    // budget and do not appear in opened().
    if (substitute_ && substitute_->first == file) {
        std::string const& bytes = substitute_->second;
        return new Assimp::MemoryIOStream(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), false);
    }
    if (!limits_.root.empty() && !inside_root(file)) {
        refused_[file] = "is outside the model's folder (this run refuses such references)";
        return nullptr;
    }
    struct stat st;
    std::string why;
    int fd = open_regular(file, st, why);
    if (fd < 0) {
        if (why.empty()) {
            missing_.push_back(file);
        } else {
            refused_[file] = why;
        }
        return nullptr;
    }
    auto const key = std::make_pair(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
    auto known = read_.find(key);
    if (known != read_.end()) {
        ::close(fd);
        Bytes const& bytes = *known->second;
        return new Assimp::MemoryIOStream(bytes.data(), bytes.size(), false);
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // With a total of 100 and 70 already opened, a file of 40 is refused and one of 30 fits; only
    // a completed read is added to the sum.
    if (size > limits_.max_file_bytes || opened_bytes_ + size > limits_.max_total_bytes) {
        refused_[file] = "is too large";
        ::close(fd);
        return nullptr;
    }
    auto buffer = std::make_shared<Bytes>(static_cast<size_t>(size));
    const bool ok = read_all(fd, buffer->data(), static_cast<size_t>(size));
    ::close(fd);
    if (!ok) {
        refused_[file] = "could not be read";
        return nullptr;
    }
    opened_bytes_ += size;
    read_.emplace(key, buffer);
    if (char* resolved = ::realpath(file, nullptr)) {
        opened_.emplace_back(resolved);
        std::free(resolved);
    }
    // The buffer stays here, for the next spelling of the same file; the
    // streams borrow it and close before this system is destroyed.
    return new Assimp::MemoryIOStream(buffer->data(), buffer->size(), false);
}

void SafeIOSystem::Close(Assimp::IOStream* stream)
{
    delete stream;
}

}  // namespace VelImport
