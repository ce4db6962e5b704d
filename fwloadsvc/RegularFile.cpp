#include "RegularFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fwloadsvc {

namespace {

// A descriptor opened without waiting (a pipe opens at once, or fails, whether a peer is there or
// not), and kept only when it turns out to be a regular file; the type is read from the opened
// descriptor itself, so nothing can be swapped in between.
class RegularFileDescriptor {
public:
    RegularFileDescriptor(const std::string& path, int flags)
        : fd(::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0666))
    {
        struct stat status {};
        if (fd >= 0 && (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))) {
            ::close(fd);
            fd = -1;
        }
    }
    ~RegularFileDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    RegularFileDescriptor(const RegularFileDescriptor&) = delete;
    RegularFileDescriptor& operator=(const RegularFileDescriptor&) = delete;

    int get() const { return fd; }
    explicit operator bool() const { return fd >= 0; }

private:
    int fd;
};

bool WriteAll(int fd, const std::string& text)
{
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::optional<std::string> ReadRegularFile(const std::string& path)
{
    RegularFileDescriptor file(path, O_RDONLY);
    if (!file)
        return std::nullopt;
    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            return content;
        content.append(buffer, static_cast<std::size_t>(n));
    }
}

bool AppendToRegularFile(const std::string& path, const std::string& text)
{
    RegularFileDescriptor existing(path, O_WRONLY | O_APPEND);
    if (existing)
        return WriteAll(existing.get(), text);
    // A missing file is created under its own name only: O_EXCL refuses whatever is there, the
    // kinds refused above and every link (one that points nowhere included), so no line creates a
    // file wherever a link points.
    RegularFileDescriptor created(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL);
    return created && WriteAll(created.get(), text);
}

void DeleteRegularFile(const std::string& path)
{
    // A link goes whatever it points to (unlink never touches the target); unlink never removes a
    // folder, and the check keeps pipes and devices too.
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0 && (S_ISREG(status.st_mode) || S_ISLNK(status.st_mode)))
        ::unlink(path.c_str());
}

}  // namespace fwloadsvc
