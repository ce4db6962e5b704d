/*
 * Keeps each board's persistent state as files in one owner-only folder, named from an escaped
 * serial with a suffix for the info memory or the flash image. Every whole-file write goes through
 * replaceFile, which fills a fresh temporary, syncs it and renames it over the target. Loads
 * refuse anything that is not a regular file of the expected size, logging the refusal so the
 * board starts without it. FlashFile opens its file only on the first write, first replacing it
 * with an erased image unless the board's flash was loaded from it, then writes in place at each
 * offset.
 */
#include "StateStore.h"

#include "Client.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace simhost {

namespace {

// 16 MiB; readFile refuses any larger file, which also bounds its allocation.
constexpr off_t maxReadFile = 16 << 20;

// Reads errno when built, so it must be called right after the failing call, before anything else
// can change errno.
std::runtime_error fileError(const std::string& what, const std::string& path)
{
    return std::runtime_error("cannot " + what + " " + path + ": " + std::strerror(errno));
}

// Owner-only, never through a link someone else planted.
wire::UniqueFd openPrivate(const std::string& path, int flags)
{
    // The mode applies only when the call creates the file. O_NOFOLLOW makes the open fail if the
    // last path component is a symbolic link.
    wire::UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR));
    if (!fd)
        throw fileError("open", path);
    return fd;
}

