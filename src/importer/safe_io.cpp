#include "importer/safe_io.h"

#include <cerrno>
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
        why = errno == ENOENT ? "" : std::strerror(errno);
        return -1;
    }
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
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool SafeIOSystem::Exists(const char* file) const
{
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
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > limits_.max_file_bytes || opened_bytes_ + size > limits_.max_total_bytes) {
        refused_[file] = "is too large";
        ::close(fd);
        return nullptr;
    }
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[size > 0 ? size : 1]);
    const bool ok = read_all(fd, buffer.get(), static_cast<size_t>(size));
    ::close(fd);
    if (!ok) {
        refused_[file] = "could not be read";
        return nullptr;
    }
    opened_bytes_ += size;
    // The stream owns the buffer from here.
    return new Assimp::MemoryIOStream(buffer.release(), static_cast<size_t>(size), true);
}

void SafeIOSystem::Close(Assimp::IOStream* stream)
{
    delete stream;
}

}  // namespace VelImport