// pwrite at an explicit offset makes the file position irrelevant. Short writes continue where
// they stopped, EINTR retries, and a write of zero bytes counts as a failure so the loop cannot
// spin.
void writeAll(int fd, const char* data, std::size_t size, uint64_t offset, const std::string& path)
{
    while (size > 0) {
        ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw fileError("write", path);
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
}

// Fills exactly bytes.size() bytes from offset 0. It returns false on an error or an early end of
// file, for example when the file shrank after fstat.
bool readAll(int fd, std::string& bytes)
{
    for (std::size_t at = 0; at < bytes.size();) {
        ssize_t n = ::pread(fd, bytes.data() + at, bytes.size() - at, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

// Writes through a temporary file so that a crash never leaves half a state file, and a failed
// write leaves no temporary file behind.
void replaceFile(const std::string& path, const std::function<void(int fd, const std::string& temporary)>& fill)
{
    const std::string temporary = path + ".tmp";
    try {
        // A fresh file: whatever a crash or somebody else left under that name (a FIFO would
        // stall the open) goes first.
        ::unlink(temporary.c_str());
        // O_EXCL makes the open fail if anything took the name again between the unlink and here.
        wire::UniqueFd fd = openPrivate(temporary, O_WRONLY | O_CREAT | O_EXCL);
        fill(fd.get(), temporary);
        // The data is synced before the rename, so the name never points at a file whose contents
        // are not yet written.
        if (::fsync(fd.get()) != 0)
            throw fileError("write", temporary);
        if (::rename(temporary.c_str(), path.c_str()) != 0)
            throw fileError("replace", path);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
}

}  // namespace

void writeFile(const std::string& path, const std::string& bytes)
{
    replaceFile(path, [&](int fd, const std::string& temporary) { writeAll(fd, bytes.data(), bytes.size(), 0, temporary); });
}

// A missing file gives nullopt; any other open failure throws. A non-blocking open of a FIFO
// returns at once, and the fstat check below then refuses it.
std::optional<std::string> readFile(const std::string& path)
{
    // Non-blocking, so that a FIFO in its place cannot stall the host.
    wire::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd && errno == ENOENT)
        return std::nullopt;
    if (!fd)
        throw fileError("open", path);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > maxReadFile)
        throw std::runtime_error(path + ": not a regular file of at most " + std::to_string(maxReadFile) + " bytes");
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    if (!readAll(fd.get(), bytes))
        throw fileError("read", path);
    return bytes;
}

namespace {

class FlashFile : public FlashBacking {
public:
    // kept: the board's flash was loaded from the file, so changes go into it; else the first
    // change puts an erased image in its place (a refused file never mixes with the board's bytes).
    FlashFile(std::string path, bool kept) : path(std::move(path)), kept(kept) {}

    void write(uint64_t offset, const uint8_t* data, std::size_t count) override
    {
        // The file opens on the first write, so a board whose flash never changes leaves its file
        // untouched.
        if (!fd)
            open();
        writeAll(fd.get(), reinterpret_cast<const char*>(data), count, offset, path);
    }

    void sync() override
    {
        // Before the first write there is no descriptor, and sync does nothing.
        if (fd && ::fdatasync(fd.get()) != 0)
            throw fileError("write", path);
    }

private:
    void open()
    {
        if (!kept) {
            // The board's flash was erased until this first change.
            replaceFile(path, [](int out, const std::string& temporary) {
                const std::string erased(Flash::sectorSize, '\xFF');
                for (uint32_t sector = 0; sector < Flash::sectorCount; ++sector)
                    writeAll(out, erased.data(), erased.size(), uint64_t(sector) * Flash::sectorSize, temporary);
            });
            // Later opens write into this erased image in place instead of replacing it again.
            kept = true;
        }
        // Non-blocking, so that a FIFO put in the file's place cannot stall the host.
        fd = openPrivate(path, O_WRONLY | O_NONBLOCK);
    }

    const std::string path;
    bool kept;
    wire::UniqueFd fd;
};

}  // namespace

StateStore::StateStore(std::string folderPath, Log log) : folder(std::move(folderPath)), log(std::move(log))
{
    namespace fs = std::filesystem;
    if (!fs::exists(folder)) {
        fs::create_directories(folder);
        // Permissions are set only on a folder created here; an existing folder keeps its mode.
        fs::permissions(folder, fs::perms::owner_all);
    }
}

std::string StateStore::fileStem(const std::string& serial)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string stem;
    for (char c : serial) {
        // Letters, digits and '-' pass through; every other byte becomes '_' and two uppercase hex
        // digits. "AB 1/" becomes "AB_201_2F". Since '_' is escaped too, distinct serials give
        // distinct stems, and no '/' or '.' reaches the path.
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (plain) {
            stem += c;
        } else {
            auto byte = static_cast<unsigned char>(c);
            stem += {'_', hex[byte >> 4], hex[byte & 0xF]};
        }
    }
    return stem;
}

std::string StateStore::path(const std::string& serial, const char* suffix) const
{
    return folder + "/" + fileStem(serial) + suffix;
}

std::optional<std::string> StateStore::readKept(const std::string& file, std::size_t size) const
{
    struct stat info {};
    // lstat examines a link itself, so a symbolic link in the file's place is refused as not
    // regular.
    if (::lstat(file.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return std::nullopt;
        throw fileError("open", file);
    }
    // fits reads info by reference, so after the fstat below it checks the file actually opened.
    const auto fits = [&] { return S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) == size; };
    auto refuse = [&] {
        log(file + ": not a regular file of " + std::to_string(size) + " bytes; the board starts without it");
        return std::nullopt;
    };
    if (!fits())
        return refuse();
    // Non-blocking and not through a link, in case the file was swapped since lstat.
    wire::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    // ELOOP means a link replaced the file after the lstat; it is refused like any other misfit.
    if (!fd && errno == ELOOP)
        return refuse();
    if (!fd)
        throw fileError("open", file);
    if (::fstat(fd.get(), &info) != 0 || !fits())
        return refuse();
    std::string bytes(size, '\0');
    if (!readAll(fd.get(), bytes))
        throw fileError("read", file);
    return bytes;
}

std::optional<InfoMemory> StateStore::loadInfo(const std::string& serial) const
{
    auto bytes = readKept(path(serial, ".info"), infoMemorySize);
    if (!bytes)
        return std::nullopt;
    InfoMemory info;
    std::copy(bytes->begin(), bytes->end(), info.begin());
    return info;
}

void StateStore::saveInfo(const std::string& serial, const InfoMemory& info) const
{
    replaceFile(path(serial, ".info"), [&](int fd, const std::string& temporary) {
        writeAll(fd, reinterpret_cast<const char*>(info.data()), info.size(), 0, temporary);
    });
}

std::optional<PagedMemory> StateStore::loadFlash(const std::string& serial) const
{
    auto bytes = readKept(path(serial, ".flash"), Flash::size);
    if (!bytes)
        return std::nullopt;
    PagedMemory flash(Flash::size, 0xFF);
    const std::string erased(PagedMemory::pageSize, '\xFF');
    for (uint32_t page = 0; page < flash.pageCount(); ++page) {
        const char* data = bytes->data() + uint64_t(page) * PagedMemory::pageSize;
        // Only pages that differ from all-0xFF are stored; the rest keep the 0xFF fill the memory
        // was created with.
        if (erased.compare(0, erased.size(), data, PagedMemory::pageSize) != 0)
            flash.setPage(page, reinterpret_cast<const uint8_t*>(data));
    }
    return flash;
}

// kept should be true only when loadFlash returned this file's contents. Otherwise the first write
// replaces the file with an erased image.
std::unique_ptr<FlashBacking> StateStore::flashBacking(const std::string& serial, bool kept) const
{
    return std::make_unique<FlashFile>(path(serial, ".flash"), kept);
}

}  // namespace simhost
